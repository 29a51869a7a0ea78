#pragma once
// Files by their UTF-8 names and the descriptors that hold them, for the
// diagnostic file and the console: the same calls on POSIX and Windows.
#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

constexpr int STANDARD_OUTPUT = 1;
constexpr int STANDARD_ERROR = 2;

// Opens a file for appending, not inherited by programs started later;
// createNew: only when it does not exist yet. The descriptor, or -1; *exists
// tells whether the failure was that the file is there already.
int openForAppend(const std::string& path, bool createNew, bool* exists = nullptr);
void closeDescriptor(int fd);
// Size of the regular file behind a name or descriptor; -1 when it is none or
// cannot be read.
int64_t regularFileSize(const std::string& path);
int64_t descriptorSize(int fd);
// Replaces `to` when it exists.
bool renameFile(const std::string& from, const std::string& to);
// 0 when the descriptor is open, else the system's error code.
int descriptorError(int fd);
std::tm localTime(std::time_t seconds);
// How far local time is ahead of UTC at that moment.
long utcOffsetSeconds(std::time_t seconds);
// Whether two descriptors lead to the same file or terminal.
bool sameFile(int first, int second);
// Why entries could not be appended to the file; empty when they can (it
// exists and takes them, or its folder takes a new file).
std::string appendProblem(const std::string& path);

} // namespace platform
