// window::Mainform driven through a recording view, with a MainLoop as the UI
// thread and the recorder as the reporting service. No port answers here: a
// run's start fails at the port, as on a bench with nothing plugged in.
#include "window/About.h"
#include "window/Mainform.h"

#include "platform/MainLoop.h"
#include "support/LogRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <utility>

namespace {

using window::Control;
using window::Timer;

// Stands in for the window: it stores what the form sets and answers the form's queries from
// public fields that the tests preset and read.
class RecordingView final : public window::MainformView {
public:
    std::string text(Control control) const override
    {
        const auto found = texts.find(control);
        // A control never set reads as empty text.
        return found == texts.end() ? std::string() : found->second;
    }
    void setText(Control control, const std::string& value) override { texts[control] = value; }
    void setEnabled(Control control, bool enabled) override
    {
        this->enabled[control] = enabled;
        // Each enabling is appended, so the order in which a run unlocks controls can be compared.
        if (enabled)
            unlocked.push_back(control);
    }
    void setVisible(Control, bool) override {}
    bool isChecked(Control control) const override { return control == checked; }
    void setToolTip(Control, const std::string&) override {}
    void setMarked(Control control, bool value) override { marked[control] = value; }
    void updateNow(Control) override {}
    void setEntries(Control, const std::vector<std::string>& values) override { entries = values; }
    int selectedIndex(Control) const override { return selected; }
    void appendLine(const std::string& line) override { lines.push_back(line); }
    void setProgress(int value) override
    {
        progress = value;
        // std::exchange empties the callback before it runs, so it fires at most once even if it
        // leads to more progress.
        if (onProgress && timers[Timer::TimerFirmwareState])
            std::exchange(onProgress, nullptr)();
    }
    void startTimer(Timer timer, uint32_t) override { timers[timer] = true; }
    void stopTimer(Timer timer) override { timers[timer] = false; }
    // count comes first so that asking about a timer never started does not insert it.
    bool isTimerActive(Timer timer) const override { return timers.count(timer) && timers.at(timer); }
    std::optional<std::string> chooseFirmwareFile(const std::string&) override { return chosenFile; }
    std::string homeFolder() const override { return {}; }
    // Counts each close question and always answers No.
    bool askCloseDuringRun(const std::string&) override
    {
        ++questions;
        return false;
    }
    void dismissCloseQuestion() override {}
    void closeWindow() override {}
    void setBoxesClosing(bool) override {}
    void showAbout() override {}

