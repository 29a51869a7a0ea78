// Closing the window: the question over a running upgrade and the ordered
// shut-down of the engine and the display thread.
#include "ui/Mainform.h"

#include "diagnostics/Globalfunctions.h"
#include "startup/StartupRules.h"
#include "ui/QtUiBridge.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QTimer>

namespace {

constexpr const char* CLOSE_DURING_UPGRADE_QUESTION =
    "An upgrade is running. Closing now stops it and may leave the device in its upgrade mode. Close anyway?";

} // namespace

// ---------------------------------------------------------------------------
// Closing

void TFormMain::closeEvent(QCloseEvent* event)
{
    if (!m_shutDownDone && !confirmClosing()) {
        event->ignore();
        return;
    }
    shutDown();
    QMainWindow::closeEvent(event);
}

void TFormMain::closeWithoutAsking()
{
    m_closeWithoutAsking = true;
    // Nobody may be there to confirm a box either: the open ones close, in
    // whatever order they lie on this stack, and no other opens.
    if (QtUiBridge* bridge = QtUiBridge::installed())
        bridge->setClosing(true);
    if (m_closeQuestion) {
        // The closing that asked goes on once the question has returned.
        m_closeQuestion->done(QMessageBox::No);
        return;
    }
    close();
}

bool TFormMain::confirmClosing()
{
    if (m_closeWithoutAsking || !m_runActive || checkDeviceOnly)
        return true;
    // A second closing while the question is open: the question decides.
    if (m_closeQuestion)
        return false;
    // Waits for the operator only, never for a thread: its own event loop
    // serves every call the engine's threads wait for (relayed events, boxes,
    // the downgrade question), so the run goes on, and its end or a stop
    // signal closes the question (runEnded, closeWithoutAsking).
    QMessageBox question(QMessageBox::Question, QString::fromUtf8(startup::APPLICATION_TITLE),
                         QString::fromUtf8(CLOSE_DURING_UPGRADE_QUESTION), QMessageBox::Yes | QMessageBox::No, this);
    question.setObjectName(QStringLiteral("CloseQuestion"));
    question.setDefaultButton(QMessageBox::No);
    m_closeQuestion = &question;
    const int answer = question.exec();
    m_closeQuestion = nullptr;
    return answer == QMessageBox::Yes || m_closeWithoutAsking || !m_runActive;
}

void TFormMain::shutDown()
{
    if (m_shutDownDone)
        return;
    m_shutDownDone = true;

    // From here on relayed events are dropped and boxes are not shown;
    // threads waiting for a box or the downgrade question go on (No), and
    // open boxes close.
    m_closing = true;
    if (QtUiBridge* bridge = QtUiBridge::installed())
        bridge->setClosing(true);
    TimerFirmwareState->stop();
    TimerWakeUp->stop();
    // Release an engine thread waiting for its event to be shown: it must be
    // free to end when the engine closes its connection.
    if (m_display && m_display->m_record.m_pHevDisplayFinished)
        m_display->m_record.m_pHevDisplayFinished->set();

    m_upgrader.reset();
    m_binFile = KWOSBinFile();
    stopDisplayThread();
    m_binFilePath.clear();
}

void TFormMain::stopDisplayThread()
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
