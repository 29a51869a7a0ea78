/*
 * Provides small Win32 helpers for the windows: fonts sized in points for the screen's resolution,
 * a check that a font family exists, UTF-8 reading and writing of window text, and text
 * measurement in a window's current font. Each helper takes and releases its own screen or window
 * DC, so no DC is held between calls.
 */
#include "winui/WinApi.h"

GdiObject makeFont(const wchar_t* family, int pointSize, bool bold, bool underline)
{
    HDC screen = GetDC(nullptr);
    // A negative height asks for the character height in pixels. For example, 8 points at 96 dpi
    // gives MulDiv(8, 96, 72) = 11, so the height is -11.
    const int height = -MulDiv(pointSize, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    return GdiObject(CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, underline ? TRUE : FALSE, FALSE,
                                 DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH | FF_SWISS, family));
}

bool fontInstalled(const wchar_t* family)
{
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    // At most LF_FACESIZE - 1 characters are copied, so the zeroed last element always ends the
    // name.
    wcsncpy(wanted.lfFaceName, family, LF_FACESIZE - 1);
    bool found = false;
    HDC screen = GetDC(nullptr);
    EnumFontFamiliesExW(
        screen, &wanted,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
            *reinterpret_cast<bool*>(found) = true;
            // Returning 0 stops the enumeration at the first match; one match is enough.
            return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, screen);
    return found;
}

std::string windowText(HWND window)
{
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    // A failed or empty read returns 0, which leaves an empty string.
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return platform::win32::narrow(text);
}

void setWindowText(HWND window, const std::string& text)
{
    SetWindowTextW(window, platform::win32::widen(text).c_str());
}

SIZE textSize(HWND window, const std::string& text)
{
    const std::wstring wide = platform::win32::widen(text);
    HDC dc = GetDC(window);
    // The window's font has to be selected into the DC; otherwise the text would be measured in
    // the DC's default font.
    const HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
    SelectObject(dc, previous);
    ReleaseDC(window, dc);
    return size;
}
