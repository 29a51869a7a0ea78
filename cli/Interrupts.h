#pragma once
// SIGINT, SIGTERM and SIGHUP of rs485-upgrade (Ctrl-C, Ctrl-Break and the
// console's closing on Windows): taken on a thread of their own, so that the
// run stops, the port is closed and the outcome is written instead of the
// program dying mid-transfer.
#include "platform/StopRequests.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace cli {

class Interrupts {
public:
    // Takes the requests from the calling thread on, before it starts any
    // other (platform::StopRequests), so only the watching thread takes them.
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    bool ok() const { return m_requests.ok(); }
    // The first signal taken, 0 while none. A second one ends the program at
    // once with its own exit code: closing may be what hangs.
    const std::atomic<int>& signal() const { return m_signal; }
    static int exitCode(int signal) { return 128 + signal; }
    // A wait on the terminal ends at the first signal too (platform::readTerminalLine).
    const platform::StopRequests& requests() const { return m_requests; }

    // While it lives, `wake` is called on the watching thread right after the
    // first signal was taken (to wake a loop that sleeps); once it is
    // destroyed, that call is over and never comes again.
    class Waker {
    public:
        Waker(Interrupts& owner, std::function<void()> wake);
        ~Waker();
        Waker(const Waker&) = delete;
        Waker& operator=(const Waker&) = delete;

    private:
        Interrupts& m_owner;
    };

private:
    void watch();

    platform::StopRequests m_requests;
    std::atomic<int> m_signal{0};
    std::mutex m_wakeLock;
    std::function<void()> m_wake;
    std::thread m_thread;
};

} // namespace cli
