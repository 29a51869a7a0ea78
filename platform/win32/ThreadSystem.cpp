// The system's side of Thread on Windows.
#include "platform/Thread.h"

#include "platform/win32/Win32.h"

namespace platform {

int Thread::systemThreadId()
{
    return static_cast<int>(GetCurrentThreadId());
}

void Thread::setSystemPriority(int tid, Priority priority)
{
    HANDLE thread = OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(tid));
    if (!thread)
        return; // best effort, as documented
    SetThreadPriority(thread,
                      priority == Priority::AboveNormal ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_NORMAL);
    CloseHandle(thread);
}

void Thread::blockStopSignals() {}

} // namespace platform
