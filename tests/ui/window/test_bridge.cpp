// The Qt UI-thread bridge: calls, timers and boxes asked for from other threads.
#include "UiTestSupport.h"

#include "platform/Event.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QThread>

#include <atomic>
#include <thread>

using namespace uitest;

namespace {

// The thread QApplication belongs to, the reference every check of "on the UI thread" compares
// against.
QThread* uiThread()
{
    return QApplication::instance()->thread();
}

TEST(QtUiBridge, CallsFromAWorkerRunOnTheUiThread)
{
    // The test body itself runs on the UI thread.
    EXPECT_TRUE(bridge().isUiThread());
    std::atomic<bool> workerSeesUi{true};
    std::atomic<bool> ranOnUi{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        workerSeesUi = bridge().isUiThread();
        // runAndWait keeps the worker until the UI thread has run the function, which happens
        // inside waitUntil's event loop; that is why the main thread waits there before join.
        bridge().runAndWait([&] { ranOnUi = QThread::currentThread() == uiThread(); });
        // runAndWait returned: its function has run.
        returned = ranOnUi.load();
        bridge().post([&] { posted = QThread::currentThread() == uiThread(); });
    });
    // returned is set only after runAndWait came back, so both flags true show that the blocking
    // call and the post were each served.
    EXPECT_TRUE(waitUntil([&] { return returned.load() && posted.load(); }));
    worker.join();
    EXPECT_FALSE(workerSeesUi.load());
    EXPECT_TRUE(ranOnUi.load());
}

TEST(QtUiBridge, TimersStartedAndStoppedFromAnyThreadTickOnTheUiThread)
{
    std::atomic<int> ticks{0};
    std::atomic<bool> tickOnUi{true};
    auto timer = bridge().createTimer([&] {
        if (QThread::currentThread() != uiThread())
            tickOnUi = false;
        ++ticks;
    });
    // One-shot, started from a worker, interval scaled by the test time scale:
    // 60 s unscaled would never tick within the wait.
    std::thread([&] { timer->start(60000, true); }).join();
    // A start made from another thread is already visible to isActive once that thread is joined.
    EXPECT_TRUE(timer->isActive());
    ASSERT_TRUE(waitUntil([&] { return ticks.load() == 1; }, 5000));
    // A one-shot timer is no longer active after its single tick.
    EXPECT_FALSE(timer->isActive());
    EXPECT_TRUE(tickOnUi.load());

    // Periodic, stopped from a worker after a few ticks.
    timer->start(500, false);
    ASSERT_TRUE(waitUntil([&] { return ticks.load() >= 4; }));
    std::thread([&] { timer->stop(); }).join();
    EXPECT_FALSE(timer->isActive());
    QTest::qWait(0); // deliver the queued stop
    const int stoppedAt = ticks.load();
    // 200 ms is about forty scaled periods: a single tick after the stop fails the test.
    EXPECT_FALSE(waitUntil([&] { return ticks.load() > stoppedAt; }, 200));
}

TEST(QtUiBridge, ATimerDestroyedOnAWorkerNeverTicksAgain)
{
    std::atomic<int> ticks{0};
    auto timer = bridge().createTimer([&] { ++ticks; });
    timer->start(100, false);
    ASSERT_TRUE(waitUntil([&] { return ticks.load() >= 1; }));
    // The timer is destroyed off the UI thread while still running periodically.
    std::thread([&] { timer.reset(); }).join();
    const int at = ticks.load();
    EXPECT_FALSE(waitUntil([&] { return ticks.load() > at; }, 200));
}

TEST(QtUiBridge, TicksCanStopOrDeleteTheirOwnTimer)
{
    std::unique_ptr<platform::UiTimer> timer;
    std::atomic<int> ticks{0};
    timer = bridge().createTimer([&] {
        ++ticks;
        // Destroying the timer from inside its own tick must neither crash nor let it tick again.
        timer.reset();
    });
    timer->start(100, false);
    ASSERT_TRUE(waitUntil([&] { return ticks.load() == 1 && !timer; }));
    EXPECT_FALSE(waitUntil([&] { return ticks.load() > 1; }, 100));
}

