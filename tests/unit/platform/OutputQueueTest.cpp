// Output that never holds its writer: order, drops and their note, texts a
// delivery gives back, and an end that does not wait for a stuck reader.
#include "platform/OutputQueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A delivery the test opens and closes like a reader that stops reading.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
    std::vector<std::string> got;

    platform::OutputQueue::Deliver deliver()
    {
        return [this](std::vector<std::string>& batch, const bool& stopping) {
            std::unique_lock<std::mutex> guard(lock);
            entered = true;
            changed.notify_all();
            changed.wait(guard, [&] { return open || stopping; });
            if (!open)
                return;
            for (std::string& text : batch)
                got.push_back(std::move(text));
            batch.clear();
        };
    }
    void setOpen()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 10s, [&] { return entered; });
    }
};

std::string note(uint64_t n)
{
    return "[" + std::to_string(n) + " dropped]";
}

TEST(OutputQueue, AStalledDeliveryDropsAndCountsInsteadOfHoldingTheWriter)
{
    Gate gate;
    platform::OutputQueue queue(gate.deliver(), note, /*capacityBytes=*/10);
    queue.push("first");
    ASSERT_TRUE(gate.waitEntered()); // "first" is in the delivery that hangs
    EXPECT_TRUE(queue.push("12345"));
    EXPECT_TRUE(queue.push("67890"));
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(queue.push("lost"));
    EXPECT_TRUE(queue.push("final", /*keep=*/true));
    EXPECT_EQ(queue.dropped(), 1000u);
    EXPECT_FALSE(queue.flush(20ms));

    gate.setOpen();
    ASSERT_TRUE(queue.flush(10s));
    EXPECT_EQ(gate.got, (std::vector<std::string>{"first", "12345", "67890", "[1000 dropped]", "final"}));
}

TEST(OutputQueue, TextsADeliveryGivesBackComeFirstNextTime)
{
    std::mutex lock;
    std::vector<std::string> got;
    int calls = 0;
    platform::OutputQueue queue(
        [&](std::vector<std::string>& batch, const bool&) {
            std::lock_guard<std::mutex> guard(lock);
            if (++calls == 1)
                return; // not now (a file locked elsewhere)
            for (std::string& text : batch)
                got.push_back(std::move(text));
            batch.clear();
        },
        note);
    queue.push("a");
    queue.push("b");
    ASSERT_TRUE(queue.flush(10s));
    queue.push("c");
    ASSERT_TRUE(queue.flush(10s));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(OutputQueue, TheEndDoesNotWaitForADeliveryThatNeverReturns)
{
    auto stuck = std::make_shared<std::mutex>();
    stuck->lock();
    const auto start = std::chrono::steady_clock::now();
    {
        platform::OutputQueue queue(
            [stuck](std::vector<std::string>&, const bool&) { std::lock_guard<std::mutex> never(*stuck); }, note, 1024,
            50ms);
        queue.push("to a reader that never reads");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace

namespace {

// A program blocks its stop signals once, for the threads it starts later:
// a queue started before must not take one and die of it unreported.
TEST(OutputQueue, ItsThreadTakesNoStopSignal)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signal masks: Ctrl-C comes as a console event on a thread of its own";
#else
    std::mutex lock;
    sigset_t seen;
    sigemptyset(&seen);
    platform::OutputQueue queue(
        [&](std::vector<std::string>& batch, const bool&) {
            std::lock_guard<std::mutex> guard(lock);
            pthread_sigmask(SIG_BLOCK, nullptr, &seen);
            batch.clear();
        },
        note);
    queue.push("x");
    ASSERT_TRUE(queue.flush(10s));
    std::lock_guard<std::mutex> guard(lock);
    for (int stop : {SIGINT, SIGTERM, SIGHUP})
        EXPECT_EQ(sigismember(&seen, stop), 1) << stop;
#endif
}

} // namespace
