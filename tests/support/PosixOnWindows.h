#pragma once
// The few POSIX calls the unit suites use for files and the environment, in
// their Windows build (the C runtime has them under other names).
#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

inline char* mkdtemp(char* pattern)
{
    return _mktemp(pattern) && _mkdir(pattern) == 0 ? pattern : nullptr;
}

// An empty value removes the variable, as unsetenv does.
inline int setenv(const char* name, const char* value, int)
{
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name)
{
    return _putenv_s(name, "");
}

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#else
// Windows opens files as text unless told otherwise, and would write every
// LF of a captured console as CR LF, as the programs' own console never does.
#ifndef O_BINARY
#define O_BINARY 0
#endif
#endif
