// On Windows the mutex is the system's own: recursive, timed, and abandoned
// by the system when its owner thread ends holding it.
#include "platform/Mutex.h"

#include "platform/win32/Win32.h"

namespace platform {

struct Mutex::Core {
    HANDLE handle = CreateMutexW(nullptr, FALSE, nullptr);
    ~Core()
    {
        if (handle)
            CloseHandle(handle);
    }
};

Mutex::Mutex() : m_core(std::make_shared<Core>()) {}

Mutex::~Mutex() = default;

uint32_t Mutex::wait(uint32_t ms)
{
    if (!m_core->handle)
        return WAIT_FAILED;
    return WaitForSingleObject(m_core->handle, ms);
}

bool Mutex::release()
{
    return m_core->handle && ReleaseMutex(m_core->handle);
}

} // namespace platform
