// The headless UI thread: queued calls, timers, questions, and how callers
// are released when the loop ends.
#include "PlatformTestSupport.h"

#include "platform/Event.h"
#include "platform/MainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using platform::INFINITE;
using platform::WAIT_OBJECT_0;
using platform::WAIT_TIMEOUT;
using platformtest::Clock;

namespace {

// Runs the loop on a thread of its own until the fixture ends.
class LoopThread {
public:
    // Returns once the loop runs: a call posted before can only run then.
    explicit LoopThread(platform::MainLoop& loop) : m_loop(loop)
    {
        // The call is posted before the thread starts, so it can only run once run() is draining
        // the queue. The constructor therefore returns with the loop running, or after a 5 s
        // failure.
        platform::Event running(true, false);
        m_loop.post([&running] { running.set(); });
        // run() blocks this thread until quit(), and that thread counts as the loop's UI thread
        // for as long as it is inside.
        m_thread = std::thread([this] { m_loop.run(); });
        EXPECT_EQ(running.wait(5000), WAIT_OBJECT_0);
    }
    ~LoopThread()
    {
        // quit() must come before join(): run() does not return without it, so joining first would
        // hang the fixture.
        m_loop.quit();
        m_thread.join();
    }
    std::thread::id id() const { return m_thread.get_id(); }

private:
    platform::MainLoop& m_loop;
    std::thread m_thread;
};

TEST(MainLoop, TimeScaleMakesAShortWaitOfALongSingleShot)
{
    // The argument scales every timer period: 25000 ms times 0.01 is about 250 ms, far inside the
    // 2 s checked below.
    platform::MainLoop loop(0.01);
    std::thread::id tickThread;
    int ticks = 0;
    auto timer = loop.createTimer([&] {
        tickThread = std::this_thread::get_id();
        ++ticks;
    });
    const auto start = Clock::now();
    // The starting thread is joined at once, so the timer is already active when it is checked on
    // the next line.
    std::thread([&] { timer->start(25000, true); }).join(); // started from another thread
    EXPECT_TRUE(timer->isActive());
    // runUntil drives the loop on the test thread, which is why the tick must report this thread's
    // id.
    ASSERT_TRUE(loop.runUntil([&] { return ticks == 1; }, 5000ms));
    EXPECT_LT(Clock::now() - start, 2s) << "25 s scaled by 0.01";
    EXPECT_EQ(tickThread, std::this_thread::get_id()) << "ticks on the loop thread";
    EXPECT_FALSE(timer->isActive()) << "a single-shot timer stops before its tick";
    // Thirty more milliseconds of running give a second tick the chance to show, had the timer
    // stayed armed.
    loop.runUntil([] { return false; }, 30ms);
    EXPECT_EQ(ticks, 1) << "single shot";
}

TEST(MainLoop, TimerStartedFromAnotherThreadFiresOnTheRunningLoop)
{
    platform::MainLoop loop;
    // Atomic because the loop thread writes it and the test thread reads it.
    std::atomic<std::thread::id> tickThread{};
    platform::Event ticked(true, false);
    auto timer = loop.createTimer([&] {
        tickThread = std::this_thread::get_id();
        ticked.set();
    });
    LoopThread running(loop);
    // The loop is already running and may be blocked with no timer due. A start from another
    // thread must wake it, or the 5 ms tick would wait for some unrelated event.
    timer->start(5, true); // the loop may be asleep with no timer due
    ASSERT_EQ(ticked.wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(tickThread.load(), running.id());
}

TEST(MainLoop, PeriodicTimerStoppedOrRestartedFromItsOwnTick)
{
    platform::MainLoop loop;
    int periodic = 0;
    // Declared before createTimer so the callback can reach the timer through the captured
    // reference.
    std::unique_ptr<platform::UiTimer> self;
    self = loop.createTimer([&] {
        if (++periodic == 3)
            self->stop();
    });
    self->start(10, false);
    ASSERT_TRUE(loop.runUntil([&] { return periodic == 3; }, 5000ms));
    EXPECT_FALSE(self->isActive());
    // Fifty milliseconds is five more 10 ms periods; any tick among them would push the count past
    // 3.
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(periodic, 3) << "stopped from inside its tick";

    // A single shot restarted from its tick fires again.
    int shots = 0;
    std::unique_ptr<platform::UiTimer> again;
    again = loop.createTimer([&] {
        // Shots 1 and 2 re-arm the timer and shot 3 does not, so exactly three ticks are expected.
        if (++shots < 3)
            again->start(1, true);
    });
    again->start(1, true);
    ASSERT_TRUE(loop.runUntil([&] { return shots == 3; }, 5000ms));
    // The third tick did not restart it, and a single shot stops before its tick, so it ends
    // inactive.
    EXPECT_FALSE(again->isActive());
}

TEST(MainLoop, DestroyedTimerNeverFiresEvenWhenAlreadyDue)
{
    platform::MainLoop loop;
    int ticks = 0;
    auto gone = loop.createTimer([&] { ++ticks; });
    // The busy wait lets the 1 ms timer fall due while nothing runs the loop. Destroying it must
    // then drop a tick already due, not only a future one.
    gone->start(1, true);
    const auto due = Clock::now() + 5ms;
    while (Clock::now() < due)
        std::this_thread::yield();
    gone.reset();
    loop.runUntil([] { return false; }, 30ms);
    EXPECT_EQ(ticks, 0);

    // A timer that destroys itself from its tick.
    std::unique_ptr<platform::UiTimer> self;
    int selfTicks = 0;
    self = loop.createTimer([&] {
        ++selfTicks;
        // The timer is periodic, so if destruction from inside the tick failed to cancel it, a
        // second tick would show as selfTicks 2.
        self.reset();
    });
    self->start(1, false);
    // The condition reads self, so runUntil ends as soon as the tick has reset it.
    ASSERT_TRUE(loop.runUntil([&] { return self == nullptr; }, 5000ms));
    loop.runUntil([] { return false; }, 30ms);
    EXPECT_EQ(selfTicks, 1);
}

TEST(MainLoop, DestroyingATimerOnAnotherThreadWaitsForItsTick)
{
    platform::MainLoop loop;
    // The tick blocks on leaveTick after signalling inTick, so the test controls exactly when it
    // ends.
    platform::Event inTick(true, false), leaveTick(true, false), destroyed(true, false);
    std::atomic<bool> tickOver{false};
    auto timer = loop.createTimer([&] {
        inTick.set();
        leaveTick.wait(INFINITE);
        tickOver = true;
    });
    LoopThread running(loop);
    timer->start(1, true);
    ASSERT_EQ(inTick.wait(5000), WAIT_OBJECT_0);
    std::atomic<bool> overWhenDestroyed{false};
    // The reset runs on another thread while the tick is still blocked. It must not return until
    // the tick has finished.
    std::thread destroyer([&] {
        timer.reset();
        overWhenDestroyed = tickOver.load();
        destroyed.set();
    });
    // For these 30 ms the tick is still held, so destroyed must stay unset.
    EXPECT_EQ(destroyed.wait(30), WAIT_TIMEOUT) << "returned while the tick still ran";
    leaveTick.set();
    EXPECT_EQ(destroyed.wait(5000), WAIT_OBJECT_0);
    destroyer.join();
    // overWhenDestroyed records tickOver at the moment reset returned, which proves the tick ended
    // before destruction did.
    EXPECT_TRUE(overWhenDestroyed);
}

TEST(MainLoop, RunAndWaitRunsOnTheLoopThreadBeforeReturning)
{
    platform::MainLoop loop;
    // On the UI thread: at once, in place.
    bool inline_ = false;
    // No loop is running, and the constructing thread is the UI thread, so the call runs at once
    // on this thread.
    loop.runAndWait([&] { inline_ = true; });
    EXPECT_TRUE(inline_);
    EXPECT_TRUE(loop.isUiThread());

    LoopThread running(loop);
    // Once another thread is inside run(), the constructing thread stops being the UI thread.
    EXPECT_FALSE(loop.isUiThread()) << "the thread in run() is the UI thread";
    std::thread::id ranOn;
    bool ran = false;
    // Called from the test thread, which is not the UI thread now, so this blocks until the loop
    // thread has run the body.
    loop.runAndWait([&] {
        ranOn = std::this_thread::get_id();
        ran = true;
    });
    EXPECT_TRUE(ran) << "returned before the call ran";
    EXPECT_EQ(ranOn, running.id());

    std::atomic<int> posted{0};
    // Each call increments only when it sees its own index. Any reordering stops the count below
    // 5.
    for (int i = 0; i < 5; ++i)
        loop.post([&posted, i] {
            if (posted == i)
                ++posted; // in order
        });
    // An empty call used as a barrier: it can only return after every earlier posted call has run.
    loop.runAndWait([] {});
    EXPECT_EQ(posted.load(), 5) << "posted calls run in order, before a later call";
}

TEST(MainLoop, RunUntilMakesItsThreadTheUiThreadForItsDuration)
{
    platform::MainLoop loop;
    bool uiInside = false;
    // The condition stores isUiThread() as seen on the worker while runUntil runs there. Its first
    // look returns true, so runUntil ends at once.
    std::thread([&] { loop.runUntil([&] { return uiInside = loop.isUiThread(); }, 1000ms); }).join();
    EXPECT_TRUE(uiInside);
    // After runUntil returns on the other thread, the UI thread reverts to the constructing
    // thread.
    EXPECT_TRUE(loop.isUiThread()) << "the constructing thread is the UI thread again";
}

TEST(MainLoop, RunUntilWokenLooksAtItsConditionOnlyWhenThereIsSomethingToDo)
{
    platform::MainLoop loop;
    int looks = 0;
    // looks is never negative, so the condition never holds. A poll every 2 ms over 100 ms would
    // have looked about 50 times, so a count of 3 or fewer means it looked only when woken.
    EXPECT_FALSE(loop.runUntilWoken([&] { return ++looks < 0; }, 100ms));
    EXPECT_LE(looks, 3) << "nothing to do, yet it woke (runUntil looks every 2 ms)";

    std::atomic<bool> done{false};
    std::thread other([&] {
        done = true;
        // done is stored before wake(), so whichever wake-up the loop sees finds the condition
        // already true.
        loop.wake(); // may come before the loop waits: it is kept
    });
    const auto start = Clock::now();
    EXPECT_TRUE(loop.runUntilWoken([&] { return done.load(); }, 5000ms));
    EXPECT_LT(Clock::now() - start, 4s);
    other.join();
}

TEST(MainLoop, QuestionsAndMessagesFromAWorkerRunOnTheLoopThread)
{
    platform::MainLoop loop;
    std::thread::id askedOn, shownOn;
    std::string shown;
    // The handler answers yes only for this exact text, so a wrong or swapped argument shows up as
    // answer 0.
    loop.setAskHandler([&](const std::string& text) {
        askedOn = std::this_thread::get_id();
        return text == "Downgrade?";
    });
    loop.setMessageHandler([&](const std::string& text, const std::string& caption) {
        shownOn = std::this_thread::get_id();
        shown = caption + "|" + text;
    });
    std::atomic<int> answer{-1};
    std::atomic<bool> boxClosed{false};
    std::thread worker([&] {
        // askYesNo and messageBox each block the worker until the loop thread has run the handler.
        answer = loop.askYesNo("Downgrade?", "caption") ? 1 : 0;
        loop.messageBox("text", "Title", platform::MessageIcon::Error);
        boxClosed = true;
    });
    // The test thread drives the loop, so both handlers must run here and not on the worker.
    ASSERT_TRUE(loop.runUntil([&] { return boxClosed.load(); }, 5000ms));
    worker.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(askedOn, std::this_thread::get_id());
    EXPECT_EQ(shownOn, std::this_thread::get_id());
    // The handler is given the caption and the text separately, in that order.
    EXPECT_EQ(shown, "Title|text");
}

// A wait of the loop's thread inside a handler (a box's own loop, where a
// timer closes a port) lets the handler's caller go: otherwise the wait could
// not end when it waits for that very caller. A question let go counts as No.
TEST(MainLoop, AWaitInsideABoxOrQuestionLetsItsCallerGo)
{
    platform::MainLoop loop;
    // Installed so that waitServingUi in the handlers works with this loop as the bridge.
    platform::UiBridge::install(&loop);
    // One event each: the question's wait may run inside the box's, before
    // the box's wait has taken its signal.
    platform::Event boxCallerBack(false, false), questionCallerBack(false, false);
    uint32_t waitedInBox = 0, waitedInQuestion = 0;
    loop.setMessageHandler(
        [&](const std::string&, const std::string&) { waitedInBox = platform::waitServingUi(boxCallerBack, 5000); });
    loop.setAskHandler([&](const std::string&) {
        waitedInQuestion = platform::waitServingUi(questionCallerBack, 5000);
        // Returns yes, yet the caller was already let go during the wait, so the answer checked at
        // the end is 0.
        return true;
    });
    std::atomic<int> answer{-1};
    std::thread caller([&] {
        loop.messageBox("ReadFile error", "Title", platform::MessageIcon::Error);
        boxCallerBack.set();
        const bool yes = loop.askYesNo("Downgrade?", "caption");
        questionCallerBack.set();
        answer = yes ? 1 : 0;
    });
    // Fifteen seconds covers both nested 5 s waits with room to spare.
    const bool answered = loop.runUntil([&] { return answer.load() != -1; }, 15000ms);
    caller.join();
    // Uninstalled before the loop goes out of scope, so the bridge is never left pointing at a
    // destroyed loop.
    platform::UiBridge::install(nullptr);
    EXPECT_TRUE(answered);
    EXPECT_EQ(waitedInBox, WAIT_OBJECT_0);
    EXPECT_EQ(waitedInQuestion, WAIT_OBJECT_0);
    EXPECT_EQ(answer.load(), 0);
}

TEST(MainLoop, WithoutHandlersTheAnswerIsNoAndTheMessageGoesToStandardError)
{
    platform::MainLoop loop;
    // No ask handler is set, so the answer is false without any loop running.
    EXPECT_FALSE(loop.askYesNo("Downgrade?", "caption"));
    testing::internal::CaptureStderr();
    loop.messageBox("Port missing", "Upgrader", platform::MessageIcon::Warning);
    // Without a handler the message is printed to standard error as caption, a colon and a space,
    // the text, and a newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Upgrader: Port missing\n");
}

TEST(MainLoop, QuitReleasesWaitingCallersAndIsFinal)
{
    // Needs the /proc thread states to see that the caller is asleep.
    SKIP_WITHOUT_THREAD_STATES();
    platform::MainLoop loop;
    std::atomic<pid_t> callerTid{0};
    std::atomic<bool> ran{false};
    std::atomic<bool> askAnswered{false};
    loop.setAskHandler([](const std::string&) { return true; });
    std::thread caller([&] {
        callerTid = platformtest::currentTid();
        // Nothing runs the loop and the caller is not the UI thread, so runAndWait blocks here.
        loop.runAndWait([&] { ran = true; }); // nobody runs the loop: waits
        askAnswered = loop.askYesNo("Downgrade?", "caption");
    });
    // Waits until the caller is asleep inside runAndWait, so quit() releases a waiting call rather
    // than coming before it.
    ASSERT_TRUE(platformtest::waitUntilSleeping(callerTid));
    loop.quit();
    caller.join(); // must not hang
    EXPECT_FALSE(ran);
    // The ask handler would answer yes, but after quit() askYesNo returns false without running
    // it.
    EXPECT_FALSE(askAnswered) << "after quit a question is answered No";

    // The dropped call would reference the caller's gone stack frame: it must
    // never run, whatever runs the loop later.
    EXPECT_FALSE(loop.runUntil([&] { return ran.load(); }, 100ms));
    // quit() is final: run() returns at once rather than blocking until a further quit().
    loop.run(); // returns at once
    EXPECT_FALSE(ran);
}

TEST(MainLoop, QuitFromATickEndsRunUntilBeforeItsDeadline)
{
    platform::MainLoop loop;
    // quit() is called from inside the tick while runUntil is driving the loop.
    auto timer = loop.createTimer([&] { loop.quit(); });
    timer->start(1, true);
    const auto start = Clock::now();
    // The condition never holds, so runUntil returns false. Ending long before the 60 s limit
    // shows that quit ended it.
    EXPECT_FALSE(loop.runUntil([] { return false; }, 60000ms));
    EXPECT_LT(Clock::now() - start, 30s);
}

TEST(MainLoop, QuitBeforeRunIsNotLost)
{
    platform::MainLoop loop;
    // The quit comes from another thread and completes before run() is ever entered.
    std::thread quitter([&] { loop.quit(); });
    quitter.join();
    loop.run(); // would block for ever if the quit were forgotten
    SUCCEED();
}

TEST(MainLoop, DestructionReleasesAWaitingCallerAndUninstallsTheBridge)
{
    SKIP_WITHOUT_THREAD_STATES();
    // Allocated on the heap so it can be destroyed while the caller is still blocked in it.
    auto loop = std::make_unique<platform::MainLoop>();
    platform::UiBridge::install(loop.get());
    std::atomic<pid_t> callerTid{0};
    std::atomic<bool> ran{false};
    // The caller captures the raw pointer by value, because the unique_ptr itself is reset on this
    // thread.
    std::thread caller([&, raw = loop.get()] {
        callerTid = platformtest::currentTid();
        raw->runAndWait([&] { ran = true; });
    });
    ASSERT_TRUE(platformtest::waitUntilSleeping(callerTid));
    // Destroying the loop must release the blocked caller without running its call, and must clear
    // the installed bridge.
    loop.reset();
    caller.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(platform::UiBridge::current(), nullptr);
}

} // namespace
