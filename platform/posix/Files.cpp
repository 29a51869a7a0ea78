/*
 * POSIX forms of the file helpers: append opening, sizes, renaming, local time, file identity and
 * the reason an append might fail. Failures come back as -1, false, an errno value or an error
 * text, where an empty text means no problem was found.
 */
#include "platform/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int openForAppend(const std::string& path, bool createNew, bool* exists)
{
    const int fd = createNew ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                             : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // exists is true only when createNew found a file already there (EEXIST); a failed plain open
    // leaves it false.
    if (exists)
        *exists = fd < 0 && errno == EEXIST;
    return fd;
}

void closeDescriptor(int fd)
{
    ::close(fd);
}

int64_t regularFileSize(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return static_cast<int64_t>(info.st_size);
}

int64_t descriptorSize(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return -1;
    return static_cast<int64_t>(info.st_size);
}

bool renameFile(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

int descriptorError(int fd)
{
    // F_GETFL serves only as a probe: a descriptor that is not open makes it fail, and that errno
    // is returned; 0 means the descriptor is open.
    return ::fcntl(fd, F_GETFL) == -1 ? errno : 0;
}

std::tm localTime(std::time_t seconds)
{
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return local;
}

long utcOffsetSeconds(std::time_t seconds)
{
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // tm_gmtoff is the offset east of UTC in seconds, including any daylight saving in force at
    // that moment; for example, 3600 for UTC+1.
    return local.tm_gmtoff;
}

bool sameFile(int first, int second)
{
    struct stat a {};
    struct stat b {};
    return fstat(first, &a) == 0 && fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string appendProblem(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            return "not a regular file";
        // An existing file is opened and closed at once, only to learn whether this process may
        // append to it.
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return std::strerror(errno);
        close(fd);
        return {};
    }
    if (errno != ENOENT)
        return std::strerror(errno);
    // Created at the first entry, with its header: its folder must take it.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    const auto folderProblem = [&folder](int error) { return "folder " + folder + ": " + std::strerror(error); };
    if (stat(folder.c_str(), &info) != 0)
        return folderProblem(errno);
    if (!S_ISDIR(info.st_mode))
        return folderProblem(ENOTDIR);
    // Creating the file needs both write and search permission on the folder.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return folderProblem(errno);
    return {};
}

} // namespace platform
