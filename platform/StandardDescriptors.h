#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// First thing in every program: opens /dev/null on any of descriptors 0-2
// that is closed, so that no file or port opened later takes one of them and
// receives what is meant for the console, and ignores SIGPIPE, so that a
// console whose reader has gone makes writes fail instead of ending the
// program. False when /dev/null cannot be opened (then nothing else is safe
// either; the caller ends).
bool secureStandardDescriptors();

// The program's arguments in UTF-8, its name first: argv on POSIX; on
// Windows the wide command line, so that a file named in any language
// reaches the program as it was typed.
std::vector<std::string> programArguments(int argc, char** argv);

// Writes what it can of size bytes to a descriptor (a signal that interrupts
// the write is not a failure): the count written, or -1.
long writeDescriptor(int fd, const char* data, size_t size);

} // namespace platform
