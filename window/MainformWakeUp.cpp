// The wake-up: a long burst of bytes at a very low baud rate on the selected
// port, written by a short-lived port worker of its own.
#include "window/Mainform.h"

#include "comm/ComT.h"
#include "diagnostics/Globalfunctions.h"
#include "platform/UiBridge.h"

#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t WAKE_UP_BAUD = 1000;
constexpr int WAKE_UP_BYTES = 300;
constexpr uint8_t WAKE_UP_BYTE = 0x55;
constexpr auto WAKE_UP_SETTLE = std::chrono::milliseconds(100);
constexpr auto WAKE_UP_BURST = std::chrono::milliseconds(3000);

} // namespace

namespace window {

// ---------------------------------------------------------------------------
// Wake-up burst

void Mainform::BWakeUpClick()
{
    m_view.startTimer(Timer::TimerWakeUp, WAKE_UP_TICK_MS);
}

void Mainform::TimerWakeUpTimer()
{
    m_view.stopTimer(Timer::TimerWakeUp);
    m_view.setText(Control::BWakeUp, "Running...");
    m_view.setEnabled(Control::BWakeUp, false);
    m_view.updateNow(Control::BWakeUp);
    std::this_thread::sleep_for(WAKE_UP_SETTLE);

    auto restoreButton = [this] {
        m_view.setText(Control::BWakeUp, "WakeUp");
        m_view.setEnabled(Control::BWakeUp, true);
    };
    if (m_view.selectedIndex(Control::CBComPort) < 0) {
        reportError("Select first the comunication port");
        restoreButton();
        return;
    }
    if (m_comPort == -1) {
        reportError("Invalid Com port");
        restoreButton();
        return;
    }
    if (m_wakeUpPort) {
        m_wakeUpPort->requestClose();
        m_wakeUpPort.reset();
    }

    // No receive callback: an echo of the burst must not make the worker wait
    // for this thread, which is blocked until the burst is over.
    bool portError = false;
    m_wakeUpPort = std::make_unique<KWOCComT>(&portError, true, m_portMap);
    m_wakeUpPort->m_RequestedPort = m_comPort;
    m_wakeUpPort->m_RequestedBaud = WAKE_UP_BAUD;
    m_wakeUpPort->comInit();
    std::this_thread::sleep_for(WAKE_UP_SETTLE);

    const std::vector<uint8_t> burst(WAKE_UP_BYTES, WAKE_UP_BYTE);
    m_wakeUpPort->write(burst.data(), static_cast<int32_t>(burst.size()));
    std::this_thread::sleep_for(WAKE_UP_BURST);

    m_wakeUpPort->terminate();
    m_wakeUpPort->resume();
    // The worker may be waiting for a box of its own ("ReadFile error"):
    // this wait serves it.
    platform::waitServingUi(*m_wakeUpPort, platform::INFINITE);
    m_wakeUpPort.reset();
    restoreButton();
}

} // namespace window
