// Closing the window: the question over a running upgrade and the ordered
// shut-down of the engine and the display thread.
#include "window/Mainform.h"

#include "diagnostics/Globalfunctions.h"
#include "platform/UiBridge.h"

namespace window {

const char* const CLOSE_DURING_UPGRADE_QUESTION =
    "An upgrade is running. Closing now stops it and may leave the device in its upgrade mode. Close anyway?";

// ---------------------------------------------------------------------------
// Closing

bool Mainform::FormCloseQuery()
{
    if (!m_shutDownDone && !confirmClosing())
        return false;
    shutDown();
    return true;
}

void Mainform::closeWithoutAsking()
{
    m_closeWithoutAsking = true;
    // Nobody may be there to confirm a box either: the open ones close, in
    // whatever order they lie on this stack, and no other opens.
    m_view.setBoxesClosing(true);
    if (m_closeQuestionOpen) {
        // The closing that asked goes on once the question has returned.
        m_view.dismissCloseQuestion();
        return;
    }
    m_view.closeWindow();
}

bool Mainform::confirmClosing()
{
    if (!asksBeforeClosing())
        return true;
    // A second closing while the question is open: the question decides.
    if (m_closeQuestionOpen)
        return false;
    // Waits for the operator only, never for a thread: the question's own
    // loop serves every call the engine's threads wait for (relayed events,
    // boxes, the downgrade question), so the run goes on, and its end or a
    // stop signal closes the question (runEnded, closeWithoutAsking).
    m_closeQuestionOpen = true;
    const bool yes = m_view.askCloseDuringRun(CLOSE_DURING_UPGRADE_QUESTION);
    m_closeQuestionOpen = false;
    return yes || m_closeWithoutAsking || !m_runActive;
}

void Mainform::shutDown()
{
    if (m_shutDownDone)
        return;
    m_shutDownDone = true;

    // From here on relayed events are dropped and boxes are not shown;
    // threads waiting for a box or the downgrade question go on (No), and
    // open boxes close.
    m_closing = true;
    m_view.setBoxesClosing(true);
    m_view.stopTimer(Timer::TimerFirmwareState);
    m_view.stopTimer(Timer::TimerWakeUp);
    // Release an engine thread waiting for its event to be shown: it must be
    // free to end when the engine closes its connection.
    if (m_display && m_display->m_record.m_pHevDisplayFinished)
        m_display->m_record.m_pHevDisplayFinished->set();

    m_upgrader.reset();
    m_binFile = KWOSBinFile();
    stopDisplayThread();
    m_binFilePath.clear();
}

void Mainform::stopDisplayThread()
{
    if (!m_display)
        return;
    m_display->resume();
    m_display->terminate();
    if (!m_display->m_record.m_pHevStartDisplay->set())
        reportError("SetEvent m_pHevStartDisplay failed.\tTFormMain::~TFormMain");
    if (!m_display->m_record.m_pHevDisplayFinished->set())
        reportError("SetEvent m_pHevDisplayFinished failed.\tTFormMain::~TFormMain");
    // Inside a relayed event's box the thread waits for that very call,
    // further down this stack: it ends once the box has returned, and the
    // destructor waits for it then.
    if (m_showingRelayedEvent > 0)
        return;
    // Serves the thread's last display request while waiting, or both
    // threads would wait for each other.
    platform::waitServingUi(*m_display, platform::INFINITE);
    m_display.reset();
}

} // namespace window
