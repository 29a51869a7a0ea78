#pragma once
// The window's one way to the system headers: <windows.h> through the
// platform's Win32.h, and the common controls and dialogs beside it.
#include "platform/win32/Win32.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>

#include <string>

namespace window::layout {
struct Place;
}

// A font or brush, deleted with its owner.
class GdiObject {
public:
    GdiObject() = default;
    explicit GdiObject(HGDIOBJ object) : m_object(object) {}
    ~GdiObject()
    {
        if (m_object)
            DeleteObject(m_object);
    }
    GdiObject(GdiObject&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    GdiObject& operator=(GdiObject&& other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    HGDIOBJ get() const { return m_object; }
    HFONT font() const { return static_cast<HFONT>(m_object); }
    HBRUSH brush() const { return static_cast<HBRUSH>(m_object); }

private:
    HGDIOBJ m_object = nullptr;
};

// A font of the window's design size in points at the screen's resolution.
GdiObject makeFont(const wchar_t* family, int pointSize, bool bold, bool underline = false);
bool fontInstalled(const wchar_t* family);
// A window's text in UTF-8.
std::string windowText(HWND window);
void setWindowText(HWND window, const std::string& text);
// The width and height of text in the window's font.
SIZE textSize(HWND window, const std::string& text);
