/*
 * Implements the bridge with a message-only window of the constructing thread, which takes three
 * kinds of work: calls another thread blocks on (m_calls, SERVE_CALLS), posted calls nobody waits
 * for (m_posted, RUN_POSTED), and WM_TIMER ticks looked up by id in m_timers. Boxes open through
 * modalBox, where a thread CBT hook learns each box's window so that setClosing and
 * releaseBoxCallers can end it. A thread waiting for a box wakes on m_callsChanged either when the
 * box is done or when it is released. A released caller goes on without the box's answer.
 */
#include "platform/win32/Win32UiBridge.h"

#include "platform/win32/Win32.h"

#include <shellapi.h>

namespace platform::win32 {

namespace {

constexpr UINT SERVE_CALLS = WM_APP + 1;
constexpr UINT RUN_POSTED = WM_APP + 2;
constexpr wchar_t WINDOW_CLASS[] = L"RS485UiBridge";

LRESULT CALLBACK bridgeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The user data is set only after CreateWindowExW returns and is zeroed in the destructor.
    // Messages outside that span, and all other messages, go to DefWindowProcW.
    auto* bridge = reinterpret_cast<Win32UiBridge*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (bridge && (message == SERVE_CALLS || message == RUN_POSTED || message == WM_TIMER)) {
        bridge->onMessage(message, wParam);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// None gives 0, a box without an icon.
UINT iconFlags(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::Information: return MB_ICONINFORMATION;
    case MessageIcon::Warning: return MB_ICONWARNING;
    case MessageIcon::Error: return MB_ICONERROR;
    case MessageIcon::None: break;
    }
    return 0;
}

// MessageBoxW gives its window to nobody: a hook of this thread catches the
// first dialog created while the box opens. One box opens at a time on a
// thread, and the hook goes as soon as the box's window exists, so boxes
// opened from inside this one get their own.
struct OpeningBox {
    HHOOK hook = nullptr;
    HWND box = nullptr;
    // Runs once, from inside the hook, with the box's window. modalBox's version removes the hook
    // and clears t_opening there.
    std::function<void(HWND)> opened;
};
// The box now opening on this thread. A nested modalBox saves the outer value and restores it when
// it returns.
thread_local OpeningBox* t_opening = nullptr;

LRESULT CALLBACK boxHookProc(int code, WPARAM wParam, LPARAM lParam)
{
    // Null once the box has been found. Nothing more is looked at then.
    OpeningBox* opening = t_opening;
    if (!opening)
        return 0;
    // Copied first because opened() unhooks and clears opening->hook, yet CallNextHookEx below
    // still passes this handle.
    const HHOOK hook = opening->hook;
    if (code == HCBT_CREATEWND && !opening->box) {
        wchar_t name[16] = {};
        GetClassNameW(reinterpret_cast<HWND>(wParam), name, 16);
        // "#32770" is the system dialog class that MessageBoxW's window uses. The first such
        // window created while no box is recorded is taken as the box.
        if (std::wstring(name) == L"#32770") {
            opening->box = reinterpret_cast<HWND>(wParam);
            opening->opened(opening->box);
        }
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

} // namespace

// ---------------------------------------------------------------------------
// Timers: SetTimer on the bridge's window. Starts and stops from other
// threads are posted to the UI thread in call order.

struct Win32UiBridge::TimerState {
    // Shared between the Timer and the bridge's map. A WM_TIMER that arrives after the Timer
    // object is destroyed therefore finds alive false and runs no tick.
    std::mutex lock;
    // Set false only by the destructor, and never set true again.
    bool alive = true;
    bool active = false;
    bool singleShot = false;
    std::function<void()> onTick;
};

class Win32UiBridge::Timer final : public UiTimer {
public:
    Timer(Win32UiBridge& bridge, uintptr_t id, std::shared_ptr<TimerState> state)
        : m_bridge(bridge), m_id(id), m_state(std::move(state))
    {
    }

    // The state is marked dead under its lock first, so a tick already queued does nothing. The
    // lambda captures only the bridge and the id, because it may run after this Timer is gone.
    ~Timer() override
    {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->alive = false;
            m_state->active = false;
        }
        Win32UiBridge& bridge = m_bridge;
        const uintptr_t id = m_id;
        onUiThread([&bridge, id] {
            KillTimer(static_cast<HWND>(bridge.m_window), id);
            std::lock_guard<std::mutex> guard(bridge.m_timersLock);
            bridge.m_timers.erase(id);
        });
    }

    // The flags change at once, so isActive reflects the call immediately. SetTimer runs on the UI
    // thread in order with the other posted starts and stops; with an id the window already has,
    // it replaces that timer's interval.
    void start(uint32_t intervalMs, bool singleShot) override
    {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->singleShot = singleShot;
            m_state->active = true;
        }
        // USER_TIMER_MINIMUM applies below 10 ms anyway.
        const UINT interval = intervalMs == 0 ? 1 : intervalMs;
        HWND window = static_cast<HWND>(m_bridge.m_window);
        const uintptr_t id = m_id;
        onUiThread([window, id, interval] { SetTimer(window, id, interval, nullptr); });
    }

