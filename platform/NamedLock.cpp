// The lock's in-process half, the same on every system; the half shared by
// processes (a lock file, a named mutex) is in posix/ and win32/.
#include "platform/NamedLock.h"

namespace platform {

namespace {
using Clock = std::chrono::steady_clock;
}

bool NamedLock::takeInProcess(Clock::time_point deadline, bool unlimited)
{
    std::unique_lock<std::mutex> guard(m_stateLock);
    auto isFree = [this] { return !m_heldInProcess; };
    if (unlimited)
        m_freed.wait(guard, isFree);
    else if (!m_freed.wait_until(guard, deadline, isFree))
        return false;
    m_heldInProcess = true;
    return true;
}

void NamedLock::giveInProcess()
{
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_heldInProcess = false;
    }
    m_freed.notify_one();
}

} // namespace platform
