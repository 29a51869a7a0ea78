/*
 * Builds a small non-modal About window with plain Win32 calls. The constructor registers the
 * class, picks fonts, sizes the frame so the client area is CLIENT_WIDTH by CLIENT_HEIGHT, and
 * lays out static labels that size themselves to their text. The web host label and an owner-drawn
 * envelope are clickable statics, and their STN_CLICKED notifications open the address or the mail
 * link through ShellExecuteW. windowProc finds the object through the pointer stored in
 * GWLP_USERDATA at creation and passes messages to handle once m_window is set. Closing only hides
 * the window, so show can display it again at a place derived from the main window's frame.
 */
#include "winui/WinAbout.h"

#include "startup/StartupRules.h"
#include "window/About.h"

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"RS485UpgraderAbout";
// These are the ids of the two clickable statics, matched against WM_COMMAND's low word. They must
// be nonzero, because label treats id 0 as a plain, non-clicking label.
constexpr int WEB_ADDRESS_ID = 1;
constexpr int IMAGE_MAIL_ID = 2;
// This is the envelope control's width and height in pixels. drawMail's coordinates, from 2 to 31
// across and 7 to 27 down, stay inside it.
constexpr int MAIL_PICTURE_SIZE = 33;
constexpr int TITLE_POINT_SIZE = 12;
constexpr COLORREF LINK_COLOUR = RGB(0, 0, 128);

// The web address as the link shows it: its host.
std::string hostOf(const std::string& address)
{
    std::string host = address.substr(address.find("://") == std::string::npos ? 0 : address.find("://") + 3);
    return host.substr(0, host.find('/'));
}

// Hands the UTF-8 target, converted to UTF-16, to the shell's "open" verb with no owner window.
void open(const std::string& target)
{
    // The result is not checked: without a browser or mail program nothing happens.
    ShellExecuteW(nullptr, L"open", platform::win32::widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

} // namespace

WinAbout::WinAbout(HINSTANCE instance, HWND mainForm) : m_instance(instance)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = WINDOW_CLASS;
    // A later construction registers the same class name again. That call fails, but the class
    // from the first registration stays usable.
    RegisterClassExW(&windowClass);

    // MS Sans Serif's scalable twin; where it is missing (Wine) Tahoma has
    // its widths, where a substitute would be wider than the box.
    const wchar_t* family = fontInstalled(L"Microsoft Sans Serif") ? L"Microsoft Sans Serif" : L"Tahoma";
    // The fonts exist before any label is created, because label measures text in the font it
    // sets. The GdiObject members keep them alive as long as this object owns the controls.
    m_font = makeFont(family, 8, false);
    m_titleFont = makeFont(L"Tahoma", TITLE_POINT_SIZE, true);
    // The link font is the body font underlined; its colour is set in handle on WM_CTLCOLORSTATIC.
    m_linkFont = makeFont(family, 8, false, true);

    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    RECT frame{0, 0, CLIENT_WIDTH, CLIENT_HEIGHT};
    // Grows the client-sized rectangle to the frame size for this style and extended style, so the
    // client area comes out at exactly CLIENT_WIDTH by CLIENT_HEIGHT.
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_DLGMODALFRAME);
    // The window is created at 0,0 without WS_VISIBLE; show moves it and shows it. Passing this as
    // the creation parameter lets windowProc store the object on WM_NCCREATE, and the owner
    // mainForm keeps the box above the main window.
    m_window = CreateWindowExW(WS_EX_DLGMODALFRAME, WINDOW_CLASS,
                               platform::win32::widen(window::about::WINDOW_TITLE).c_str(), style, 0, 0,
                               frame.right - frame.left, frame.bottom - frame.top, mainForm, nullptr, instance, this);

    // The labels are created only after m_window holds the new window, because label makes them
    // its children.
    label(startup::APPLICATION_NAME, 25, 8, m_titleFont.font());
    label("Version:", 25, 34, m_font.font());
    label(window::about::APPLICATION_VERSION, 72, 34, m_font.font());
    label("Firmware upgrade tool for RS485 bus devices.", 25, 53, m_font.font());
    label("Use only with devices and firmware files you trust.", 25, 72, m_font.font());
    // The link shows only the host, but a click opens the full WEB_ADDRESS.
    m_webAddress = label(hostOf(window::about::WEB_ADDRESS), 25, 106, m_linkFont.font(), WEB_ADDRESS_ID);
    // SS_OWNERDRAW sends WM_DRAWITEM to handle, and SS_NOTIFY makes a click send STN_CLICKED.
    m_imageMail = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_OWNERDRAW | SS_NOTIFY, 156, 96,
                                  MAIL_PICTURE_SIZE, MAIL_PICTURE_SIZE, m_window,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(IMAGE_MAIL_ID)), instance, nullptr);
}

