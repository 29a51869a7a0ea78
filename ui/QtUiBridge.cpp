/*
 * Carries calls from worker threads to the UI thread of a Qt application and lets the window's
 * closing free the threads waiting on boxes. runAndWait and boxAndWait queue a Call in m_calls,
 * post serveWaitingCalls to the event loop and block on m_callsChanged until the call is done or
 * released. serveWaitingCalls runs queued calls in order, either from the event loop or from any
 * UI wait that serves calls. Boxes go through showBox and execBox, which record m_boxesInProgress
 * and m_openBoxes so that setClosing and releaseBoxCallers can release callers and close boxes.
 * QtUiTimer wraps a QTimer moved to the UI thread, with a mutex-guarded State shared with its
 * timeout handler.
 */
#include "ui/QtUiBridge.h"

#include "diagnostics/Globalfunctions.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <mutex>

namespace {

// A QTimer living on the UI thread. start/stop from another thread are
// queued to it in call order; the QTimer is the context of every queued
// call, so calls still pending when it is deleted are dropped by Qt.
class QtUiTimer final : public platform::UiTimer {
public:
    // The QTimer has no parent and is moved to the bridge's thread, so its timeouts fire on the UI
    // thread. The timeout lambda captures the shared State and the raw QTimer, not this, so a
    // timeout arriving after the wrapper is destroyed finds alive false and returns.
    QtUiTimer(QtUiBridge& bridge, std::function<void()> onTick) : m_bridge(bridge), m_state(std::make_shared<State>())
    {
        m_state->onTick = std::move(onTick);
        m_timer = new QTimer;
        m_timer->moveToThread(bridge.thread());
        // A precise timer keeps millisecond accuracy, which the scaled-down test intervals depend
        // on.
        m_timer->setTimerType(Qt::PreciseTimer);
        auto state = m_state;
        QTimer* timer = m_timer;
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [state, timer] {
            std::function<void()> tick;
            {
                std::lock_guard<std::mutex> guard(state->lock);
                if (!state->alive)
                    return;
                // Single shot is done by hand: the QTimer stops and active is cleared before the
                // tick runs. Inside the tick isActive is therefore false, and the tick may start
                // the timer again.
                if (state->singleShot) {
                    timer->stop();
                    state->active = false;
                }
                tick = state->onTick;
            }
            // Runs unlocked: the tick may stop, restart or delete this timer.
            if (tick)
                tick();
        });
    }

    // alive is cleared first so that a timeout already queued does nothing. On the UI thread the
    // QTimer is deleted at once; from another thread deleteLater lets it be deleted on its own
    // thread.
    ~QtUiTimer() override
    {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->alive = false;
            m_state->active = false;
        }
        if (m_bridge.isUiThread())
            delete m_timer;
        else
            m_timer->deleteLater();
    }

    void start(uint32_t intervalMs, bool singleShot) override
    {
        // Scales the interval and rounds it, clamping to 0 below and to the int range above
        // because QTimer takes an int. For example, 25000 ms at a scale of 0.001 gives 25 ms.
        const double scaled = std::max(0.0, std::round(intervalMs * m_bridge.timeScale()));
        const int interval = scaled > 2147483647.0 ? 2147483647 : static_cast<int>(scaled);
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->singleShot = singleShot;
            // active changes at once under the lock, before the queued start has run, so isActive
            // reflects the call straight away even when start was called from another thread.
            m_state->active = true;
        }
        QTimer* timer = m_timer;
        onTimerThread([timer, interval] { timer->start(interval); });
    }

    void stop() override
    {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->active = false;
        }
        QTimer* timer = m_timer;
        onTimerThread([timer] { timer->stop(); });
    }

    bool isActive() const override
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        return m_state->active;
    }

private:
    // Shared between the wrapper and its timeout lambda, so it outlives whichever of the two ends
    // first. Every field is read and written under lock.
    struct State {
        std::mutex lock;
        bool alive = true;
        bool active = false;
        bool singleShot = false;
        std::function<void()> onTick;
    };

    // On the UI thread the call runs at once. From any other thread it is queued with m_timer as
    // context, so start and stop calls keep their order.
    void onTimerThread(std::function<void()> fn)
    {
        if (m_bridge.isUiThread())
            fn();
        else
            QMetaObject::invokeMethod(m_timer, std::move(fn), Qt::QueuedConnection);
    }

    QtUiBridge& m_bridge;
    std::shared_ptr<State> m_state;
    QTimer* m_timer = nullptr;
};

