// "LOG_FILE" on Windows: a named kernel mutex of the session, which also
// knows when its last holder ended holding it (WAIT_ABANDONED). Threads of
// one process take the in-process part first, as on POSIX, so that a thread
// never takes the lock a second time by the mutex's recursion.
#include "platform/NamedLock.h"

#include "platform/win32/Win32.h"

#include <chrono>

namespace platform {

using Clock = std::chrono::steady_clock;

std::string NamedLock::lockDirectory(const std::string& fallbackDirectory)
{
    return fallbackDirectory; // the kernel's namespace holds the lock, not a folder
}

NamedLock::NamedLock(std::string name, std::string) : m_name(std::move(name))
{
    m_path = m_name;
    m_fd = openLockFile();
    m_ok = m_fd != -1;
}

NamedLock::~NamedLock()
{
    if (m_fd != -1)
        CloseHandle(win32::toHandle(m_fd));
}

std::string NamedLock::takeProblem()
{
    return {};
}

int NamedLock::openLockFile()
{
    HANDLE mutex = CreateMutexW(nullptr, FALSE, win32::widen(m_name).c_str());
    return mutex ? win32::toInt(mutex) : -1;
}

uint32_t NamedLock::acquire(uint32_t ms)
{
    if (m_fd == -1)
        return WAIT_FAILED;
    // Without limit only when the caller asks; the diagnostics never do
    // (they wait 5 s, and the serial threads' writer in slices).
    const bool unlimited = ms == INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : ms);
    if (!takeInProcess(deadline, unlimited))
        return WAIT_TIMEOUT;
    DWORD left = INFINITE;
    if (!unlimited) {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        left = static_cast<DWORD>(rest > 0 ? rest : 0);
    }
    const DWORD result = WaitForSingleObject(win32::toHandle(m_fd), left);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
        giveInProcess();
        return result == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
    }
    m_owner.store(std::this_thread::get_id());
    return result;
}

bool NamedLock::release()
{
    if (m_owner.load() != std::this_thread::get_id())
        return false;
    ReleaseMutex(win32::toHandle(m_fd));
    m_owner.store(std::thread::id{});
    giveInProcess();
    return true;
}

} // namespace platform
