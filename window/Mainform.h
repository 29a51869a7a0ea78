#pragma once
// What the main window does, whatever draws it: its handlers, the field
// checks, locking the controls for a run, the firmware file, the relay that
// brings the engine's events to the UI thread (KWOSFWUpgraderDisplay,
// KWOCThreadFWDisplay), the firmware-state timer, the wake-up and the
// closing. It owns the engine, the display thread and the loaded file, and
// reaches the window only through MainformView.
#include "engine/BinFile.h"
#include "engine/Fwupgraderrs485.h"
#include "platform/Event.h"
#include "platform/PortMap.h"
#include "platform/Thread.h"
#include "window/MainformView.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class KWOCComT;

namespace window {

class Mainform;

// The routed modes and the wake-up are built but not offered to the operator.
constexpr bool routingControlsVisible = false;

constexpr uint32_t FIRMWARE_STATE_PERIOD_MS = 200;
constexpr uint32_t WAKE_UP_TICK_MS = 1;
constexpr const char* DEFAULT_BAUD_RATE = "115200";

// The controls a run locks, in the order the end of a run unlocks them.
inline constexpr std::array RUN_CONTROLS{
    Control::BFUStart,          Control::BFUOpenFileBin,   Control::BCheckDevice,         Control::BWakeUp,
    Control::CBComPort,         Control::RBMainDirect,     Control::RBNested1ThroughMain, Control::RBNested2ThroughMain,
    Control::EBaudRate,         Control::EMainAdd,         Control::ENestedAdd1,          Control::ENestedAdd2,
    Control::EInterfaceNumber1, Control::EInterfaceNumber2};

// Shown or hidden together, from routingControlsVisible.
inline constexpr std::array ROUTING_CONTROLS{
    Control::LNestedAdd1,  Control::ENestedAdd1,          Control::LInterfaceNumber1,    Control::EInterfaceNumber1,
    Control::LNestedAdd2,  Control::ENestedAdd2,          Control::LInterfaceNumber2,    Control::EInterfaceNumber2,
    Control::RBMainDirect, Control::RBNested1ThroughMain, Control::RBNested2ThroughMain, Control::BWakeUp};

extern const char* const CLOSE_DURING_UPGRADE_QUESTION;

// Where "Load *.bin file..." opens: the folder of the file chosen last in
// this session; before any, the program's folder when it holds a firmware
// file (a portable copy beside its files), else the home folder.
std::string openDialogFolder(const std::string& lastFolder, const std::string& programFolder,
                             const std::string& homeFolder);

} // namespace window

// The event waiting to be shown.
struct KWOSFWUpgraderDisplay {
    int m_code = EVENT_CHECK_DONE;
    int m_value = 0;
    std::string m_text;
    std::unique_ptr<platform::Event> m_pHevStartDisplay;    // auto reset: an event waits to be shown
    std::unique_ptr<platform::Event> m_pHevDisplayFinished; // auto reset: it has been shown
};

// Shows relayed events on the UI thread while the raising thread waits.
// Defined in MainformRelay.cpp.
class KWOCThreadFWDisplay final : public platform::Thread {
public:
    KWOCThreadFWDisplay(window::Mainform& form, bool createPaused, bool* pisError);
    ~KWOCThreadFWDisplay() override;

    // On the UI thread: applies the record's event to the window.
    void showEvent();

    KWOSFWUpgraderDisplay m_record;
    // Guards m_record's code, value and text.
    std::mutex m_recordLock;

protected:
    void execute() override;

private:
    window::Mainform& m_form;
};

namespace window {

// Defined by concern: Mainform.cpp construction, show, ports and the About
// item, MainformRoute.cpp route input and the start of a run,
// MainformFile.cpp the firmware file, MainformWakeUp.cpp the wake-up,
// MainformRelay.cpp the engine's events, MainformClosing.cpp the closing.
class Mainform final : public KWOIUpgraderOwner {
public:
    static constexpr int ROUTE_SIZE = 20;

