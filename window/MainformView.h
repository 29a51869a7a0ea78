#pragma once
// What the main window's logic (window::Mainform) needs from a window: the
// controls it reads and changes, its two timers, the file-open dialog, the
// question about closing over a running upgrade and the About box. A
// toolkit's window implements it; every call comes on the UI thread. Texts
// are UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace window {

// The controls the logic touches, by their names in the window.
enum class Control {
    CBComPort,
    EBaudRate,
    LMainAdd,
    EMainAdd,
    LNestedAdd1,
    ENestedAdd1,
    LInterfaceNumber1,
    EInterfaceNumber1,
    LNestedAdd2,
    ENestedAdd2,
    LInterfaceNumber2,
    EInterfaceNumber2,
    RBMainDirect,
    RBNested1ThroughMain,
    RBNested2ThroughMain,
    BWakeUp,
    BCheckDevice,
    LTypeVal,
    LOldVersionVal,
    BFUOpenFileBin,
    LFUFileNameVal,
    LFUFileLengthVal,
    LFUVersionNewVal,
    LFUVersionNewVal2,
    BFUStart,
    MemoFUState,
    PBFUProgress,
};

enum class Timer { TimerFirmwareState, TimerWakeUp };

class MainformView {
public:
    virtual ~MainformView() = default;

    // An edit's text, a button's caption, a label's full text (before any
    // shortening for its room), the drop-down list's selected entry ("" when
    // none is selected).
    virtual std::string text(Control control) const = 0;
    // Sets it; a label shows as much as its room allows. The state box's text
    // is only ever emptied this way.
    virtual void setText(Control control, const std::string& text) = 0;
    virtual void setEnabled(Control control, bool enabled) = 0;
    virtual void setVisible(Control control, bool visible) = 0;
    virtual bool isChecked(Control control) const = 0;
    // A hint shown over the control (the whole path of a shortened file name).
    virtual void setToolTip(Control control, const std::string& text) = 0;
    // Marks a control as wrong: a nested address field red, the state box
    // light red after a failure; false gives back the normal background.
    virtual void setMarked(Control control, bool marked) = 0;
    // Draws the control now: the wake-up holds the UI thread for seconds.
    virtual void updateNow(Control control) = 0;

    // The drop-down list: its entries replaced, the first one selected when
    // there is one, without a change notification.
    virtual void setEntries(Control control, const std::vector<std::string>& entries) = 0;
    // -1 when nothing is selected.
    virtual int selectedIndex(Control control) const = 0;

    // The state box: a new line at its end, scrolled into view. The text may
    // break lines with CR LF or a lone CR, as the engine's texts do.
    virtual void appendLine(const std::string& line) = 0;
    // The progress bar, 0..100.
    virtual void setProgress(int value) = 0;

    // Ticks call Mainform::TimerFirmwareStateTimer or TimerWakeUpTimer.
    virtual void startTimer(Timer timer, uint32_t intervalMs) = 0;
    virtual void stopTimer(Timer timer) = 0;
    virtual bool isTimerActive(Timer timer) const = 0;

    // The file-open dialog for one existing firmware file, opened in folder;
    // none when the operator cancels. Its filter is FIRMWARE_FILE_FILTER.
    virtual std::optional<std::string> chooseFirmwareFile(const std::string& folder) = 0;
    // The operator's home folder, where the dialog opens when nothing better is known.
    virtual std::string homeFolder() const = 0;

    // The question about closing over a running upgrade, modal; true for Yes.
    // Its loop must serve the calls other threads wait for (UiBridge).
    virtual bool askCloseDuringRun(const std::string& text) = 0;
    // Closes that question, open further down the UI thread's stack, as No.
    virtual void dismissCloseQuestion() = 0;
    // Starts the window's closing (which asks Mainform::FormCloseQuery).
    virtual void closeWindow() = 0;
    // While closing, no box is shown, questions answer No and the open
    // boxes close (the UI bridge's closing).
    virtual void setBoxesClosing(bool closing) = 0;

    // Shows the About box without blocking the main window.
    virtual void showAbout() = 0;
};

// Name and patterns of the file-open dialog's one filter.
struct FileFilter {
    const char* name;
    std::vector<const char*> patterns;
};
inline const FileFilter FIRMWARE_FILE_FILTER{"Bin files", {"*.bin", "*.bi2"}};

} // namespace window