QMessageBox::Icon qtIcon(platform::MessageIcon icon)
{
    switch (icon) {
    case platform::MessageIcon::Information: return QMessageBox::Information;
    case platform::MessageIcon::Warning: return QMessageBox::Warning;
    case platform::MessageIcon::Error: return QMessageBox::Critical;
    case platform::MessageIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

// Uses the active window only while it is visible; otherwise the box has no parent and becomes a
// window of its own.
QWidget* dialogParent()
{
    QWidget* parent = QApplication::activeWindow();
    if (parent && parent->isVisible())
        return parent;
    return nullptr;
}

} // namespace

QtUiBridge::QtUiBridge() = default;

QtUiBridge::~QtUiBridge()
{
    // Uninstalls only when this bridge is still the current one, so a bridge installed later stays
    // in place.
    if (platform::UiBridge::current() == this)
        platform::UiBridge::install(nullptr);
}

QtUiBridge* QtUiBridge::installed()
{
    // dynamic_cast gives null both when no bridge is installed and when another kind of bridge is.
    return dynamic_cast<QtUiBridge*>(platform::UiBridge::current());
}

bool QtUiBridge::isUiThread() const
{
    // The UI thread is the thread this QObject lives in.
    return QThread::currentThread() == thread();
}

void QtUiBridge::runAndWait(const std::function<void()>& fn)
{
    if (isUiThread()) {
        fn();
        return;
    }
    auto call = std::make_shared<Call>();
    // This is not a box call, so the closing never releases it: the caller waits until it has run,
    // which keeps the reference to fn valid.
    call->run = [&fn] { fn(); }; // the caller waits until it has run
    callAndWait(call);
}

void QtUiBridge::callAndWait(const std::shared_ptr<Call>& call)
{
    {
        std::lock_guard<std::mutex> guard(m_callsLock);
        m_calls.push_back(call);
    }
    // The event loop serves it; so does any wait of the UI thread that
    // serves waiting calls meanwhile.
    QMetaObject::invokeMethod(
        this, [this] { serveWaitingCalls(); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> guard(m_callsLock);
    // A box call can also end by being released, with done still false; boxAndWait tells the two
    // cases apart.
    m_callsChanged.wait(guard, [&] { return call->done || call->released; });
}

void QtUiBridge::serveWaitingCalls()
{
    // Only the UI thread may run calls, so a serve from any other thread does nothing.
    if (!isUiThread())
        return;
    for (;;) {
        std::shared_ptr<Call> call;
        {
            std::lock_guard<std::mutex> guard(m_callsLock);
            if (m_calls.empty())
                return;
            call = std::move(m_calls.front());
            m_calls.pop_front();
            // started records that the call left the queue, so boxAndWait knows whether a released
            // message was ever taken up.
            call->started = true;
        }
        // Runs outside the lock because a box call blocks in exec, where nested serving and the
        // call's own result writing take m_callsLock again.
        call->run();
        {
            std::lock_guard<std::mutex> guard(m_callsLock);
            call->done = true;
        }
        m_callsChanged.notify_all();
    }
}

void QtUiBridge::post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

std::unique_ptr<platform::UiTimer> QtUiBridge::createTimer(std::function<void()> onTick)
{
    return std::make_unique<QtUiTimer>(*this, std::move(onTick));
}

// With queuedToo, queued box calls are marked released, and showBox later skips them. Boxes in
// progress are always released. An open question is returned only on the UI thread and only the
// first time it is released, so each one is closed once.
std::vector<QMessageBox*> QtUiBridge::releaseCallers(bool queuedToo)
{
    std::vector<QMessageBox*> questions;
    {
        std::lock_guard<std::mutex> guard(m_callsLock);
        if (queuedToo)
            for (const auto& call : m_calls)
                if (call->box)
                    call->released = true;
        for (Call* call : m_boxesInProgress) {
            // `question` is written on the UI thread only; so is this read.
            if (!call->released && call->question && isUiThread())
                questions.push_back(call->question);
            call->released = true;
        }
    }
    m_callsChanged.notify_all();
    return questions;
}

void QtUiBridge::releaseBoxCallers()
{
    if (!isUiThread())
        return;
    // The caller of a question has taken No: the question would decide nothing.
    for (QMessageBox* question : releaseCallers(false))
        question->done(QMessageBox::No);
}

void QtUiBridge::setClosing(bool closing)
{
    m_closing.store(closing);
    // Clearing the flag only lets new boxes be shown again; nothing released earlier is restored.
    if (!closing)
        return;
    // Box callers waiting now go on at once: queued boxes will not be shown,
    // open ones are closed below.
    releaseCallers(true);
    if (!isUiThread())
        return;
    // Each exec() returns once the closing has given control back to it.
    const std::set<QMessageBox*> open = m_openBoxes;
    for (QMessageBox* box : open)
        box->done(QMessageBox::No);
}

int QtUiBridge::execBox(QMessageBox& box, Call* question)
{
    // The box is registered only for the duration of its exec. Nested execs each register their
    // own box, so setClosing reaches all of them.
    m_openBoxes.insert(&box);
    if (question)
        question->question = &box;
    const int result = box.exec();
    if (question)
        question->question = nullptr;
    m_openBoxes.erase(&box);
    return result;
}

bool QtUiBridge::showBox(Call* call, const std::string& text, const std::string& caption, platform::MessageIcon icon,
                         bool question)
{
    {
        std::lock_guard<std::mutex> guard(m_callsLock);
        // A call released while still queued is never shown and counts as No.
        if (call && call->released)
            return false;
        if (call)
            m_boxesInProgress.insert(call);
    }
    bool yes = false;
    if (closing()) {
        if (!question)
            writeToConsole(text);
    } else if (question) {
        QMessageBox box(QMessageBox::Question, QString::fromStdString(caption), QString::fromStdString(text),
                        QMessageBox::Yes | QMessageBox::No, dialogParent());
        box.setDefaultButton(QMessageBox::No);
        // A Yes counts only if the closing has not started while the question was open.
        yes = execBox(box, call) == QMessageBox::Yes && !closing();
    } else {
        QMessageBox box(qtIcon(icon), QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok,
                        dialogParent());
        execBox(box);
    }
    if (call) {
        std::lock_guard<std::mutex> guard(m_callsLock);
        m_boxesInProgress.erase(call);
    }
    return yes;
}

// Returns true only when the call ran to its end, was not released and was answered Yes. A
// question released by the closing while it is open returns false, even though its call later
// completes.
bool QtUiBridge::boxAndWait(const std::string& text, const std::string& caption, platform::MessageIcon icon,
                            bool question)
{
    if (closing()) {
        if (!question)
            writeToConsole(text);
        return false;
    }
    if (isUiThread())
        return showBox(nullptr, text, caption, icon, question);
    auto call = std::make_shared<Call>();
    call->box = true;
    // The run lambda stores a raw pointer because capturing the shared_ptr inside the call's own
    // run would keep the call alive through itself.
    Call* const raw = call.get(); // kept alive by the queue, then by the serving loop
    call->run = [this, raw, text, caption, icon, question] {
        const bool yes = showBox(raw, text, caption, icon, question);
        std::lock_guard<std::mutex> guard(m_callsLock);
        raw->yes = yes;
    };
    callAndWait(call);
    std::lock_guard<std::mutex> guard(m_callsLock);
    if (call->released && !call->started && !question)
        writeToConsole(text); // never shown: the console has it
    return call->done && !call->released && call->yes;
}

void QtUiBridge::messageBox(const std::string& text, const std::string& caption, platform::MessageIcon icon)
{
    boxAndWait(text, caption, icon, false);
}

bool QtUiBridge::askYesNo(const std::string& text, const std::string& caption)
{
    return boxAndWait(text, caption, platform::MessageIcon::None, true);
}

bool QtUiBridge::openUrl(const std::string& url)
{
    bool opened = false;
    // opened is written on the UI thread and read only after runAndWait returns.
    runAndWait([&] { opened = QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); });
    return opened;
}
