/*
 * Opens a pseudo-terminal, makes its slave openable by anyone and links it as COM3 under a
 * temporary ports directory. The test then reads and writes the master end with deadlines.
 */
#include "support/Pty.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

Pty::Pty()
{
    std::string error;
    // On failure nothing else is set up, and ok() reports false.
    if (!m_pty.open(error))
        return;
    // Ordinary users must be able to open it for the non-root tests.
    chmod(device().c_str(), 0666);
    std::filesystem::create_directories(m_data / "ports");
    std::filesystem::create_symlink(device(), m_data / ("ports/COM" + std::to_string(PTY_PORT)));
}

std::vector<uint8_t> Pty::readExactly(size_t n, std::chrono::milliseconds timeout)
{
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{master(), POLLIN, 0};
        // A timeout or a failed poll loops back to re-check the deadline.
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        uint8_t buffer[4096];
        // Reads no more than is still wanted, so bytes past n stay in the pty for a later read.
        const ssize_t r = ::read(master(), buffer, std::min(sizeof buffer, n - got.size()));
        if (r > 0)
            got.insert(got.end(), buffer, buffer + r);
        else if (r < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return got;
}

std::vector<uint8_t> Pty::readFor(std::chrono::milliseconds timeout)
{
    // No count is ever reached: everything until the deadline.
    return readExactly(std::numeric_limits<size_t>::max(), timeout);
}

bool Pty::send(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(master(), bytes.data() + done, bytes.size() - done);
        if (w > 0)
            done += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        else {
            // Waits up to 100 ms for room and then tries again, so a full pty never makes send
            // return false; only a hard write error does.
            pollfd pfd{master(), POLLOUT, 0};
            poll(&pfd, 1, 100);
        }
    }
    return true;
}