    // Deletes the previous run's diagnostic files, creates the engine and the
    // display thread (a failure of the latter ends the program). view must
    // outlive this object; portMap: what COM n means.
    Mainform(MainformView& view, platform::PortMap portMap = platform::PortMap());
    ~Mainform() override;
    Mainform(const Mainform&) = delete;
    Mainform& operator=(const Mainform&) = delete;

    // The window's handlers, on the UI thread.
    void FormShow();
    void CBComPortChange();
    void ENestedAdd1Change();
    void ENestedAdd2Change();
    void BFUOpenFileBinClick();
    void BCheckDeviceClick();
    void BFUStartClick();
    void BWakeUpClick();
    void TimerWakeUpTimer();
    void TimerFirmwareStateTimer();
    void RBMainDirectClick();
    void RBNested1ThroughMainClick();
    void MenuAboutClick();
    // The window is asked to close: false when it stays open (the operator
    // keeps it over a running upgrade); else the closing has been done.
    bool FormCloseQuery();

    // Loads, checks and shows a firmware file. False when the file was
    // rejected: no file is then usable.
    bool openBinFile(const std::string& path);

    // The engine's event callback, on whatever thread the engine runs.
    void fwUpgraderEvent(int code, int value, const std::string& text, bool direct) override;
    bool isCheckDeviceOnly() const override { return checkDeviceOnly.load(); }

    // Applies one event to the window (UI thread only).
    void showUpgraderEvent(int code, int value, const std::string& text);

    // The closing sequence: drop relayed events, release waiting engine
    // threads, delete the engine, then the file, then the display thread.
    // Runs once, from the closing or the destructor.
    void shutDown();

    // Closes without the question about a running upgrade, also when that
    // question or any box is open (a stop signal: nobody may be there to
    // answer).
    void closeWithoutAsking();

    // Whether a closing now asks the operator first: only over a running
    // upgrade (a check is only stopped), and not after closeWithoutAsking.
    bool asksBeforeClosing() const { return !m_closeWithoutAsking && m_runActive && !checkDeviceOnly; }

    int lastEventCode() const { return m_lastEventCode.load(); }
    KWOCFwUpgraderRS485* upgrader() const { return m_upgrader.get(); }
    bool isClosing() const { return m_closing.load(); }
    int comPort() const { return m_comPort; }

    // Read by the engine on its own threads during a run.
    std::atomic<bool> checkDeviceOnly{false};

private:
    void deletePreviousDiagnosticFiles();
    void validateAndStart();
    bool readRoute(int& addressCount, int& interfaceCount);
    void setControlsEnabled(bool enabled);
    void colourAddressField(Control field);
    void setProgress(int value);
    void stopDisplayThread();
    // The end of a run as the window sees it (its final event shown).
    void runEnded();
    // False when the operator keeps the window open over a running upgrade.
    bool confirmClosing();

    MainformView& m_view;
    int m_comPort = -1;
    std::unique_ptr<KWOCFwUpgraderRS485> m_upgrader;
    KWOSBinFile m_binFile;
    std::string m_binFilePath;
    // The folder of the file chosen last in this session ("" before any).
    std::string m_lastFolder;
    int m_mainAddress = -1;
    std::array<int32_t, ROUTE_SIZE> m_nestedAddresses{};
    std::array<int32_t, ROUTE_SIZE> m_interfaceNumbers{};
    std::atomic<int> m_lastEventCode{EVENT_CHECK_DONE};
    std::unique_ptr<KWOCThreadFWDisplay> m_display;
    std::unique_ptr<KWOCComT> m_wakeUpPort;

    platform::PortMap m_portMap;
    std::atomic<bool> m_closing{false};
    bool m_shutDownDone = false;
    // From the lock of the controls to the display of the run's final event.
    bool m_runActive = false;
    bool m_closeWithoutAsking = false;
    // The question about a running upgrade is open further down the stack.
    bool m_closeQuestionOpen = false;
    // Relayed events being shown further down the UI thread's stack: their
    // raisers wait for them, so no wait for an engine thread starts meanwhile.
    int m_showingRelayedEvent = 0;
    // One relayed event at a time, whichever engine thread raises it.
    std::mutex m_relayLock;

    friend class ::KWOCThreadFWDisplay;
};

} // namespace window
