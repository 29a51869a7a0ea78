// The Win32 UI bridge without a display: calls and timers carried to the UI
// thread through its message-only window, and the closing letting box
// callers go without a box. No box may open here (nobody would close it):
// a wait that runs out ends the process with what it waited for.
#include "platform/win32/Win32UiBridge.h"
#include "platform/Event.h"
#include "platform/win32/Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::win32::Win32UiBridge;

// Dispatches the UI thread's messages until done() holds; past the deadline
// the process ends, as a thread that waits for this one would never return.
void pumpUntil(const std::function<bool()>& done, const char* what)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "still waiting after 20 s: %s\n", what);
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
}

struct Installed {
    explicit Installed(Win32UiBridge& bridge) { platform::UiBridge::install(&bridge); }
    ~Installed() { platform::UiBridge::install(nullptr); }
};

} // namespace

TEST(Win32UiBridge, CallsFromAWorkerRunOnTheUiThreadInOrder)
{
    Win32UiBridge bridge;
    Installed installed(bridge);
    const std::thread::id ui = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            bridge.post([&order, i] { order.push_back(i); });
        bridge.runAndWait([&] {
            EXPECT_EQ(std::this_thread::get_id(), ui);
            order.push_back(3);
        });
        returned = true;
    });
    pumpUntil([&] { return returned.load(); }, "runAndWait from a worker");
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

    // A wait of the UI thread for that worker serves its call meanwhile.
    platform::Event done(true, false);
    bool ran = false;
    std::thread waiter([&] {
        bridge.runAndWait([&] { ran = true; });
        done.set();
    });
    EXPECT_EQ(platform::waitServingUi(done, 20000), platform::WAIT_OBJECT_0);
    waiter.join();
    EXPECT_TRUE(ran);
}

TEST(Win32UiBridge, SingleShotTimerTicksOnceWhileAPeriodicOneGoesOn)
{
    Win32UiBridge bridge;
    int single = 0;
    int periodic = 0;
    auto once = bridge.createTimer([&] { ++single; });
    auto repeated = bridge.createTimer([&] { ++periodic; });
    // Started from another thread: carried to the UI thread.
    std::thread starter([&] {
        once->start(1, true);
        repeated->start(1, false);
    });
    starter.join();
    pumpUntil([&] { return periodic >= 5; }, "five periodic ticks");
    EXPECT_EQ(single, 1);
    EXPECT_FALSE(once->isActive());
    EXPECT_TRUE(repeated->isActive());
    // Stopped, or destroyed with a tick due: no tick while another timer
    // ticks three times.
    repeated->stop();
    const int stoppedAt = periodic;
    auto stoppedOnce = bridge.createTimer([&] { ++single; });
    stoppedOnce->start(1, false);
    stoppedOnce.reset();
    int probe = 0;
    auto probing = bridge.createTimer([&] { ++probe; });
    probing->start(1, false);
    pumpUntil([&] { return probe >= 3; }, "three ticks of the probe");
    EXPECT_EQ(periodic, stoppedAt);
    EXPECT_EQ(single, 1);
}

TEST(Win32UiBridge, ClosingLetsBoxCallersGoAndTheirMessagesReachTheConsole)
{
    std::vector<std::string> unshown;
    Win32UiBridge bridge([&](const std::string& text) { unshown.push_back(text); });
    Installed installed(bridge);
    // Closing before the box is shown: it never opens, the caller goes on,
    // the question is No.
    bridge.setClosing(true);
    std::atomic<int> returned{0};
    std::atomic<bool> yes{true};
    std::thread worker([&] {
        bridge.messageBox("Port lost", "Error", platform::MessageIcon::Error);
        ++returned;
        yes = bridge.askYesNo("You are downgrading ! Continue?", "Warning");
        ++returned;
    });
    pumpUntil([&] { return returned.load() == 2; }, "box callers let go by the closing");
    worker.join();
    EXPECT_FALSE(yes.load());
    EXPECT_EQ(unshown, (std::vector<std::string>{"Port lost"}));
    // On the UI thread as well, and the boxes of the UI thread's own.
    bridge.messageBox("Late", "Error", platform::MessageIcon::Error);
    EXPECT_FALSE(bridge.askYesNo("Close?", "Question"));
    EXPECT_EQ(bridge.modalBox("Close?", "Question", MB_YESNO), IDNO);
    EXPECT_EQ(unshown.back(), "Late");
}
