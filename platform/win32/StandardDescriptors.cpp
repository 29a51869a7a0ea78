#include "platform/StandardDescriptors.h"

#include "platform/win32/Win32.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace platform {

bool secureStandardDescriptors()
{
    // A program started without a console or with a closed handle gets the
    // null device there, as on POSIX, so later files never take 0-2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2)
            continue;
        const int opened = _open("NUL", _O_RDWR | _O_BINARY);
        if (opened < 0)
            return false;
        if (opened != fd) {
            const bool moved = _dup2(opened, fd) == 0;
            _close(opened);
            if (!moved)
                return false;
        }
    }
    // Texts are UTF-8 throughout: the console shows them as such, and no
    // CR is added to what goes to a pipe or file.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    for (int fd = 0; fd <= 2; ++fd)
        _setmode(fd, _O_BINARY);
    return true;
}

std::vector<std::string> programArguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(win32::narrow(wide[i]));
    LocalFree(wide);
    return arguments;
}

long writeDescriptor(int fd, const char* data, size_t size)
{
    const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    return _write(fd, data, chunk);
}

} // namespace platform
