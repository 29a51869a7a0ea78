#pragma once
// The stop requests of a command-line program, taken on one thread of the
// program's choosing: SIGINT, SIGTERM and SIGHUP on POSIX; on Windows Ctrl-C,
// Ctrl-Break and the console's closing (or the user's logoff, the system's
// shutdown). Each is known by the POSIX signal number of the same meaning
// on every system, so that reports and exit codes (128 + number) agree.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace platform {

constexpr int STOP_HANGUP = 1;     // the terminal or console went away
constexpr int STOP_INTERRUPT = 2;  // Ctrl-C
constexpr int STOP_TERMINATE = 15; // a request to end (Ctrl-Break on Windows)

// "SIGINT", "SIGTERM", "SIGHUP", else "signal n".
std::string stopRequestName(int request);

class StopRequests {
public:
    // From the calling thread on, before it starts any other: on POSIX the
    // three signals are blocked there, and every thread started later
    // inherits that, so only next() takes them.
    StopRequests();
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    bool ok() const { return m_ok; }
    // Waits for the next request and returns its number; 0 once close() was
    // called. One thread calls it.
    int next();
    // Once the taker has recorded the first request: taken() is true from
    // now on and a readTerminalLine() in progress returns.
    void markTaken();
    // Any thread: next() returns 0 from now on.
    void close();
    bool taken() const { return m_taken.load(); }
    // Windows, the console's handler: a request to hand to next(); unless
    // returnAtOnce, waits (bounded) for close(), as the process ends when
    // the handler returns.
    void queue(int request, bool returnAtOnce);

private:
    friend std::string readTerminalLine(const StopRequests& requests);

    bool m_ok = false;
    std::atomic<bool> m_taken{false};
    // POSIX: the signals' descriptor, the stop descriptor, and the one that
    // becomes readable at the first request. Windows: requests queued by
    // the console's handler.
    int m_signalFd = -1;
    int m_stopFd = -1;
    int m_takenFd = -1;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<int> m_queue;
    bool m_closed = false;
};

// A line typed on the terminal, without its line end. Empty when standard
// input ends or fails, and once a stop request was taken: a question is then
// answered No at once, whatever the terminal does.
std::string readTerminalLine(const StopRequests& requests);
// Whether the descriptor is a terminal (a console on Windows).
bool isTerminal(int fd);
int processId();

} // namespace platform
