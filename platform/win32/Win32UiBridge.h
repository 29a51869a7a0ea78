#pragma once
// The Win32 side of UiBridge: the thread that created the bridge is the UI
// thread, and a message-only window of that thread receives what other
// threads hand to it (calls they wait for, posted calls, timer starts and
// stops). Every modal loop of the thread (a message box, the file-open
// dialog) dispatches to that window too, so those calls are served while a
// box is open, as in the thread's own loop.
#include "platform/UiBridge.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace platform::win32 {

class Win32UiBridge final : public UiBridge {
public:
    // Where a message goes that no box shows because the window closes (the
    // program's console; the platform cannot reach the diagnostics).
    using Unshown = std::function<void(const std::string& text)>;

    // Create on the UI thread, before any window that shows boxes.
    explicit Win32UiBridge(Unshown unshown = nullptr);
    ~Win32UiBridge() override;
    Win32UiBridge(const Win32UiBridge&) = delete;
    Win32UiBridge& operator=(const Win32UiBridge&) = delete;

    bool isUiThread() const override;
    void runAndWait(const std::function<void()>& fn) override;
    void post(std::function<void()> fn) override;
    std::unique_ptr<UiTimer> createTimer(std::function<void()> onTick) override;
    void messageBox(const std::string& text, const std::string& caption, MessageIcon icon) override;
    bool askYesNo(const std::string& text, const std::string& caption) override;
    bool openUrl(const std::string& url) override;
    void serveWaitingCalls() override;
    // The released boxes stay open; a released question closes (No).
    void releaseBoxCallers() override;

    // While the main window closes no box is shown: messages go to the
    // console only and questions are answered No; the threads waiting for a
    // box go on and the open boxes close. UI thread.
    void setClosing(bool closing);
    bool closing() const { return m_closing.load(); }

    // The window that owns the boxes (disabled while one is open); null for
    // none. UI thread.
    void setOwnerWindow(void* window) { m_owner = window; }

    // A box of the UI thread that the closing closes too: MessageBoxW's
    // flags and result. While it is open *openBox holds its window, so that
    // its shower can close it (closeBox); a box already closing is not shown.
    int modalBox(const std::string& text, const std::string& caption, unsigned flags, void** openBox = nullptr);
    // Ends a box shown by modalBox with that result.
    static void closeBox(void* box, int result);

    // The installed bridge when it is a Win32UiBridge, else null.
    static Win32UiBridge* installed();

    // For the window procedure of the message-only window.
    void onMessage(unsigned message, uintptr_t wParam);

private:
    struct Call {
        std::function<void()> run;
        bool box = false;
        bool started = false;
        bool done = false;
        bool released = false;
        bool yes = false;
        void* question = nullptr; // an open question's window; UI thread only
    };
    struct TimerState;
    class Timer;

    void callAndWait(const std::shared_ptr<Call>& call);
    bool boxAndWait(const std::string& text, const std::string& caption, MessageIcon icon, bool question);
    bool showBox(Call* call, const std::string& text, const std::string& caption, MessageIcon icon, bool question);
    std::set<void*> releaseCallers(bool queuedToo);
    void runPosted();
    void onTimer(uintptr_t id);

    void unshown(const std::string& text) const
    {
        if (m_unshown)
            m_unshown(text);
    }

    const unsigned long m_threadId;
    const Unshown m_unshown;
    void* m_window = nullptr; // the message-only window
    void* m_owner = nullptr;

    std::mutex m_callsLock;
    std::condition_variable m_callsChanged;
    std::deque<std::shared_ptr<Call>> m_calls;
    std::set<Call*> m_boxesInProgress;          // guarded by m_callsLock
    std::deque<std::function<void()>> m_posted; // guarded by m_callsLock
    std::set<void*> m_openBoxes;                // UI thread only
    std::atomic<bool> m_closing{false};

    std::mutex m_timersLock;
    std::map<uintptr_t, std::shared_ptr<TimerState>> m_timers; // guarded by m_timersLock
    uintptr_t m_nextTimerId = 1;                               // guarded by m_timersLock
};

} // namespace platform::win32