    void stop() override
    {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->active = false;
        }
        HWND window = static_cast<HWND>(m_bridge.m_window);
        const uintptr_t id = m_id;
        onUiThread([window, id] { KillTimer(window, id); });
    }

    bool isActive() const override
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        return m_state->active;
    }

private:
    // On the UI thread the work runs now. Elsewhere it is queued through post, which keeps one
    // thread's timer operations in call order.
    void onUiThread(std::function<void()> fn)
    {
        if (m_bridge.isUiThread())
            fn();
        else
            m_bridge.post(std::move(fn));
    }

    Win32UiBridge& m_bridge;
    const uintptr_t m_id;
    std::shared_ptr<TimerState> m_state;
};

// ---------------------------------------------------------------------------

Win32UiBridge::Win32UiBridge(Unshown unshown) : m_threadId(GetCurrentThreadId()), m_unshown(std::move(unshown))
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = bridgeProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&windowClass); // fails harmlessly when a bridge registered it before
    HWND window = CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                                  nullptr);
    // Stored after creation, so bridgeProc sees no bridge for the messages sent during
    // CreateWindowExW.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_window = window;
}

Win32UiBridge::~Win32UiBridge()
{
    // Keeps UiBridge::current() from pointing at this bridge once it is destroyed.
    if (UiBridge::current() == this)
        UiBridge::install(nullptr);
    // Cleared before DestroyWindow, so messages sent during destruction reach DefWindowProcW and
    // not this object.
    SetWindowLongPtrW(static_cast<HWND>(m_window), GWLP_USERDATA, 0);
    DestroyWindow(static_cast<HWND>(m_window));
}

Win32UiBridge* Win32UiBridge::installed()
{
    return dynamic_cast<Win32UiBridge*>(UiBridge::current());
}

bool Win32UiBridge::isUiThread() const
{
    return GetCurrentThreadId() == m_threadId;
}

void Win32UiBridge::onMessage(unsigned message, uintptr_t wParam)
{
    if (message == SERVE_CALLS)
        serveWaitingCalls();
    else if (message == RUN_POSTED)
        runPosted();
    else if (message == WM_TIMER)
        onTimer(wParam);
}

// On the UI thread the function runs directly, since waiting for its own message loop would never
// end. Other threads queue a Call and block.
void Win32UiBridge::runAndWait(const std::function<void()>& fn)
{
    if (isUiThread()) {
        fn();
        return;
    }
    auto call = std::make_shared<Call>();
    call->run = [&fn] { fn(); }; // the caller waits until it has run
    callAndWait(call);
}

// The flags the wait predicate reads are set by serveWaitingCalls and releaseCallers under
// m_callsLock. The predicate checks them under the same lock, so a notify cannot be missed.
void Win32UiBridge::callAndWait(const std::shared_ptr<Call>& call)
{
    {
        std::lock_guard<std::mutex> guard(m_callsLock);
        m_calls.push_back(call);
    }
    PostMessageW(static_cast<HWND>(m_window), SERVE_CALLS, 0, 0);
    // Without limit: the UI thread never waits without limit for this thread
    // (its waits for other threads serve these calls between slices,
    // waitServingUi), and every modal loop it runs dispatches to the bridge's
    // window; the closing releases the callers of boxes.
    std::unique_lock<std::mutex> guard(m_callsLock);
    m_callsChanged.wait(guard, [&] { return call->done || call->released; });
}

