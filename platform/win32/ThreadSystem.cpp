// The system's side of Thread on Windows.
#include "platform/Thread.h"

#include "platform/win32/Win32.h"

namespace platform {

int Thread::systemThreadId()
{
    return static_cast<int>(GetCurrentThreadId());
}

void Thread::applyPriority()
{
    int tid;
    Priority priority;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        tid = m_tid;
        priority = m_priority;
    }
    if (tid == 0)
        return;
    HANDLE thread = OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(tid));
    if (!thread)
        return; // best effort, as documented
    SetThreadPriority(thread,
                      priority == Priority::AboveNormal ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_NORMAL);
    CloseHandle(thread);
}

void Thread::blockStopSignals() {}

} // namespace platform
