// The event on Windows: the same flags and hand-over rules as on POSIX, and
// kernel objects where the POSIX side has descriptors: a waitable timer for
// the ticks and an auto-reset kernel event through which set() reaches a
// waiter sleeping on the timer.
#include "platform/Event.h"

#include "platform/win32/Win32.h"

#include <algorithm>
#include <chrono>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t LINE_LOOK_MS = 2;

// Takes the object's signal when it has one, without waiting.
bool take(int handle)
{
    return handle != -1 && WaitForSingleObject(win32::toHandle(handle), 0) == WAIT_OBJECT_0;
}

HANDLE makeTimer()
{
    // High resolution where the system has it: a 2 ms period otherwise rounds
    // up to the 15.6 ms scheduler tick.
#ifdef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
    if (HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                              TIMER_ALL_ACCESS))
        return timer;
#endif
    return CreateWaitableTimerW(nullptr, FALSE, nullptr); // synchronization timer: one waiter per tick
}

} // namespace

Event::~Event()
{
    if (m_timerFd != -1)
        CloseHandle(win32::toHandle(m_timerFd));
    if (m_wakeFd != -1)
        CloseHandle(win32::toHandle(m_wakeFd));
}

void Event::wakeSystemWaiters()
{
    if (m_wakeFd != -1)
        SetEvent(win32::toHandle(m_wakeFd));
}

void Event::forgetDueTick()
{
    take(m_timerFd);
}

bool Event::startTicks(uint32_t periodMs, std::chrono::nanoseconds first)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_timerFd == -1) {
        HANDLE timer = makeTimer();
        HANDLE wake = m_wakeFd != -1 ? win32::toHandle(m_wakeFd) : CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!timer || !wake) {
            if (timer)
                CloseHandle(timer);
            return false;
        }
        m_timerFd = win32::toInt(timer);
        m_wakeFd = win32::toInt(wake);
        // Waiters already asleep on the condition move over to the kernel objects.
        m_cond.notify_all();
    }
    // Relative due time in 100 ns units (negative); the period keeps the
    // later ticks on the timer's own grid.
    LARGE_INTEGER due;
    due.QuadPart = -std::max<int64_t>(first.count() / 100, 1);
    return SetWaitableTimer(win32::toHandle(m_timerFd), &due, static_cast<LONG>(periodMs), nullptr, nullptr, FALSE) !=
           0;
}

void Event::stopTicks()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_timerFd == -1)
        return;
    CancelWaitableTimer(win32::toHandle(m_timerFd));
    take(m_timerFd); // the tick that was due and not taken
}

// With the lock held. A timer's signal cannot be looked at without taking
// it: a tick found here moves into the flag, where the next wait takes it.
bool Event::ticksPending() const
{
    if (!take(m_timerFd))
        return false;
    const_cast<Event*>(this)->m_signalled = true; // an Event is never defined const
    return true;
}

// Windows has no readiness of a serial handle to sleep on (and Wine's
// WaitCommEvent stalls on some ports): a waiter on the line is told to look
// at it every LINE_LOOK_MS instead, the read period of the port worker of
// the original design. A look that finds nothing costs one empty read.
uint32_t Event::waitWith(int fd, uint32_t ms)
{
    if (fd == -1)
        return wait(ms);
    const uint32_t slice = std::min(ms, LINE_LOOK_MS);
    const uint32_t result = wait(slice);
    return result == WAIT_TIMEOUT && slice < ms ? WAIT_OBJECT_0 + 1 : result;
}

uint32_t Event::waitWithTicks(std::unique_lock<std::mutex>& guard, uint32_t ms,
                              std::chrono::steady_clock::time_point start, int)
{
    // As above: without limit only for a caller that asked for INFINITE.
    const bool forever = ms == INFINITE;
    const auto deadline = start + std::chrono::milliseconds(forever ? 0 : ms);
    ++m_waiting;
    uint32_t result = WAIT_TIMEOUT;
    HANDLE objects[2] = {win32::toHandle(m_timerFd), win32::toHandle(m_wakeFd)};
    for (;;) {
        if (takeSignal()) {
            result = WAIT_OBJECT_0;
            break;
        }
        DWORD timeout = INFINITE;
        if (!forever) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = static_cast<DWORD>(std::max<int64_t>(left, 0));
        }
        guard.unlock();
        const DWORD ready = WaitForMultipleObjects(2, objects, FALSE, timeout);
        guard.lock();
        if (ready == WAIT_FAILED) {
            result = WAIT_FAILED;
            break;
        }
        // The timer first: a tick is this waiter's. Several missed periods
        // are one signal: an event is a flag, not a counter.
        if (ready == WAIT_OBJECT_0) {
            if (m_manualReset)
                m_signalled = true;
            result = WAIT_OBJECT_0;
            break;
        }
        // ready == 1: the sets it stood for are in the flags, checked at the top.
        if (ready == WAIT_TIMEOUT && !forever && Clock::now() >= deadline) {
            result = takeSignal() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            break;
        }
    }
    --m_waiting;
    return result;
}

} // namespace platform
