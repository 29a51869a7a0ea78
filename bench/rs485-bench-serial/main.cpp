// Round trip of one request through the command manager over a
// pseudo-terminal whose far end answers at once, and the CPU time that an
// open, idle port costs. Prints figures; asserts nothing.
#include "cmdline/CommandLine.h"
#include "comm/RSComManager.h"
#include "diagnostics/Globalfunctions.h"
#include "sim/Pty.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The far end answers once per this many received bytes, so the request built below must be
// exactly this long for one answer per request.
constexpr size_t REQUEST_LENGTH = 89;
// Also set as the expected response's exact length, so each answer the far end writes is one whole
// response.
constexpr size_t ANSWER_LENGTH = 13;
constexpr int EXCHANGES = 2000;
// Exchanges before timing starts. They still reach the callback and the matched count but not the
// round-trip figures, so the printed total is WARM_UP + EXCHANGES = 2020.
constexpr int WARM_UP = 20;
// The number in the COM1 link made under ports, and the port openCom opens.
constexpr int PORT = 1;

using Clock = std::chrono::steady_clock;

// Process CPU time summed over every thread. The manager's threads and the far end's thread run in
// this process, so each figure includes them.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Answers every complete request at once with ANSWER_LENGTH bytes.
class FarEnd {
public:
    // m_thread is declared last, so m_master and m_stop are set before the thread begins to run.
    explicit FarEnd(int master) : m_master(master), m_thread([this] { run(); }) {}
    ~FarEnd()
    {
        // run polls with a 50 ms timeout, so it sees the flag within about that time and join
        // returns.
        m_stop = true;
        m_thread.join();
    }

private:
    void run()
    {
        std::vector<uint8_t> answer(ANSWER_LENGTH, 0x5A);
        // Bytes received but not yet answered, so request boundaries need not match reads; e.g.
        // reads of 60 then 118 bytes give 0 answers, then 2 (178 - 89 - 89), leaving 0.
        size_t pending = 0;
        while (!m_stop) {
            pollfd pfd{m_master, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            uint8_t buffer[512];
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            pending += static_cast<size_t>(n);
            while (pending >= REQUEST_LENGTH) {
                pending -= REQUEST_LENGTH;
                if (write(m_master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                    std::fprintf(stderr, "far end: short write\n");
            }
        }
    }

    int m_master;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// handed is a running total over the whole program and is never reset, so callers wait for a total
// rather than for one more.
struct Waiter {
    std::mutex lock;
    std::condition_variable changed;
    int handed = 0;
    int complete = 0;

    static void callback(void* owner, KWOCRSCommand* command)
    {
        auto* self = static_cast<Waiter*>(owner);
        {
            std::lock_guard guard(self->lock);
            ++self->handed;
            // A callback counts as complete only when m_MatchedResponse is zero; this is the
            // "answers matched" figure.
            self->complete += command->m_MatchedResponse == 0;
        }
        self->changed.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock guard(lock);
        // False after 10 s without the total reaching n, which the loop reports as a failed
        // exchange.
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return handed >= n; });
    }
};

// The vector is taken by value, so sorting leaves the caller's copy alone. The index is p times (n
// - 1), rounded: with 2000 values, p = 0.99 gives 1979.01 + 0.5, index 1979, and p = 0.5 gives
// index 1000.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1,
                                  static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

// CPU milliseconds per second of wall time, measured over seconds.
double idleCpu(double seconds)
{
    const double cpu0 = cpuSeconds();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    // Example: 30 ms of CPU over 3 s of wall time gives 10 ms per second, which the printout
    // divides by 10 to show 1 % of a core.
    return (cpuSeconds() - cpu0) * 1000.0 / wall;
}

// Everything of the program; main only keeps exceptions from leaving it.
int benchMain()
{
    configureLog(0, 0, false, false, "rs485-bench-serial"); // no traces: they would be measured too
    configureErrors(LOG_TO_CONSOLE, "", "rs485-bench-serial");

    sim::Pty pty;
    std::string ptyError;
    if (!pty.open(ptyError)) {
        std::fprintf(stderr, "%s\n", ptyError.c_str());
        return 1;
    }
    char dirTemplate[] = "/tmp/rs485-bench-XXXXXX";
    // mkdtemp replaces the X's in the array itself and returns that array.
    const std::string data = mkdtemp(dirTemplate);
    std::filesystem::create_directories(data + "/ports");
    // The link COM1 under ports points at the pty's slave, so opening port 1 through a PortMap of
    // this directory reaches the pseudo-terminal.
    std::filesystem::create_symlink(pty.slavePath(), data + "/ports/COM" + std::to_string(PORT));

    Waiter waiter;
    // Starts true: the check after construction treats the run as failed unless the manager's
    // constructor has cleared it.
    bool error = true;
    std::printf("rs485-bench-serial: %zu-byte request, %zu-byte answer, pty far end answering at once\n",
                REQUEST_LENGTH, ANSWER_LENGTH);
    // Taken before any manager exists; this is the baseline printed last.
    const double closedCpu = idleCpu(1.0);
    {
        KWOCRSComManager manager(10, 150, 150, &waiter, &Waiter::callback, 5000, &error, false,
                                 platform::PortMap(data));
        // Declared after the manager, so it is destroyed first when the block ends.
        FarEnd farEnd(pty.master());
        if (error || !manager.openCom(PORT, 115200, 2, 1)) {
            std::fprintf(stderr, "could not open the pty\n");
            return 1;
        }
        std::vector<uint8_t> bytes(REQUEST_LENGTH);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i);
        KWOCExpectedResponse response;
        response.setExactLength(ANSWER_LENGTH);
        // One command object is sent on every exchange. The loop waits for it to be handed back
        // before adding it again.
        KWOCRSCommand command(bytes.data(), REQUEST_LENGTH, 150, &response, 1, &error);

        std::vector<double> roundTrips;
        roundTrips.reserve(EXCHANGES);
        const double cpu0 = cpuSeconds();
        const auto wall0 = Clock::now();
        for (int i = 0; i < WARM_UP + EXCHANGES; ++i) {
            const auto t0 = Clock::now();
            // Because handed is cumulative, exchange i is done when the total reaches i + 1.
            if (manager.addCommand(&command) < 0 || !waiter.waitFor(i + 1)) {
                std::fprintf(stderr, "exchange %d failed\n", i);
                return 1;
            }
            if (i >= WARM_UP)
                roundTrips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        const double busyWall = std::chrono::duration<double>(Clock::now() - wall0).count();
        const double busyCpu = cpuSeconds() - cpu0;

        std::printf("round trip over %d exchanges (read period 2 ms): median %.3f ms, p99 %.3f ms, min %.3f ms, max "
                    "%.3f ms\n",
                    EXCHANGES, percentile(roundTrips, 0.5), percentile(roundTrips, 0.99), percentile(roundTrips, 0.0),
                    percentile(roundTrips, 1.0));
        // The rate and the CPU share include the 20 warm-up exchanges, unlike the round-trip
        // figures.
        std::printf("answers matched: %d of %d; %.0f exchanges/s; CPU while exchanging: %.1f ms per second\n",
                    waiter.complete, WARM_UP + EXCHANGES, (WARM_UP + EXCHANGES) / busyWall,
                    busyCpu * 1000.0 / busyWall);
        // Measured while the far end's thread still polls every 50 ms, so its CPU is part of this
        // figure.
        const double idle = idleCpu(3.0);
        std::printf("CPU of an open idle port, read period 2 ms: %.2f ms per second (%.2f %% of a core)\n", idle,
                    idle / 10.0);
    }
    {
        // A second manager with no far end. Only openCom's third argument differs, 10 instead of
        // 2, which the printout labels as the read period.
        KWOCRSComManager manager(10, 150, 150, &waiter, &Waiter::callback, 5000, &error, false,
                                 platform::PortMap(data));
        if (!manager.openCom(PORT, 115200, 10, 1))
            return 1;
        std::printf("CPU of an open idle port, read period 10 ms: %.2f ms per second\n", idleCpu(3.0));
    }
    std::printf("CPU with no port open: %.2f ms per second\n", closedCpu);
    std::filesystem::remove_all(data);
    return 0;
}

} // namespace

int main()
{
    return cmdline::runGuarded(benchMain, cmdline::reportToStandardError("rs485-bench-serial"));
}
