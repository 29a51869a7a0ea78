#pragma once
// The main window drawn with the Win32 API: the controls of
// window::layout at their places, Tahoma and the Start button's font, the
// menu with About (F1), the keyboard, the file-open dialog and the closing
// question. What it does is window::Mainform's, which reaches it as a
// MainformView.
#include "window/Mainform.h"
#include "window/MainformLayout.h"

#include "winui/WinApi.h"

#include <map>
#include <memory>
#include <set>
#include <string>

class WinAbout;

class WinMainform final : public window::MainformView {
public:
    // State-box background after a failure.
    static constexpr COLORREF FAILED_COLOUR = RGB(255, 80, 80);

    // Creates the window and its controls, hidden.
    WinMainform(HINSTANCE instance, platform::PortMap portMap = platform::PortMap());
    ~WinMainform() override;
    WinMainform(const WinMainform&) = delete;
    WinMainform& operator=(const WinMainform&) = delete;

    HWND handle() const { return m_window; }
    void setAbout(WinAbout* about) { m_about = about; }
    // Centres the window on the screen of the pointer, shows it and runs FormShow.
    void show();
    bool isClosing() const { return m_logic->isClosing(); }
    // A stop request: closes without the question about a running upgrade.
    void closeWithoutAsking() { m_logic->closeWithoutAsking(); }
    // Return and Enter press the focused button, Tab walks the operator's
    // path, F1 opens the About box: true when msg was handled so.
    bool translateKeyboard(MSG& msg);

    // window::MainformView
    std::string text(window::Control control) const override;
    void setText(window::Control control, const std::string& text) override;
    void setEnabled(window::Control control, bool enabled) override;
    void setVisible(window::Control control, bool visible) override;
    bool isChecked(window::Control control) const override;
    void setToolTip(window::Control control, const std::string& text) override;
    void setMarked(window::Control control, bool marked) override;
    void updateNow(window::Control control) override;
    void setEntries(window::Control control, const std::vector<std::string>& entries) override;
    int selectedIndex(window::Control control) const override;
    void appendLine(const std::string& line) override;
    void setProgress(int value) override;
    void startTimer(window::Timer timer, uint32_t intervalMs) override;
    void stopTimer(window::Timer timer) override;
    bool isTimerActive(window::Timer timer) const override;
    std::optional<std::string> chooseFirmwareFile(const std::string& folder) override;
    std::string homeFolder() const override;
    bool askCloseDuringRun(const std::string& text) override;
    void dismissCloseQuestion() override;
    void closeWindow() override;
    void setBoxesClosing(bool closing) override;
    void showAbout() override;

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    void buildControls();
    HWND create(const window::layout::Place& place, int id);
    void onCommand(int id, int notification);
    HBRUSH colourFor(HWND control, HDC dc);
    HWND control(window::Control control) const;
    void fitLabel(HWND label, const std::string& text);

    HINSTANCE m_instance;
    HWND m_window = nullptr;
    HWND m_group = nullptr;
    HWND m_tabs = nullptr;
    HWND m_toolTip = nullptr;
    HMENU m_menu = nullptr;
    GdiObject m_font, m_boldFont, m_startFont;
    GdiObject m_markBrush, m_failedBrush;
    std::map<std::string, HWND> m_byName;
    std::map<HWND, std::string> m_fullText; // labels' whole texts
    std::set<HWND> m_marked;
    std::set<HWND> m_tipped;
    POINT m_pageOrigin{};
    bool m_timerActive[2] = {false, false};
    void* m_closeQuestion = nullptr;
    WinAbout* m_about = nullptr;
    // Created after the controls, which it sets from its constructor on.
    std::unique_ptr<window::Mainform> m_logic;
};
