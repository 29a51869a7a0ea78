#pragma once
// The About box drawn with the Win32 API: the program's name and version,
// the notices, the web link and the mail picture, both opened by the
// system's handlers (ShellExecuteW). Not modal; closing it hides it.
#include "winui/WinApi.h"

class WinAbout {
public:
    static constexpr int CLIENT_WIDTH = 311;
    static constexpr int CLIENT_HEIGHT = 137;

    WinAbout(HINSTANCE instance, HWND mainForm);
    ~WinAbout();
    WinAbout(const WinAbout&) = delete;
    WinAbout& operator=(const WinAbout&) = delete;

    // FormShow: placed relative to the main window's frame at (mainLeft, mainTop).
    void show(int mainLeft, int mainTop);
    HWND handle() const { return m_window; }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    HWND label(const std::string& text, int left, int top, HFONT font, int id = 0);
    void LWebAddressClick();
    void ImageMailClick();
    void drawMail(const DRAWITEMSTRUCT& item);

    HINSTANCE m_instance;
    HWND m_window = nullptr;
    HWND m_webAddress = nullptr;
    HWND m_imageMail = nullptr;
    GdiObject m_font, m_titleFont, m_linkFont;
};
