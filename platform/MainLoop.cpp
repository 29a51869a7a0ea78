/*
 * Runs posted functions and timer ticks on whichever thread currently acts as the UI thread: run()
 * or runUntil() claims that role through UiThreadScope, and each runOnce() takes one item under
 * m_lock and runs it outside the lock. Timers sit in m_timers keyed by their next deadline,
 * earliest first, and every Timer forwards start and stop to the loop that owns that schedule.
 * runAndWait, messageBox and askYesNo queue a wrapper and block the calling thread until it has
 * run, its caller is released, or the loop quits. The destructor quits the loop and waits until
 * every blocked caller has left before the lock goes away.
 */
#include "platform/MainLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform {

class MainLoop::Timer final : public UiTimer {
public:
    Timer(MainLoop& loop, std::function<void()> onTick) : m_loop(loop), m_onTick(std::move(onTick)) {}
    // When called off the loop thread, this waits for a tick that is in progress, so once it
    // returns no tick of this timer is running.
    ~Timer() override { m_loop.disarmTimer(this, /*waitForTick=*/true); }

    void start(uint32_t intervalMs, bool singleShot) override { m_loop.armTimer(this, intervalMs, singleShot); }
    void stop() override { m_loop.disarmTimer(this, /*waitForTick=*/false); }
    bool isActive() const override
    {
        std::lock_guard<std::mutex> guard(m_loop.m_lock);
        return m_active;
    }

    MainLoop& m_loop;
    const std::function<void()> m_onTick;
    // Guarded by the loop's lock.
    Clock::duration m_interval{};
    bool m_singleShot = true;
    bool m_active = false;
};

// One runAndWait call. The caller's function is only referenced: it lives on
// the caller's stack, so the call must never start once the caller has left.
// A box or question owns its function instead, so that its caller can be
// released while it runs.
struct MainLoop::PendingCall {
    // Points either at the caller's function or at `owned` in this same object.
    const std::function<void()>* fn = nullptr;
    std::function<void()> owned;
    // A box is listed in m_boxesInProgress while it runs, so releaseBoxCallers can let its caller
    // go.
    bool box = false;
    bool started = false;
    bool done = false;
    // Set by the caller when it stops waiting before the call is done; a wrapper still in the
    // queue then returns without touching `fn`.
    bool cancelled = false;
    bool released = false;
};

// Makes the calling thread the UI thread until the scope ends.
class MainLoop::UiThreadScope {
public:
    explicit UiThreadScope(MainLoop& loop) : m_loop(loop)
    {
        std::lock_guard<std::mutex> guard(m_loop.m_lock);
        m_previous = m_loop.m_uiThread;
        m_loop.m_uiThread = std::this_thread::get_id();
    }
    ~UiThreadScope()
    {
        std::lock_guard<std::mutex> guard(m_loop.m_lock);
        m_loop.m_uiThread = m_previous;
    }
    UiThreadScope(const UiThreadScope&) = delete;
    UiThreadScope& operator=(const UiThreadScope&) = delete;

private:
    MainLoop& m_loop;
    std::thread::id m_previous;
};

// A time scale of zero or less falls back to 1.0. The constructing thread counts as the UI thread
// until a scope claims that role.
MainLoop::MainLoop(double timeScale)
    : m_timeScale(timeScale > 0 ? timeScale : 1.0), m_uiThread(std::this_thread::get_id())
{
}

MainLoop::~MainLoop()
{
    if (UiBridge::current() == this)
        UiBridge::install(nullptr);
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_destroyed = true;
        m_quit = true;
        // Queued calls are dropped unrun; callers whose call has not started are released by
        // m_quit.
        dropped.swap(m_queue);
        m_cond.notify_all();
        // Released callers still touch the lock on their way out.
        m_cond.wait(guard, [this] { return m_waitingCallers == 0; });
    }
    // `dropped` is destroyed outside the lock: what the calls captured may post.
}

void MainLoop::run()
{
    UiThreadScope scope(*this);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_quit)
                return;
        }
        // With no time limit, this sleeps until there is work, a timer is due, or wake() or quit()
        // is called.
        runOnce(Clock::time_point::max());
    }
}

bool MainLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline)
{
    return runUntil(pred, deadline, /*recheck=*/true);
}

