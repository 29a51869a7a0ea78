/*
 * Picks the Windows data folder: DATA_FOLDER under %USERPROFILE%, created when missing, or the
 * executable's folder when that variable is unset or empty. Paths are built as wide strings and
 * narrowed at the end.
 */
#include "platform/DataDirectory.h"

#include "platform/win32/Win32.h"

#include <cwchar>

namespace platform {

namespace {
constexpr const wchar_t* DATA_FOLDER = L"Veltra_Data";
}

std::string dataDirectory()
{
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    if (!profile || !*profile)
        return executableDirectory();
    std::wstring directory = profile;
    // Trailing separators are dropped so exactly one backslash precedes the folder name.
    while (!directory.empty() && (directory.back() == L'\\' || directory.back() == L'/'))
        directory.pop_back();
    directory += L'\\';
    directory += DATA_FOLDER;
    // Usually exists already; a real failure shows up later as a failed file write.
    CreateDirectoryW(directory.c_str(), nullptr);
    return win32::narrow(directory);
}

std::string executableDirectory()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return ".";
        // A length equal to the buffer size means the name was truncated, so the buffer doubles
        // from MAX_PATH and the call repeats.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2); // long paths: the name was cut short
    }
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return ".";
    return win32::narrow(path.substr(0, slash));
}

std::string dataDirectoryRule()
{
    return "%USERPROFILE%\\" + win32::narrow(DATA_FOLDER);
}

} // namespace platform