TEST(QtUiBridge, BoxesAskedForByAWorkerAreModalOnTheUiThreadAndTheWorkerWaits)
{
    std::atomic<bool> messageDone{false};
    std::atomic<int> answer{-1};
    QString shownText;
    bool shownOnUi = false;
    // The question is answered by a second handler set up from the first, since the worker asks it
    // only after the message box has returned.
    answerNextModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        shownText = box->text();
        shownOnUi = QThread::currentThread() == uiThread();
        // Closing the box lets the worker's messageBox return and go on to the question.
        box->accept();
        answerNextModal([](QWidget* next) {
            auto* question = qobject_cast<QMessageBox*>(next);
            // Modals that are not a question with a Yes button are skipped and polled again.
            if (!question || !question->button(QMessageBox::Yes))
                return false;
            question->button(QMessageBox::Yes)->click();
            return true;
        });
        return true;
    });
    std::thread worker([&] {
        bridge().messageBox("Invalid Com port", "caption", platform::MessageIcon::Error);
        messageDone = true;
        answer = bridge().askYesNo("Downgrade ?", "caption") ? 1 : 0;
    });
    // answer is written last by the worker, so a value other than -1 means both boxes were dealt
    // with.
    ASSERT_TRUE(waitUntil([&] { return answer.load() != -1; }));
    worker.join();
    EXPECT_TRUE(messageDone.load());
    EXPECT_EQ(shownText, QStringLiteral("Invalid Com port"));
    EXPECT_TRUE(shownOnUi);
    EXPECT_EQ(answer.load(), 1);
}

// A wait of the UI thread inside the box a worker waits for (a timer that
// closes the worker's port ticks in the box's loop) lets the worker go: the
// box stays open for the operator, a question counts as No and closes.
TEST(QtUiBridge, AWaitInsideAWorkersBoxLetsTheWorkerGo)
{
    // The same check for a plain message box and for a question.
    for (const bool question : {false, true}) {
        platform::Event workerBack(true, false);
        std::atomic<int> answer{-1};
        std::thread worker([&] {
            // The short-circuit means only the question pass calls askYesNo; yes stays false for
            // the plain box.
            const bool yes = question && bridge().askYesNo("Downgrade ?", "caption");
            if (!question)
                bridge().messageBox("ReadFile error", "caption", platform::MessageIcon::Error);
            workerBack.set();
            answer = yes ? 1 : 0;
        });
        uint32_t waited = 0;
        bool openAfterWait = false;
        answerNextModal([&](QWidget* modal) {
            // Waits for the worker from inside the box's own event loop, while the box is still on
            // screen.
            waited = platform::waitServingUi(workerBack, 5000);
            openAfterWait = modal->isVisible();
            if (openAfterWait)
                qobject_cast<QMessageBox*>(modal)->button(question ? QMessageBox::No : QMessageBox::Ok)->click();
            return true;
        });
        // Waits for both the worker's answer and the last modal to be gone, so the next pass
        // starts with no box open.
        EXPECT_TRUE(waitUntil([&] { return answer.load() != -1 && !QApplication::activeModalWidget(); }));
        worker.join();
        EXPECT_EQ(waited, platform::WAIT_OBJECT_0) << question;
        EXPECT_EQ(openAfterWait, !question);
        EXPECT_EQ(answer.load(), 0) << question;
    }
}

TEST(QtUiBridge, WhileClosingNoBoxIsShownAndQuestionsAreAnsweredNo)
{
    // While closing, messageBox shows nothing and askYesNo answers No.
    bridge().setClosing(true);
    std::atomic<int> answer{-1};
    std::thread worker([&] {
        bridge().messageBox("text", "caption", platform::MessageIcon::Error);
        answer = bridge().askYesNo("Downgrade ?", "caption") ? 1 : 0;
    });
    // Nothing serves a box here: the worker must come back by itself.
    worker.join();
    // The same holds for a question asked on the UI thread itself.
    const bool askedOnUi = bridge().askYesNo("Downgrade ?", "caption");
    // Reset so later tests in the process see boxes again.
    bridge().setClosing(false);
    EXPECT_EQ(answer.load(), 0);
    EXPECT_FALSE(askedOnUi);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