WinAbout::~WinAbout()
{
    if (m_window) {
        // Clearing the stored pointer first sends the destruction messages to DefWindowProcW
        // through windowProc, rather than to an object being torn down.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
}

HWND WinAbout::label(const std::string& text, int left, int top, HFONT font, int id)
{
    // The label is created 1x1 and resized once its font is set, because its size depends on the
    // font. SS_NOTIFY is added only for a nonzero id.
    HWND created = CreateWindowExW(0, L"STATIC", platform::win32::widen(text).c_str(),
                                   WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | (id ? SS_NOTIFY : 0), left, top, 1,
                                   1, m_window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance, nullptr);
    SendMessageW(created, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    const SIZE size = textSize(created, text);
    // The width is clamped to the client's right edge: text 400 pixels wide at left 25 gets 311 -
    // 25 = 286.
    SetWindowPos(created, nullptr, 0, 0, std::min<int>(size.cx, CLIENT_WIDTH - left), size.cy,
                 SWP_NOMOVE | SWP_NOZORDER);
    return created;
}

void WinAbout::show(int mainLeft, int mainTop)
{
    // Only the position is applied here; SWP_NOSIZE keeps the size set in the constructor.
    const window::about::Position place = window::about::FormShowPosition(mainLeft, mainTop);
    SetWindowPos(m_window, HWND_TOP, place.left, place.top, 0, 0, SWP_NOSIZE);
    ShowWindow(m_window, SW_SHOW);
    SetForegroundWindow(m_window);
}

void WinAbout::LWebAddressClick()
{
    open(window::about::WEB_ADDRESS);
}

void WinAbout::ImageMailClick()
{
    open(window::about::mailLink());
}

// An envelope, drawn so that the box needs no image file.
void WinAbout::drawMail(const DRAWITEMSTRUCT& item)
{
    HDC dc = item.hDC;
    FillRect(dc, &item.rcItem, GetSysColorBrush(COLOR_BTNFACE));
    GdiObject pen(CreatePen(PS_SOLID, 2, LINK_COLOUR));
    GdiObject paper(CreateSolidBrush(RGB(255, 250, 220)));
    // The old pen and brush are selected back before the GdiObjects delete theirs at return, so no
    // deleted object stays selected in the DC.
    const HGDIOBJ oldPen = SelectObject(dc, pen.get());
    const HGDIOBJ oldBrush = SelectObject(dc, paper.get());
    // Draws the envelope's body, then its flap as two lines from the top corners down to a point
    // near the middle.
    Rectangle(dc, 2, 7, 31, 27);
    MoveToEx(dc, 2, 7, nullptr);
    LineTo(dc, 16, 19);
    LineTo(dc, 31, 7);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
}

LRESULT CALLBACK WinAbout::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The object pointer passed as CreateWindowExW's last argument is stored on WM_NCCREATE so
    // that later messages can find the object.
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    auto* about = reinterpret_cast<WinAbout*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Until the constructor assigns m_window, that is while CreateWindowExW has not yet returned,
    // and after the destructor clears the pointer, every message goes to the default procedure.
    if (!about || !about->m_window)
        return DefWindowProcW(window, message, wParam, lParam);
    return about->handle(message, wParam, lParam);
}

LRESULT WinAbout::handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        // Only clicks on the two clickable statics act; every other WM_COMMAND is absorbed by
        // returning 0.
        if (HIWORD(wParam) == STN_CLICKED && LOWORD(wParam) == WEB_ADDRESS_ID)
            LWebAddressClick();
        else if (HIWORD(wParam) == STN_CLICKED && LOWORD(wParam) == IMAGE_MAIL_ID)
            ImageMailClick();
        return 0;
    case WM_CTLCOLORSTATIC:
        // Only the link label gets the link colour and the button-face background; the other
        // statics fall through to the default colours.
        if (reinterpret_cast<HWND>(lParam) == m_webAddress) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, LINK_COLOUR);
            SetBkMode(dc, TRANSPARENT);
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        break;
    case WM_SETCURSOR:
        // For WM_SETCURSOR, wParam is the window under the pointer. Returning TRUE stops the
        // default handling from putting the arrow back.
        if (reinterpret_cast<HWND>(wParam) == m_webAddress || reinterpret_cast<HWND>(wParam) == m_imageMail) {
            SetCursor(LoadCursorW(nullptr, IDC_HAND));
            return TRUE;
        }
        break;
    // The envelope is the only owner-drawn control here, so every WM_DRAWITEM is drawn as the
    // envelope.
    case WM_DRAWITEM: drawMail(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)); return TRUE;
    // Hiding instead of destroying keeps m_window valid for the next show; the window lives until
    // the destructor.
    case WM_CLOSE: ShowWindow(m_window, SW_HIDE); return 0;
    default: break;
    }
    return DefWindowProcW(m_window, message, wParam, lParam);
}
