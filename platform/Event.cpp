// The event's flags and their hand-over rules, the same on every system;
// the kernel objects behind ticks and descriptor waits are in posix/ and win32/.
#include "platform/Event.h"

namespace platform {

namespace {
using Clock = std::chrono::steady_clock;
}

Event::Event(bool manualReset, bool initialState) : m_manualReset(manualReset), m_signalled(initialState) {}

bool Event::set()
{
    // Notified under the lock: a released waiter may destroy the event as soon
    // as its wait returns, so set() must be done with it by then.
    std::lock_guard<std::mutex> guard(m_lock);
    // A set that finds a waiter belongs to that waiter, so two quick sets
    // release two waiters even before the first one has woken.
    if (!m_manualReset && m_waiting > m_handedOut) {
        ++m_handedOut;
        m_cond.notify_one();
    } else {
        m_signalled = true;
        m_cond.notify_all();
    }
    wakeSystemWaiters();
    return true;
}

bool Event::reset()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_signalled = false;
    forgetDueTick();
    return true;
}

bool Event::isSet() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_signalled || ticksPending();
}

// With the lock held: consumes the signal when there is one for this waiter.
bool Event::takeSignal()
{
    if (m_manualReset)
        return m_signalled;
    if (m_handedOut > 0) {
        --m_handedOut;
        return true;
    }
    if (m_signalled) {
        m_signalled = false;
        return true;
    }
    return false;
}

uint32_t Event::wait(uint32_t ms)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (takeSignal())
        return WAIT_OBJECT_0;
    const auto start = Clock::now();
    if (m_timerFd != -1)
        return waitWithTicks(guard, ms, start);
    if (ms == 0)
        return WAIT_TIMEOUT;
    ++m_waiting;
    const auto ready = [this] { return m_timerFd != -1 || takeSignal(); };
    bool got;
    // Without limit only when the caller asks for INFINITE; each such caller
    // and the rule that makes it safe stand in ARCHITECTURE.md's table of waits.
    if (ms == INFINITE) {
        m_cond.wait(guard, ready);
        got = true;
    } else {
        got = m_cond.wait_for(guard, std::chrono::milliseconds(ms), ready);
    }
    --m_waiting;
    if (got && m_timerFd != -1 && !takeSignal()) {
        // Ticks started while this waiter slept: it goes on with the rest of
        // its time on the kernel's objects.
        return waitWithTicks(guard, ms, start);
    }
    return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

} // namespace platform
