// The engine's events: the display thread that relays them to the UI thread,
// their display, and the end of a run as the window sees it.
#include "window/Mainform.h"

#include "diagnostics/Globalfunctions.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// KWOCThreadFWDisplay

KWOCThreadFWDisplay::KWOCThreadFWDisplay(window::Mainform& form, bool createPaused, bool* pisError) : m_form(form)
{
    setPriority(Priority::AboveNormal);
    if (pisError == nullptr) {
        reportError("pisError == NULL\tKWOCThreadFWDisplay::KWOCThreadFWDisplay");
        return;
    }
    *pisError = false;
    m_record.m_code = EVENT_CHECK_DONE;
    m_record.m_value = 0;
    m_record.m_text.clear();
    m_record.m_pHevStartDisplay = std::make_unique<platform::Event>(false, false);
    m_record.m_pHevDisplayFinished = std::make_unique<platform::Event>(false, false);
    if (!createPaused)
        resume();
}

KWOCThreadFWDisplay::~KWOCThreadFWDisplay()
{
    // execute() uses this object: end it before the members go.
    terminate();
    if (m_record.m_pHevStartDisplay)
        m_record.m_pHevStartDisplay->set();
    resume();
    // Without limit ("woken"): terminate, resume and the start event release
    // it, and no relayed event is on the UI thread's stack by now, so the
    // thread waits for nothing of ours.
    wait(platform::INFINITE);
}

void KWOCThreadFWDisplay::execute()
{
    if (!m_record.m_pHevStartDisplay || !m_record.m_pHevDisplayFinished)
        return;
    while (!terminated()) {
        // Without limit ("woken"): an event to show or the closing sets it.
        reportWaitResult(platform::waitFor(*m_record.m_pHevStartDisplay, platform::INFINITE),
                         "Event start display FWUpgrader");
        synchronize([this] { showEvent(); });
        if (!m_record.m_pHevDisplayFinished->set())
            reportError("SetEvent m_pHevDisplayFinished failed.\tKWOCThreadFWDisplay::Execute");
    }
}

void KWOCThreadFWDisplay::showEvent()
{
    // On its way out (window closing) the thread shows nothing again.
    if (m_form.isClosing())
        return;
    int code = 0;
    int value = 0;
    std::string text;
    {
        std::lock_guard<std::mutex> guard(m_recordLock);
        code = m_record.m_code;
        value = m_record.m_value;
        text = m_record.m_text;
    }
    // A box of the event runs a nested event loop: a closing that comes in
    // there must not wait for this thread, which waits for this call.
    ++m_form.m_showingRelayedEvent;
    m_form.showUpgraderEvent(code, value, text);
    --m_form.m_showingRelayedEvent;
}

namespace window {

// ---------------------------------------------------------------------------
// Engine events

void Mainform::fwUpgraderEvent(int code, int value, const std::string& text, bool direct)
{
    if (m_closing)
        return;
    if (direct) {
        // Shown from its own copy: a relayed event waiting in the record stays intact.
        showUpgraderEvent(code, value, text);
        return;
    }
    std::lock_guard<std::mutex> relay(m_relayLock);
    if (m_closing || !m_display)
        return;
    {
        std::lock_guard<std::mutex> guard(m_display->m_recordLock);
        m_display->m_record.m_code = code;
        m_display->m_record.m_value = value;
        m_display->m_record.m_text = text;
    }
    if (!m_display->m_record.m_pHevStartDisplay->set())
        reportError("SetEvent m_pHevStartDisplay failed.\tTFormMain::fwUpgraderEvent");
    // Without limit: the UI thread shows the event, and every wait of the
    // UI thread for an engine thread serves the display meanwhile; the
    // closing releases this wait.
    reportWaitResult(platform::waitFor(*m_display->m_record.m_pHevDisplayFinished, platform::INFINITE),
                     "Event start display FWUpgrader");
}

void Mainform::showUpgraderEvent(int code, int value, const std::string& text)
{
    if (m_closing)
        return;
    switch (code) {
    case EVENT_MESSAGE: m_view.appendLine(text); break;
    case EVENT_PROGRESS: setProgress(value); break;
    case EVENT_FINISHED:
        runEnded();
        m_view.appendLine("Upgrade finished successfully.");
        setControlsEnabled(true);
        setProgress(0);
        break;
    case EVENT_FAILED:
        runEnded();
        m_view.appendLine("Upgrade failed.");
        reportError("Upgrade failed.\tTFormMain::fwUpgraderEvent");
        m_view.setMarked(Control::MemoFUState, true);
        setControlsEnabled(true);
        setProgress(0);
        break;
    case EVENT_DEVICE_TYPE: m_view.setText(Control::LTypeVal, text); break;
    case EVENT_DEVICE_VERSION: m_view.setText(Control::LOldVersionVal, text); break;
    case EVENT_CHECK_DONE:
    default:
        runEnded();
        setControlsEnabled(true);
        setProgress(0);
        break;
    }
    // Only now, after the "Upgrade failed." box: the firmware-state timer
    // ticks inside that box, and it must not close the connection while the
    // engine's thread still waits for this event.
    m_lastEventCode = code;
}

void Mainform::TimerFirmwareStateTimer()
{
    const int code = m_lastEventCode;
    if (code != EVENT_FINISHED && code != EVENT_FAILED && code != EVENT_CHECK_DONE)
        return;
    // Inside the box of a relayed event (further down this stack) the engine
    // thread that raised the event waits until it has been shown, and closing
    // would wait for that thread: the first tick after the event closes.
    if (m_showingRelayedEvent > 0)
        return;
    // Stopped first: closing serves boxes, whose nested loops run timers.
    m_view.stopTimer(Timer::TimerFirmwareState);
    if (m_upgrader)
        m_upgrader->closeConnection();
}

void Mainform::setProgress(int value)
{
    m_view.setProgress(std::clamp(value, 0, 100));
}

void Mainform::runEnded()
{
    m_runActive = false;
    // A question about closing over this run has no subject any more: the
    // window closes as asked.
    if (m_closeQuestionOpen)
        m_view.dismissCloseQuestion();
}

} // namespace window
