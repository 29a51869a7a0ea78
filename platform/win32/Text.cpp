/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page functions, and turns a system
 * error code into UTF-8 text. Each conversion makes two passes: it first asks the system for the
 * output length, then sizes the string and converts into it.
 */
#include "platform/win32/Win32.h"

namespace platform::win32 {

std::wstring widen(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    // A null buffer with size 0 makes the call return only the needed count. The input size is
    // passed explicitly, so no terminator is counted or written. A failed count gives an empty
    // result.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string narrow(const std::wstring& wide)
{
    if (wide.empty())
        return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                           nullptr);
    std::string utf8(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                            nullptr);
    return utf8;
}

std::string errorText(DWORD error)
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // When the system has no text for the code, the result is "error " followed by the code in
    // decimal, for example "error 5".
    std::wstring text = length ? std::wstring(buffer, length) : L"error " + std::to_wstring(error);
    if (buffer)
        LocalFree(buffer);
    // Removes any trailing run of line breaks and periods, so "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
        text.pop_back();
    return narrow(text);
}

} // namespace platform::win32
