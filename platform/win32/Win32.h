#pragma once
// The one way Win32 sources reach <windows.h>. Its WAIT_OBJECT_0,
// WAIT_TIMEOUT and INFINITE are macros that would rewrite the platform's own
// constants of those names (platform/Wait.h), whichever header comes first:
// they are removed here. The platform's values are the same numbers, so the
// results of the system's waits compare with them directly.
#include <windows.h>

#undef WAIT_OBJECT_0
#undef WAIT_ABANDONED
#undef WAIT_TIMEOUT
#undef WAIT_FAILED
#undef INFINITE

#include "platform/Wait.h"

#include <string>

namespace platform::win32 {

// Kernel handles fit in 32 bits on every Windows (sign-extended), so the
// platform's int fields hold them; -1 is INVALID_HANDLE_VALUE.
inline int toInt(HANDLE handle)
{
    return HandleToLong(handle);
}
inline HANDLE toHandle(int value)
{
    return LongToHandle(value);
}

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);
// The system's text for an error code, without the trailing line break.
std::string errorText(DWORD error);

} // namespace platform::win32
