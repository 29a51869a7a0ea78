// The periodic tick of the port worker and the worker-thread base.
#include "PlatformTestSupport.h"

#include "platform/Event.h"
#include "platform/MainLoop.h"
#include "platform/PeriodicTimer.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#ifdef _WIN32
#include "platform/win32/Win32.h"

#include <tlhelp32.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using platform::INFINITE;
using platform::WAIT_FAILED;
using platform::WAIT_OBJECT_0;
using platform::WAIT_TIMEOUT;
using platformtest::Clock;
using platformtest::eventually;

namespace {

// Counts the ticks seen over `span`, waiting on the event as the port worker does.
int ticksOver(uint32_t periodMs, std::chrono::milliseconds span, uint32_t* reportedPeriod = nullptr)
{
    platform::Event tick(false, false);
    int ticks = 0;
    // The timer sets tick every periodMs while it lives; its destructor runs when the function
    // returns.
    platform::PeriodicTimer timer(tick, periodMs);
    EXPECT_TRUE(timer.ok());
    if (reportedPeriod)
        *reportedPeriod = timer.periodMs();
    const auto end = Clock::now() + span;
    // Waits in 100 ms slices so the deadline is checked even if ticks stop. Each set taken counts
    // once, so several ticks that arrive during one wait merge into a single count.
    while (Clock::now() < end)
        if (tick.wait(100) == WAIT_OBJECT_0)
            ++ticks;
    return ticks;
}

TEST(PeriodicTimer, KeepsItsPeriod)
{
    // The machine is shared: a late wake-up merges ticks (seen: a fifth of
    // them under load), so only the upper bounds are tight.
    const int at10 = ticksOver(10, 1000ms);
    EXPECT_GE(at10, 60);
    // 1000 ms at 10 ms gives at most 100 ticks, plus one for a tick landing on the edge; 500 ms at
    // 2 ms likewise gives at most 250 plus one.
    EXPECT_LE(at10, 101);
    const int at2 = ticksOver(2, 500ms);
    EXPECT_GE(at2, 120);
    EXPECT_LE(at2, 251);
}

TEST(PeriodicTimer, PeriodZeroIsOneMillisecondNotABusyLoop)
{
    uint32_t reported = 0;
    const int ticks = ticksOver(0, 200ms, &reported);
    // A requested period of 0 is reported as 1 ms, so 200 ms allows at most 200 ticks plus one at
    // the edge.
    EXPECT_EQ(reported, 1u);
    EXPECT_GE(ticks, 50);
    EXPECT_LE(ticks, 201) << "a period of 0 must not set the event as fast as the thread can";
}

TEST(PeriodicTimer, StopsAtOnceOnDestructionAndNeverSetsAfterwards)
{
    platform::Event tick(false, false);
    platform::Event destroyed(true, false);
    std::thread owner([&] {
        {
            // The first tick is a full minute away, so the scope must end long before any tick is
            // set.
            platform::PeriodicTimer slow(tick, 60000);
            EXPECT_TRUE(slow.ok());
        } // the destructor must not wait for the minute
        destroyed.set();
    });
    EXPECT_EQ(destroyed.wait(5000), WAIT_OBJECT_0);
    owner.join();
    // The one-minute timer never reached its first tick, so the event was never set.
    EXPECT_FALSE(tick.isSet());

    {
        platform::PeriodicTimer fast(tick, 1);
        EXPECT_EQ(tick.wait(2000), WAIT_OBJECT_0);
    }
    // Clears a tick that may have been set before fast was destroyed, so any set seen afterwards
    // came after destruction.
    tick.reset();
    EXPECT_EQ(tick.wait(30), WAIT_TIMEOUT) << "set after its destruction";
}

// The port worker pauses the ticks while it sleeps on its line, and sets the
// next one for when the rest of an answer can be there.
TEST(PeriodicTimer, PausedAndRestartedWithAFirstTickOfItsOwn)
{
    platform::Event tick(false, false);
    platform::PeriodicTimer slow(tick, 60000);
    ASSERT_TRUE(slow.ok());
    // Restarting with 1 ms makes the first tick come after 1 ms instead of after the 60 s period.
    ASSERT_TRUE(slow.restart(1ms));
    EXPECT_EQ(tick.wait(5000), WAIT_OBJECT_0) << "the first tick waited for the period";
    ASSERT_TRUE(slow.restart(1ms));
    // Pausing right after the restart must cancel the tick due in 1 ms.
    slow.pause();
    EXPECT_EQ(tick.wait(30), WAIT_TIMEOUT) << "a tick came while paused";
    // A second timer drives the same event; it is paused at once, and restart() with no argument
    // must start it ticking again.
    platform::PeriodicTimer fast(tick, 1);
    fast.pause();
    ASSERT_TRUE(fast.restart());
    EXPECT_EQ(tick.wait(5000), WAIT_OBJECT_0);
}

// The port worker sleeps on its line and its tick at once.
TEST(Event, WaitWithADescriptorReportsWhichCameFirst)
{
#ifdef _WIN32
    GTEST_SKIP() << "a Windows handle has no readiness to wait on: the worker looks at its line on each slice";
#else
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    platform::Event tick(false, false);
    // Nothing is set and the pipe is empty, so the 20 ms wait times out.
    EXPECT_EQ(tick.waitWith(pipeFds[0], 20), WAIT_TIMEOUT);
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    // The byte is never read, so the pipe stays readable and reports WAIT_OBJECT_0 + 1 on every
    // later wait.
    EXPECT_EQ(tick.waitWith(pipeFds[0], 5000), WAIT_OBJECT_0 + 1);
    tick.set();
    // With both the event and the pipe ready, the event is reported.
    EXPECT_EQ(tick.waitWith(pipeFds[0], 5000), WAIT_OBJECT_0) << "the event first, as for several objects";
    // The earlier wait consumed the set, so only the still-readable pipe is reported.
    EXPECT_EQ(tick.waitWith(pipeFds[0], 5000), WAIT_OBJECT_0 + 1) << "the set was taken once";
    {
        platform::PeriodicTimer fast(tick, 1);
        // A descriptor of -1 means the wait is on the event alone.
        EXPECT_EQ(tick.waitWith(-1, 5000), WAIT_OBJECT_0) << "no descriptor: the ticks alone";
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
#endif
}

#ifdef _WIN32
size_t threadsOfThisProcess()
{
    size_t count = 0;
    // Takes a snapshot of every thread in the system and counts only those whose owner is this
    // process.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
}

// Windows' steps count up where nice values count down.
int ownNice()
{
    // Negated so that a higher thread priority gives a lower value, as nice values do.
    return -GetThreadPriority(GetCurrentThread());
}
#else
size_t threadsOfThisProcess()
{
    size_t count = 0;
    // Each entry under /proc/self/task is one thread of this process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

int ownNice()
{
    // errno is cleared because getpriority can legitimately return -1, and errno is the only way
    // to tell that from a failure.
    errno = 0;
    return ::getpriority(PRIO_PROCESS, 0); // this thread's own value
}
#endif

// An idle open port ticks 500 times a second: each tick must wake the port
// thread only, not a timer thread that wakes it in turn.
TEST(PeriodicTimer, TicksWithoutAThreadOfItsOwn)
{
    platform::Event tick(false, false);
    // Counted before the timer exists; a helper thread started for it would raise the count after
    // the first tick.
    const size_t before = threadsOfThisProcess();
    platform::PeriodicTimer timer(tick, 2);
    ASSERT_TRUE(timer.ok());
    EXPECT_EQ(tick.wait(2000), WAIT_OBJECT_0);
    // At most as many: a thread joined by an earlier test may still have been listed.
    EXPECT_LE(threadsOfThisProcess(), before);
}

// A thread in event.wait(30000). A wake-up that never comes shows as a wait
// still running after 10 s, well before its own limit ends it.
class Waiter {
public:
    // The thread publishes its tid before the wait, so asleep() can find it blocked in event.wait.
    explicit Waiter(platform::Event& event)
        : m_thread([this, &event] {
              m_tid = platformtest::currentTid();
              m_result = event.wait(30000);
              m_done = true;
          })
    {
    }
    // Joining may take up to the 30 s limit if the wake-up never comes.
    ~Waiter() { m_thread.join(); }
    bool asleep() const { return platformtest::waitUntilSleeping(m_tid); }
    // The wait's result once it returned within 10 s, else WAIT_FAILED.
    uint32_t result() const
    {
        // Waits up to 10 s for the thread to finish; a wait still running by then is reported as
        // WAIT_FAILED.
        return eventually([this] { return m_done.load(); }, 10s) ? m_result.load() : WAIT_FAILED;
    }

private:
    std::atomic<pid_t> m_tid{0};
    std::atomic<uint32_t> m_result{WAIT_FAILED};
    std::atomic<bool> m_done{false};
    std::thread m_thread; // last: it uses the members above
};

TEST(PeriodicTimer, ASetStillWakesAWaiterAsleepOnTheTicks)
{
    SKIP_WITHOUT_THREAD_STATES();
    platform::Event tick(false, false);
    // A one-minute timer: a wake-up within the 10 s checked below can only come from the explicit
    // set.
    platform::PeriodicTimer slow(tick, 60000);
    ASSERT_TRUE(slow.ok());
    Waiter waiter(tick);
    ASSERT_TRUE(waiter.asleep());
    tick.set();
    EXPECT_EQ(waiter.result(), WAIT_OBJECT_0) << "the set waited for a tick";
    // The waiter took the single set, so nothing is left for this zero-timeout wait.
    EXPECT_EQ(tick.wait(0), WAIT_TIMEOUT) << "one set, one release";
}

TEST(PeriodicTimer, TicksReachAWaiterThatFellAsleepBeforeTheyStarted)
{
    SKIP_WITHOUT_THREAD_STATES();
    platform::Event tick(false, false);
    Waiter waiter(tick);
    ASSERT_TRUE(waiter.asleep());
    // The timer starts only after the waiter is already asleep in its wait.
    platform::PeriodicTimer fast(tick, 5);
    ASSERT_TRUE(fast.ok());
    EXPECT_EQ(waiter.result(), WAIT_OBJECT_0) << "the ticks never reached the waiter";
}

class Worker : public platform::Thread {
public:
    ~Worker() override
    {
        // terminate() comes before resume() so that the unparked or first-started thread sees
        // terminated() and leaves its loop; wait then joins it.
        terminate();
        resume();
        wait(INFINITE);
    }
    std::atomic<int> rounds{0};
    platform::Event beforePark{false, false}; // each round, before parking
    // Left set between rounds; a test resets it to hold the worker after beforePark and before
    // park().
    platform::Event mayPark{true, true};

protected:
    void execute() override
    {
        // terminated() is checked before each round, so a terminate issued while parked ends the
        // loop without another round.
        while (!terminated()) {
            ++rounds;
            beforePark.set();
            mayPark.wait(INFINITE);
            park();
        }
    }
};

TEST(Thread, StartsSuspendedParksUntilResumedEndsOnTerminate)
{
    Worker worker;
    EXPECT_FALSE(worker.started());
    // A thread never started has nothing to wait for, so wait returns at once.
    EXPECT_EQ(worker.wait(0), WAIT_OBJECT_0) << "never started counts as ended";
    EXPECT_EQ(worker.beforePark.wait(30), WAIT_TIMEOUT) << "runs before the first resume";
    worker.resume();
    EXPECT_TRUE(worker.started());
    ASSERT_TRUE(eventually([&] { return worker.rounds == 1; }));
    // The worker is parked after round one, so wait times out while finished() stays false.
    EXPECT_EQ(worker.wait(20), WAIT_TIMEOUT) << "parked, not ended";
    EXPECT_FALSE(worker.finished());
    worker.resume();
    ASSERT_TRUE(eventually([&] { return worker.rounds == 2; }));
    // Called while the worker is parked; the wait succeeds, so terminate wakes it, and rounds
    // stays 2 because the loop exits before a third round.
    worker.terminate();
    EXPECT_EQ(worker.wait(2000), WAIT_OBJECT_0);
    EXPECT_TRUE(worker.finished());
    EXPECT_EQ(worker.rounds.load(), 2);
}

TEST(Thread, ResumeWhileRunningIsNotLost)
{
    Worker worker;
    worker.mayPark.reset();
    worker.resume();
    ASSERT_EQ(worker.beforePark.wait(5000), WAIT_OBJECT_0);
    // This resume comes while the worker is held before park(); it must be remembered so that
    // park() returns at once and round two begins.
    worker.resume(); // the worker has not parked yet
    worker.mayPark.set();
    ASSERT_EQ(worker.beforePark.wait(5000), WAIT_OBJECT_0) << "park() must return at once";
    EXPECT_EQ(worker.rounds.load(), 2);
}

class SelfWaiting : public platform::Thread {
public:
    ~SelfWaiting() override
    {
        terminate();
        wait(INFINITE);
    }
    std::atomic<uint32_t> ownWait{0};

protected:
    // A thread waiting for its own end would never return, so wait reports WAIT_FAILED instead.
    void execute() override { ownWait = wait(INFINITE); }
};

TEST(Thread, CannotWaitForItsOwnEnd)
{
    SelfWaiting thread;
    thread.resume();
    ASSERT_EQ(thread.wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(thread.ownWait.load(), WAIT_FAILED);
}

class SelfDeleting : public platform::Thread {
public:
    explicit SelfDeleting(platform::Event& gone) : m_gone(gone) {}
    ~SelfDeleting() override { m_gone.set(); }

protected:
    // The object is destroyed on its own thread; the destructor then sets m_gone, which the test
    // waits on.
    void execute() override { delete this; }

private:
    platform::Event& m_gone;
};

TEST(Thread, MayBeDeletedFromItsOwnExecute)
{
    platform::Event gone(true, false);
    (new SelfDeleting(gone))->resume();
    EXPECT_EQ(gone.wait(5000), WAIT_OBJECT_0); // and no abort, no use after free
}

class NiceProbe : public platform::Thread {
public:
    ~NiceProbe() override
    {
        terminate();
        resume();
        wait(INFINITE);
    }
    // 100 lies outside the range of nice values, so it can never be mistaken for a measured value.
    std::atomic<int> nice{100};
    platform::Event measured{false, false};

protected:
    void execute() override
    {
        // Measures this thread's own value each round, then parks until the test resumes it for
        // the next measurement.
        while (!terminated()) {
            nice = ownNice();
            measured.set();
            park();
        }
    }
};

TEST(Thread, AboveNormalIsOneStepAboveTheProcessAndDoesNotAddUp)
{
    const int processNice = ownNice();
    NiceProbe probe;
    // Set before the first resume, so the thread must start at the raised priority.
    probe.setPriority(platform::Thread::Priority::AboveNormal); // before the start
    probe.resume();
    ASSERT_EQ(probe.measured.wait(5000), WAIT_OBJECT_0);
    // An unchanged value means raising the priority was refused here, so the rest is skipped.
    if (probe.nice == processNice)
        GTEST_SKIP() << "not allowed to raise a thread's priority here";
    EXPECT_EQ(probe.nice.load(), processNice - 1);
    // Setting AboveNormal a second time while running must not lower the value by another step.
    probe.setPriority(platform::Thread::Priority::AboveNormal); // again, while running
    probe.resume();
    ASSERT_EQ(probe.measured.wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(probe.nice.load(), processNice - 1);
    probe.setPriority(platform::Thread::Priority::Normal);
    probe.resume();
    ASSERT_EQ(probe.measured.wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(probe.nice.load(), processNice);
}

class BridgeInstalled {
public:
    // Install and uninstall are paired with the scope, so the bridge is cleared on every exit from
    // the test.
    explicit BridgeInstalled(platform::UiBridge* bridge) { platform::UiBridge::install(bridge); }
    ~BridgeInstalled() { platform::UiBridge::install(nullptr); }
};

TEST(Thread, SynchronizeRunsOnTheLoopThreadWhileTheCallerWaits)
{
    platform::MainLoop loop;
    BridgeInstalled installed(&loop);
    std::thread::id ranOn;
    std::atomic<bool> callerResumed{false};
    std::atomic<bool> bodyDoneBeforeCallerResumed{false};
    std::thread caller([&] {
        // Called from a thread that is not the UI thread while a bridge is installed, so the body
        // must run on the loop thread.
        platform::Thread::synchronize([&] {
            ranOn = std::this_thread::get_id();
            // Records whether the caller had already resumed when the body ran on the loop thread.
            bodyDoneBeforeCallerResumed = !callerResumed;
        });
        callerResumed = true;
    });
    // The test thread drives the loop, which is where the synchronized body must run.
    EXPECT_TRUE(loop.runUntil([&] { return callerResumed.load(); }, 5000ms));
    caller.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(bodyDoneBeforeCallerResumed);
}

TEST(Thread, SynchronizeRunsInPlaceWithoutABridgeAndOnTheUiThread)
{
    std::thread::id ranOn;
    // No bridge is installed, so the body runs on the calling thread.
    std::thread([&] { platform::Thread::synchronize([&] { ranOn = std::this_thread::get_id(); }); }).join();
    EXPECT_NE(ranOn, std::thread::id{});
    EXPECT_NE(ranOn, std::this_thread::get_id()) << "no bridge: on the calling thread";

    // The loop is constructed here, so this thread is its UI thread; runUntil is never called, so
    // synchronize must run the body in place rather than wait.
    platform::MainLoop loop; // this thread is its UI thread
    BridgeInstalled installed(&loop);
    bool ran = false;
    platform::Thread::synchronize([&] { ran = true; });
    EXPECT_TRUE(ran) << "on the UI thread it must not wait for the loop";
}

} // namespace
