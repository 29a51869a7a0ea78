#pragma once
// Helpers for the platform tests: waiting on conditions with deadlines, and
// knowing that another thread has gone to sleep inside a wait.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace platformtest {

using Clock = std::chrono::steady_clock;

// Polls cond until it holds or the deadline passes; returns cond().
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(5000))
{
    const auto end = Clock::now() + deadline;
    while (!cond()) {
        if (Clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Whether a thread sleeps inside a wait is read from Linux's /proc. Windows
// shows no other thread's state (under Wine NtQuerySystemInformation reports
// every thread as initialised), so the cases that need it are skipped there.
#ifdef _WIN32
#define SKIP_WITHOUT_THREAD_STATES() GTEST_SKIP() << "Windows shows no other thread's wait state"
inline pid_t currentTid()
{
    return 0;
}
inline bool waitUntilSleeping(const std::atomic<pid_t>&)
{
    return false;
}
#else
#define SKIP_WITHOUT_THREAD_STATES() static_cast<void>(0)

inline pid_t currentTid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// True while the kernel reports the thread as sleeping ('S'). The threads
// watched here do nothing between publishing their id and entering the wait
// under test, so a sleeping thread is blocked in that wait.
inline bool isSleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

inline bool waitUntilSleeping(const std::atomic<pid_t>& tid)
{
    return eventually([&] { return tid.load() != 0 && isSleeping(tid.load()); });
}
#endif

} // namespace platformtest