    // The defaults form a valid set of fields; COM07 is the port the fixture pins to a missing
    // device.
    std::map<Control, std::string> texts{{Control::CBComPort, "COM07"},     {Control::EBaudRate, "115200"},
                                         {Control::EMainAdd, "55"},         {Control::ENestedAdd1, "55"},
                                         {Control::EInterfaceNumber1, "0"}, {Control::ENestedAdd2, "55"},
                                         {Control::EInterfaceNumber2, "0"}};
    Control checked = Control::RBMainDirect;
    int selected = 0;
    std::map<Control, bool> enabled;
    std::vector<Control> unlocked;
    std::map<Control, bool> marked;
    std::map<Timer, bool> timers;
    std::vector<std::string> entries;
    std::vector<std::string> lines;
    int progress = -1;
    int questions = 0;
    // Left empty, the file dialog counts as cancelled.
    std::optional<std::string> chosenFile;
    // Runs once, at the first progress shown while the firmware-state timer runs.
    std::function<void()> onProgress;
};

// Sets or overwrites an environment variable on either platform.
void setVariable(const char* name, const std::string& value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

class WindowLogic : public testing::Test {
protected:
    // Runs once for the suite: a random temporary folder becomes both HOME and USERPROFILE, so the
    // form's data directory lies under it.
    static void SetUpTestSuite()
    {
        // The logic deletes the last run's diagnostic files in the data directory.
        home = std::filesystem::temp_directory_path() / ("window-logic-" + std::to_string(std::rand()));
        std::filesystem::create_directories(home);
        setVariable("HOME", home.string());
        setVariable("USERPROFILE", home.string());
    }
    // Errors are ignored so a leftover file cannot fail the suite.
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    void SetUp() override
    {
        // Only messages raised during this test are counted.
        logrec::clear();
        // The MainLoop serves as the UI thread that the form's events are handed to.
        platform::UiBridge::install(&loop);
        // COM 7 names a device that is not there: every start fails at the port.
        platform::PortMap ports(home.string(), home.string(), home.string());
        ports.pin(7, (home / "absent").string());
        form = std::make_unique<window::Mainform>(view, ports);
        ASSERT_NE(form->upgrader(), nullptr);
        // The form reads the port field once before the test begins.
        form->CBComPortChange();
    }
    void TearDown() override
    {
        // The form is destroyed while the bridge it was built under is still installed.
        form.reset();
        platform::UiBridge::install(nullptr);
    }
    // True when any control was last set disabled.
    bool anyLocked() const
    {
        for (const auto& [control, enabled] : view.enabled)
            if (!enabled)
                return true;
        return false;
    }

    // Shared by every test of the suite and set in SetUpTestSuite.
    static inline std::filesystem::path home;
    platform::MainLoop loop;
    RecordingView view;
    std::unique_ptr<window::Mainform> form;
};

// Each bad field stops the start with its message, before anything is locked
// or started; a good one gets as far as the port.
TEST_F(WindowLogic, FieldChecksRefuseBadInputBeforeLocking)
{
    // Each row changes one field of the default set under one connection mode and names the single
    // message expected; the rows show a main address needs two characters and that 00 is refused,
    // while 0a gets as far as the port.
    struct Row {
        const char* name;
        Control mode;
        Control field;
        const char* text;
        const char* message;
    };
    const Row rows[] = {
        {"main address 00", Control::RBMainDirect, Control::EMainAdd, "00", "Invalid Main address"},
        {"main address one digit", Control::RBMainDirect, Control::EMainAdd, "5", "Invalid Main address"},
        {"main address G1", Control::RBMainDirect, Control::EMainAdd, "G1", "Invalid Main address"},
        {"baud rate 0", Control::RBMainDirect, Control::EBaudRate, "0", "Invalid Baudrate value"},
        {"baud rate letters", Control::RBMainDirect, Control::EBaudRate, "fast", "Invalid Baudrate value"},
        {"nested 1 address", Control::RBNested1ThroughMain, Control::ENestedAdd1, "555", "Invalid Nested 1 address"},
        {"interface 16", Control::RBNested1ThroughMain, Control::EInterfaceNumber1, "16", "Invalid Nested 1 interface"},
        {"nested 2 address", Control::RBNested2ThroughMain, Control::ENestedAdd2, "00", "Invalid Nested 2 address"},
        {"empty interface 2", Control::RBNested2ThroughMain, Control::EInterfaceNumber2, "",
         "Invalid Nested 2 interface"},
        {"no port entry", Control::RBMainDirect, Control::CBComPort, "", "Invalid Com port"},
        {"valid fields", Control::RBMainDirect, Control::EMainAdd, "0a",
         "startUpgrade for Main direct failed\tTFormMain::BFUStartClick"},
    };
    for (const Row& row : rows) {
        // A new view's defaults restore the field the previous row changed.
        RecordingView fields;
        view.texts = fields.texts;
        view.texts[row.field] = row.text;
        view.checked = row.mode;
        view.enabled.clear();
        view.timers.clear();
        // Re-reads the port field, which the no-port-entry row leaves empty.
        form->CBComPortChange();
        // Cleared after the port change so only the check's own messages count.
        logrec::clear();
        form->BCheckDeviceClick();
        EXPECT_EQ(logrec::count(row.message), 1u) << row.name << "\n" << logrec::dump();
        const bool valid = std::string(row.name) == "valid fields";
        // Only the valid row starts the firmware-state timer or touches any control.
        EXPECT_EQ(view.timers[Timer::TimerFirmwareState], valid) << row.name;
        EXPECT_EQ(view.enabled.empty(), !valid) << row.name << ": controls touched";
        // The valid start fails at the port and must give every control back.
        EXPECT_FALSE(anyLocked()) << row.name << ": left locked";
    }
}

// The run's end unlocks every control a run locks, in their order; the other
// events leave them locked.
TEST_F(WindowLogic, OnlyTheEndOfARunUnlocksTheControls)
{
    // Codes below zero or above EVENT_DEVICE_VERSION count as ends, as do the three end events; 7
    // and -1 test that range.
    for (int code : {EVENT_FINISHED, EVENT_FAILED, EVENT_CHECK_DONE, 7, -1, EVENT_MESSAGE, EVENT_PROGRESS,
                     EVENT_DEVICE_TYPE, EVENT_DEVICE_VERSION}) {
        view.unlocked.clear();
        // 50 is the progress given; an end resets it to 0.
        form->showUpgraderEvent(code, 50, "text");
        const bool ends = code == EVENT_FINISHED || code == EVENT_FAILED || code == EVENT_CHECK_DONE || code < 0 ||
                          code > EVENT_DEVICE_VERSION;
        const std::vector<Control> all{Control::BFUStart,
                                       Control::BFUOpenFileBin,
                                       Control::BCheckDevice,
                                       Control::BWakeUp,
                                       Control::CBComPort,
                                       Control::RBMainDirect,
                                       Control::RBNested1ThroughMain,
                                       Control::RBNested2ThroughMain,
                                       Control::EBaudRate,
                                       Control::EMainAdd,
                                       Control::ENestedAdd1,
                                       Control::ENestedAdd2,
                                       Control::EInterfaceNumber1,
                                       Control::EInterfaceNumber2};
        EXPECT_EQ(view.unlocked, ends ? all : std::vector<Control>{}) << "code " << code;
        if (ends) {
            EXPECT_EQ(view.progress, 0) << "code " << code;
        }
    }
    // The failure code in the loop above marked the state box.
    EXPECT_TRUE(view.marked[Control::MemoFUState]) << "a failure marks the state box";
    // An address the checks refuse: even a refused start clears the mark.
    view.texts[Control::EMainAdd] = "00";
    form->BFUStartClick();
    EXPECT_FALSE(view.marked[Control::MemoFUState]) << "Start gives it back its colour";
}

// The firmware-state timer closes the connection (and stops) only once the
// last event ended a run.
TEST_F(WindowLogic, FirmwareStateTimerStopsOnlyAfterAnEnd)
{
    for (int code : {EVENT_MESSAGE, EVENT_PROGRESS, EVENT_DEVICE_TYPE, EVENT_DEVICE_VERSION, EVENT_FINISHED,
                     EVENT_FAILED, EVENT_CHECK_DONE}) {
        // The timer is restarted for each code, since an end code's tick stops it.
        view.startTimer(Timer::TimerFirmwareState, window::FIRMWARE_STATE_PERIOD_MS);
        form->showUpgraderEvent(code, 0, "0");
        form->TimerFirmwareStateTimer();
        const bool ended = code == EVENT_FINISHED || code == EVENT_FAILED || code == EVENT_CHECK_DONE;
        EXPECT_EQ(view.timers[Timer::TimerFirmwareState], !ended) << "code " << code;
    }
}

// The question comes only over a running upgrade: not before, not over a
// check, not after the run's end; No keeps the window.
TEST_F(WindowLogic, ClosingAsksOnlyDuringAnUpgrade)
{
    EXPECT_FALSE(form->asksBeforeClosing()) << "no run yet";
    struct Seen {
        bool asks = false;
        bool closes = true;
    } check, upgrade;
    // Read at the check's first progress, while the check is running.
    view.onProgress = [&] { check.asks = form->asksBeforeClosing(); };
    form->BCheckDeviceClick();
    // The check leaves the timer on; clearing it keeps the next callback from firing until the
    // upgrade starts the timer again.
    view.timers.clear();
    view.onProgress = [&] {
        upgrade.asks = form->asksBeforeClosing();
        // Closing during the run asks once, and the view answers No.
        upgrade.closes = form->FormCloseQuery();
    };
    form->BFUStartClick();
    EXPECT_FALSE(check.asks) << "a check is only stopped";
    EXPECT_TRUE(upgrade.asks);
    EXPECT_FALSE(upgrade.closes) << "answered No";
    EXPECT_EQ(view.questions, 1);
    // The start failed at the port, so the run is over by the time BFUStartClick returns.
    EXPECT_FALSE(form->asksBeforeClosing()) << "the run has ended";
    EXPECT_TRUE(form->FormCloseQuery());
    EXPECT_EQ(view.questions, 1);
}

// An event raised off the UI thread is shown there, and its raiser goes on
// only then.
TEST_F(WindowLogic, RelayedEventIsShownOnTheUiThread)
{
    std::atomic<bool> returned{false};
    std::thread raiser([&] {
        form->fwUpgraderEvent(EVENT_MESSAGE, 0, "relayed", false);
        returned = true;
    });
    // The loop must run here for the event to be shown; up to 30 s are allowed.
    EXPECT_TRUE(loop.runUntil([&] { return returned.load(); }, std::chrono::seconds(30)));
    // Bounded join: the closing releases a raiser still waiting.
    if (!returned)
        form->shutDown();
    raiser.join();
    ASSERT_EQ(view.lines, std::vector<std::string>{"relayed"});
}

// A refused file takes Start away; a cancelled dialog changes nothing.
TEST_F(WindowLogic, RefusedFileDisablesStart)
{
    // Start is enabled first so that both outcomes can be seen.
    view.setEnabled(Control::BFUStart, true);
    // No chosenFile yet, so the dialog counts as cancelled.
    form->BFUOpenFileBinClick();
    EXPECT_TRUE(view.enabled[Control::BFUStart]) << "cancelled";
    // A .txt file in the temporary home is refused.
    view.chosenFile = (home / "notes.txt").string();
    form->BFUOpenFileBinClick();
    EXPECT_FALSE(view.enabled[Control::BFUStart]);
    EXPECT_EQ(logrec::count("Bin file not valid.\tTFormMain::BFUOpenFileBinClick"), 1u);
}

// The mail program is handed a link it can read: the subject's spaces encoded.
TEST(AboutBox, MailLinkCarriesTheTitleAsSubject)
{
    EXPECT_EQ(window::about::mailLink(), "mailto:support@example.com?subject=RS485%20Firmware%20upgrader");
}

} // namespace
