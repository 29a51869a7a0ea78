/*
 * Computes a SHA-256 digest with the Windows CNG provider: it opens the algorithm, creates a hash
 * object, feeds the input in pieces, finishes into a 32-byte array and frees both handles. If the
 * provider or hash cannot be created, the array is returned still zero-filled.
 */
#include "platform/Sha256.h"

#include "platform/win32/Win32.h"

#include <bcrypt.h>

namespace platform {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes)
{
    std::array<uint8_t, 32> digest{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return digest;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
        // BCryptHashData takes at most 4 GiB a call.
        for (size_t done = 0; done < bytes.size();) {
            // Pieces of at most 1 GiB stay within ULONG, so a 3.5 GiB input goes in as four calls.
            const ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 0x40000000));
            BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + done), chunk, 0);
            done += chunk;
        }
        BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return digest;
}

} // namespace platform