// Does nothing off the UI thread. The lock is held only around the queue and the flags, so
// call->run may post, wait, or open a modal box whose loop enters this function again. started,
// set before run, lets boxAndWait tell a call that never ran.
void Win32UiBridge::serveWaitingCalls()
{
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
            call->started = true;
        }
        call->run();
        {
            std::lock_guard<std::mutex> guard(m_callsLock);
            call->done = true;
        }
        // notify_all, because several threads can wait on this one condition variable, each for
        // its own call.
        m_callsChanged.notify_all();
    }
}

// Each post sends a RUN_POSTED message, but one runPosted drains the whole queue, so the later
// messages find it empty.
void Win32UiBridge::post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> guard(m_callsLock);
        m_posted.push_back(std::move(fn));
    }
    PostMessageW(static_cast<HWND>(m_window), RUN_POSTED, 0, 0);
}

void Win32UiBridge::runPosted()
{
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> guard(m_callsLock);
            if (m_posted.empty())
                return;
            fn = std::move(m_posted.front());
            m_posted.pop_front();
        }
        fn();
    }
}

// Ids grow by one per timer from 1, so an erased id is not handed out again. The map and the Timer
// share the state.
std::unique_ptr<UiTimer> Win32UiBridge::createTimer(std::function<void()> onTick)
{
    auto state = std::make_shared<TimerState>();
    state->onTick = std::move(onTick);
    std::lock_guard<std::mutex> guard(m_timersLock);
    const uintptr_t id = m_nextTimerId++;
    m_timers[id] = state;
    return std::make_unique<Timer>(*this, id, state);
}

// The state is taken from the map under m_timersLock, then checked under its own lock. A
// single-shot timer is killed and marked inactive before the tick, so the tick can start it again.
void Win32UiBridge::onTimer(uintptr_t id)
{
    std::shared_ptr<TimerState> state;
    {
        std::lock_guard<std::mutex> guard(m_timersLock);
        const auto found = m_timers.find(id);
        if (found == m_timers.end())
            return;
        state = found->second;
    }
    std::function<void()> tick;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->alive || !state->active)
            return;
        if (state->singleShot) {
            KillTimer(static_cast<HWND>(m_window), id);
            state->active = false;
        }
        tick = state->onTick;
    }
    // Unlocked: the tick may stop, restart or delete its timer.
    if (tick)
        tick();
}

// ---------------------------------------------------------------------------
// Boxes

