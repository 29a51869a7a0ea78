#include "cli/Interrupts.h"

#include <cstdlib>

namespace cli {

Interrupts::Interrupts()
{
    if (ok())
        m_thread = std::thread([this] { watch(); });
}

Interrupts::~Interrupts()
{
    if (m_thread.joinable()) {
        m_requests.close();
        // Bounded: the watching thread waits only for a request or this
        // close, never for the thread that ends it.
        m_thread.join();
    }
}
Interrupts::Waker::Waker(Interrupts& owner, std::function<void()> wake) : m_owner(owner)
{
    std::lock_guard lock(m_owner.m_wakeLock);
    m_owner.m_wake = std::move(wake);
}

Interrupts::Waker::~Waker()
{
    std::lock_guard lock(m_owner.m_wakeLock);
    m_owner.m_wake = nullptr;
}

void Interrupts::watch()
{
    for (;;) {
        // Without limit, but nothing waits on this thread except the owner's
        // destructor, which closes the requests first.
        const int taken = m_requests.next();
        if (taken == 0)
            return;
        int none = 0;
        if (!m_signal.compare_exchange_strong(none, taken))
            std::_Exit(exitCode(taken));
        m_requests.markTaken();
        std::lock_guard lock(m_wakeLock);
        if (m_wake)
            m_wake();
    }
}

} // namespace cli