bool MainLoop::runUntilWoken(const std::function<bool()>& pred, std::chrono::milliseconds deadline)
{
    return runUntil(pred, deadline, /*recheck=*/false);
}

// Returns the predicate's last value. With recheck, each sleep is capped at 2 ms: for a 100 ms
// deadline the predicate is looked at roughly every 2 ms. Without recheck, only posted work, a
// timer, wake() or the end time make it look again.
bool MainLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline, bool recheck)
{
    // The condition of a test may change on another thread without posting
    // anything here, so it is looked at again every few milliseconds.
    constexpr auto RECHECK_PERIOD = std::chrono::milliseconds(2);
    const auto end = Clock::now() + deadline;
    UiThreadScope scope(*this);
    while (!pred()) {
        const auto now = Clock::now();
        if (now >= end)
            return pred();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_quit)
                return pred();
        }
        runOnce(recheck ? std::min(end, now + RECHECK_PERIOD) : end);
    }
    return true;
}

void MainLoop::wake()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_woken = true;
    m_cond.notify_all();
}

void MainLoop::quit()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_quit = true;
    m_cond.notify_all();
}

// Returns true after running one queued function or one timer tick. It returns false on quit, on a
// pending wake (which it consumes), or when `until` passes with nothing to do. Queued functions go
// before due timers.
bool MainLoop::runOnce(Clock::time_point until)
{
    std::function<void()> work;
    Timer* ticking = nullptr;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            if (m_quit)
                return false;
            if (m_woken) {
                m_woken = false;
                return false;
            }
            if (!m_queue.empty()) {
                work = std::move(m_queue.front());
                m_queue.pop_front();
                break;
            }
            const auto now = Clock::now();
            // A periodic timer's next deadline is never earlier than now, so a late loop does not
            // fire catch-up ticks: with a 10 ms interval due at 100 but handled at 135, the next
            // tick is due at 135, not 110.
            if (!m_timers.empty() && m_timers.begin()->first <= now) {
                auto due = m_timers.begin();
                ticking = due->second;
                const auto deadline = due->first;
                m_timers.erase(due);
                if (ticking->m_singleShot)
                    ticking->m_active = false; // stops before its tick, so the tick may restart it
                else
                    m_timers.emplace(std::max(deadline + ticking->m_interval, now), ticking);
                // A copy: the tick may destroy its own timer.
                work = ticking->m_onTick;
                // Lets disarmTimer on another thread wait until this tick has finished.
                m_ticking = ticking;
                break;
            }
            if (now >= until)
                return false;
            auto wakeAt = until;
            if (!m_timers.empty() && m_timers.begin()->first < wakeAt)
                wakeAt = m_timers.begin()->first;
            if (wakeAt == Clock::time_point::max())
                m_cond.wait(guard);
            else
                m_cond.wait_until(guard, wakeAt);
        }
    }
    if (work)
        work();
    // Ends the tick in progress and wakes a destructor blocked in disarmTimer.
    if (ticking) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ticking = nullptr;
        m_cond.notify_all();
    }
    return true;
}

// Lets the UI thread run calls that other threads wait on without handling timers; it does nothing
// on any other thread.
void MainLoop::serveWaitingCalls()
{
    if (!isUiThread())
        return;
    // Only what is queued now: a call that queues another does not keep the
    // waiting thread here for ever.
    size_t pending;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        pending = m_queue.size();
    }
    while (pending-- > 0) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_quit || m_queue.empty())
                return;
            work = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (work)
            work();
    }
}

bool MainLoop::isUiThread() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return std::this_thread::get_id() == m_uiThread;
}

// Anything posted after quit is discarded.
void MainLoop::post(std::function<void()> fn)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_quit)
        return;
    m_queue.push_back(std::move(fn));
    m_cond.notify_all();
}

void MainLoop::runAndWait(const std::function<void()>& fn)
{
    auto call = std::make_shared<PendingCall>();
    call->fn = &fn;
    callAndWait(call);
}