int Win32UiBridge::modalBox(const std::string& text, const std::string& caption, unsigned flags, void** openBox)
{
    // While closing, no box opens: a yes/no box answers No and any other type answers OK.
    if (closing())
        return (flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
    HWND owner = static_cast<HWND>(m_owner);
    // A hidden owner is dropped, so the box is not tied to a window that is not on screen.
    if (owner && !IsWindowVisible(owner))
        owner = nullptr;
    OpeningBox opening;
    // Records the box in m_openBoxes for setClosing and hands its window out through openBox. It
    // removes the hook at once, so a box opened from a call served inside this box's loop is
    // caught by its own hook.
    opening.opened = [this, openBox, &opening](HWND box) {
        m_openBoxes.insert(box);
        if (openBox)
            *openBox = box;
        UnhookWindowsHookEx(opening.hook);
        opening.hook = nullptr;
        t_opening = nullptr;
    };
    OpeningBox* const outer = t_opening;
    t_opening = &opening;
    opening.hook = SetWindowsHookExW(WH_CBT, boxHookProc, nullptr, GetCurrentThreadId());
    const int result = MessageBoxW(owner, widen(text).c_str(), widen(caption).c_str(), flags | MB_SETFOREGROUND);
    // Still set when no dialog window appeared, for example when MessageBoxW failed.
    if (opening.hook)
        UnhookWindowsHookEx(opening.hook);
    t_opening = outer;
    if (openBox)
        *openBox = nullptr;
    // Does nothing when no box was found.
    m_openBoxes.erase(opening.box);
    return result;
}

void Win32UiBridge::closeBox(void* box, int result)
{
    if (box)
        EndDialog(static_cast<HWND>(box), result);
}

// Marks box callers released so that their callAndWait returns. With queuedToo, box calls still
// queued are released too; when served, showBox then returns false at once. The windows of open
// questions not yet released are collected only on the UI thread, the only thread that may read
// question, so the caller can close them.
std::set<void*> Win32UiBridge::releaseCallers(bool queuedToo)
{
    std::set<void*> questions;
    {
        std::lock_guard<std::mutex> guard(m_callsLock);
        if (queuedToo)
            for (const auto& call : m_calls)
                if (call->box)
                    call->released = true;
        for (Call* call : m_boxesInProgress) {
            if (!call->released && call->question && isUiThread())
                questions.insert(call->question);
            call->released = true;
        }
    }
    m_callsChanged.notify_all();
    return questions;
}

void Win32UiBridge::releaseBoxCallers()
{
    if (!isUiThread())
        return;
    // The caller of a question has taken No: the question would decide nothing.
    for (void* question : releaseCallers(false))
        closeBox(question, IDNO);
}

// The flag is stored first so that showBox and modalBox see it. The loop works on a copy because
// modalBox erases its box from m_openBoxes when MessageBoxW returns.
void Win32UiBridge::setClosing(bool closing)
{
    m_closing.store(closing);
    if (!closing)
        return;
    releaseCallers(true);
    if (!isUiThread())
        return;
    const std::set<void*> open = m_openBoxes;
    for (void* box : open)
        closeBox(box, IDNO);
}

// A call released before it is served shows nothing. While its box is open, the call stays in
// m_boxesInProgress so that releaseCallers can reach it.
bool Win32UiBridge::showBox(Call* call, const std::string& text, const std::string& caption, MessageIcon icon,
                            bool question)
{
    {
        std::lock_guard<std::mutex> guard(m_callsLock);
        if (call && call->released)
            return false;
        if (call)
            m_boxesInProgress.insert(call);
    }
    bool yes = false;
    if (closing()) {
        if (!question)
            unshown(text);
    } else if (question) {
        // MB_DEFBUTTON2 makes No the default. Passing &call->question lets releaseBoxCallers close
        // this question while it is open.
        yes = modalBox(text, caption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, call ? &call->question : nullptr) ==
                  IDYES &&
              !closing();
    } else {
        modalBox(text, caption, MB_OK | iconFlags(icon));
    }
    if (call) {
        std::lock_guard<std::mutex> guard(m_callsLock);
        m_boxesInProgress.erase(call);
    }
    return yes;
}

// Yes counts only when the call is done, was not released and answered yes. A question released
// while open returns false even if Yes is clicked later.
bool Win32UiBridge::boxAndWait(const std::string& text, const std::string& caption, MessageIcon icon, bool question)
{
    if (closing()) {
        if (!question)
            unshown(text);
        return false;
    }
    if (isUiThread())
        return showBox(nullptr, text, caption, icon, question);
    auto call = std::make_shared<Call>();
    call->box = true;
    Call* const raw = call.get(); // kept alive by the queue, then by the serving loop
    call->run = [this, raw, text, caption, icon, question] {
        const bool yes = showBox(raw, text, caption, icon, question);
        std::lock_guard<std::mutex> guard(m_callsLock);
        raw->yes = yes;
    };
    callAndWait(call);
    std::lock_guard<std::mutex> guard(m_callsLock);
    // A message released before it started was never on screen, so its text goes to the unshown
    // sink. A started one was or still is shown.
    if (call->released && !call->started && !question)
        unshown(text); // never shown: the console has it
    return call->done && !call->released && call->yes;
}

void Win32UiBridge::messageBox(const std::string& text, const std::string& caption, MessageIcon icon)
{
    boxAndWait(text, caption, icon, false);
}

bool Win32UiBridge::askYesNo(const std::string& text, const std::string& caption)
{
    return boxAndWait(text, caption, MessageIcon::None, true);
}

// ShellExecuteW reports success with a value above 32. The call runs on the UI thread through
// runAndWait.
bool Win32UiBridge::openUrl(const std::string& url)
{
    bool opened = false;
    runAndWait([&] {
        opened = reinterpret_cast<INT_PTR>(
                     ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
    });
    return opened;
}

} // namespace platform::win32
