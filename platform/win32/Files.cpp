/*
 * Opens, sizes, renames and compares files and descriptors on Windows through the C runtime and
 * Win32 calls, with UTF-8 paths widened before each system call. Sizes come back as -1 on failure
 * and directories or devices count as failures. appendProblem checks a path before anything is
 * written: an existing regular file must open for append, and a missing file needs an existing
 * folder. The time helpers give the local broken-down time and that moment's offset from UTC.
 */
#include "platform/Files.h"

#include "platform/win32/Win32.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace platform {

int openForAppend(const std::string& path, bool createNew, bool* exists)
{
    // With createNew the open fails if the file already exists; without it a missing file is not
    // created. _O_APPEND sends every write to the current end, and _O_NOINHERIT keeps the
    // descriptor out of child processes.
    const int flags = _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT | (createNew ? _O_CREAT | _O_EXCL : 0);
    const int fd = _wopen(win32::widen(path).c_str(), flags, _S_IREAD | _S_IWRITE);
    // True only when the create failed because the file was already there, which tells that case
    // apart from other failures.
    if (exists)
        *exists = fd < 0 && errno == EEXIST;
    return fd;
}

void closeDescriptor(int fd)
{
    _close(fd);
}

int64_t regularFileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // A directory or device is treated like a missing file, so callers get -1 for anything that is
    // not a regular file.
    if (!GetFileAttributesExW(win32::widen(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return -1;
    // The size is split into two 32-bit halves: high 1 and low 5 give 4294967301.
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

int64_t descriptorSize(int fd)
{
    const int64_t size = _filelengthi64(fd);
    return size < 0 ? -1 : size;
}

bool renameFile(const std::string& from, const std::string& to)
{
    return MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

int descriptorError(int fd)
{
    return _get_osfhandle(fd) < 0 ? EBADF : 0;
}

std::tm localTime(std::time_t seconds)
{
    std::tm local{};
    localtime_s(&local, &seconds);
    return local;
}

long utcOffsetSeconds(std::time_t seconds)
{
    // The local wall clock read as if it were UTC, less the moment itself.
    std::tm local = localTime(seconds);
    // For a zone two hours ahead, 12:00 UTC reads locally as 14:00, which _mkgmtime turns into a
    // moment 7200 s later, so the result is 7200.
    return static_cast<long>(_mkgmtime(&local) - seconds);
}

bool sameFile(int first, int second)
{
    const HANDLE a = reinterpret_cast<HANDLE>(_get_osfhandle(first));
    const HANDLE b = reinterpret_cast<HANDLE>(_get_osfhandle(second));
    DWORD mode = 0;
    if (GetConsoleMode(a, &mode) && GetConsoleMode(b, &mode))
        return true; // one console
    BY_HANDLE_FILE_INFORMATION x{};
    BY_HANDLE_FILE_INFORMATION y{};
    // Two handles are the same file when both the volume serial and the file index match, even
    // when they were opened separately.
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

std::string appendProblem(const std::string& path)
{
    const std::wstring wide = win32::widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
            return "not a regular file";
        // A trial open without createNew shows whether the existing file can be written; it is
        // closed at once, and the empty string means no problem.
        const int fd = openForAppend(path, false);
        if (fd < 0)
            return win32::errorText(GetLastError());
        _close(fd);
        return {};
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND)
        return win32::errorText(error);
    // Created at the first entry, with its header: its folder must exist.
    const size_t slash = wide.find_last_of(L"\\/");
    // "logs\a.txt" gives "logs", "\a.txt" keeps the root "\", and a bare "a.txt" is checked
    // against ".".
    const std::wstring folder = slash == std::wstring::npos ? L"." : wide.substr(0, slash == 0 ? 1 : slash);
    const DWORD folderAttributes = GetFileAttributesW(folder.c_str());
    if (folderAttributes == INVALID_FILE_ATTRIBUTES)
        return "folder " + win32::narrow(folder) + ": " + win32::errorText(GetLastError());
    if ((folderAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return "folder " + win32::narrow(folder) + ": " + win32::errorText(ERROR_DIRECTORY);
    return {};
}

} // namespace platform