// Returns whether the function ran to completion. On the UI thread the call runs directly, because
// queueing it there would wait for ever on the thread that must run it.
bool MainLoop::callAndWait(const std::shared_ptr<PendingCall>& call)
{
    if (isUiThread()) {
        (*call->fn)();
        return true;
    }
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_quit)
        return false;
    m_queue.push_back([this, call] {
        {
            std::lock_guard<std::mutex> inner(m_lock);
            if (call->cancelled)
                return;
            call->started = true;
            if (call->box)
                m_boxesInProgress.push_back(call.get());
        }
        (*call->fn)();
        std::lock_guard<std::mutex> inner(m_lock);
        call->done = true;
        std::erase(m_boxesInProgress, call.get());
        m_cond.notify_all();
    });
    ++m_waitingCallers;
    m_cond.notify_all();
    // A caller is let go once its call is done, once releaseBoxCallers releases it, or once the
    // loop quits before the call has started.
    m_cond.wait(guard, [&] { return call->done || call->released || (m_quit && !call->started); });
    call->cancelled = !call->done;
    // The destructor sleeps until this count reaches zero.
    if (--m_waitingCallers == 0 && m_destroyed)
        m_cond.notify_all();
    return call->done;
}

// Only the UI thread may do this. Each box running now has its caller return false while the box
// stays open.
void MainLoop::releaseBoxCallers()
{
    if (!isUiThread())
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    for (PendingCall* call : m_boxesInProgress)
        call->released = true;
    m_cond.notify_all();
}

std::unique_ptr<UiTimer> MainLoop::createTimer(std::function<void()> onTick)
{
    return std::make_unique<Timer>(*this, std::move(onTick));
}

void MainLoop::armTimer(Timer* timer, uint32_t intervalMs, bool singleShot)
{
    // The interval in microseconds times the scale: 500 ms at a scale of 0.01 becomes 5000 µs,
    // that is 5 ms.
    const auto scaled = std::chrono::microseconds(std::llround(intervalMs * 1000.0 * m_timeScale));
    std::lock_guard<std::mutex> guard(m_lock);
    // Arming again replaces the timer's earlier deadline rather than adding a second one.
    std::erase_if(m_timers, [timer](const auto& entry) { return entry.second == timer; });
    timer->m_interval = std::chrono::duration_cast<Clock::duration>(scaled);
    timer->m_singleShot = singleShot;
    timer->m_active = true;
    m_timers.emplace(Clock::now() + timer->m_interval, timer);
    m_cond.notify_all();
}

void MainLoop::disarmTimer(Timer* timer, bool waitForTick)
{
    std::unique_lock<std::mutex> guard(m_lock);
    std::erase_if(m_timers, [timer](const auto& entry) { return entry.second == timer; });
    timer->m_active = false;
    // On the loop thread the tick in progress is the caller itself.
    if (waitForTick && std::this_thread::get_id() != m_uiThread)
        m_cond.wait(guard, [&] { return m_ticking != timer; });
}

void MainLoop::setAskHandler(std::function<bool(const std::string& text)> handler)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_askHandler = std::move(handler);
}

void MainLoop::setMessageHandler(std::function<void(const std::string& text, const std::string& caption)> handler)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_messageHandler = std::move(handler);
}

std::function<void(const std::string&, const std::string&)> MainLoop::messageHandler() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messageHandler;
}

// With no handler, the text goes to stderr and nothing waits; the icon is not used in either case.
void MainLoop::messageBox(const std::string& text, const std::string& caption, MessageIcon)
{
    std::function<void(const std::string&, const std::string&)> handler;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        handler = m_messageHandler;
    }
    if (!handler) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        return;
    }
    auto call = std::make_shared<PendingCall>();
    call->owned = [handler, text, caption] { handler(text, caption); };
    call->fn = &call->owned;
    call->box = true;
    callAndWait(call);
}

// With no handler installed, the answer is always No.
bool MainLoop::askYesNo(const std::string& text, const std::string&)
{
    std::function<bool(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        handler = m_askHandler;
    }
    if (!handler)
        return false;
    // Shared with the call, so the handler can still write its answer after a released caller has
    // returned.
    auto answer = std::make_shared<bool>(false);
    auto call = std::make_shared<PendingCall>();
    call->owned = [handler, text, answer] { *answer = handler(text); };
    call->fn = &call->owned;
    call->box = true;
    // Read only when the handler ended: a released caller takes No.
    return callAndWait(call) && *answer;
}

} // namespace platform
