// The main window drawn with the Win32 API and the view its logic
// (window::Mainform) works through.
#include "winui/WinMainform.h"

#include "platform/win32/Win32UiBridge.h"
#include "startup/StartupRules.h"
#include "winui/WinAbout.h"

#include <algorithm>

using window::Control;
using window::layout::Container;
using window::layout::Kind;
using window::layout::PLACES;

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"RS485UpgraderMain";
// Each control's id is FIRST_CONTROL_ID plus its index in PLACES. onCommand and fitLabel subtract
// it to get the Place back.
constexpr int FIRST_CONTROL_ID = 100;
// Above IDOK and IDCANCEL, which the dialog keys send.
constexpr int MENU_ABOUT = 40001;
// These are Win32 timer ids. The first pairs with m_timerActive[0] and the second with
// m_timerActive[1].
constexpr int TIMER_FIRMWARE_STATE = 1;
constexpr int TIMER_WAKE_UP = 2;
// Room between a value label and the state box to its right.
constexpr int LABEL_GAP = 3;

// Gives each Control its name in PLACES, which is the key of m_byName. A name that PLACES lacks
// makes control() return null.
const char* controlName(Control control)
{
    switch (control) {
    case Control::CBComPort: return "CBComPort";
    case Control::EBaudRate: return "EBaudRate";
    case Control::LMainAdd: return "LMainAdd";
    case Control::EMainAdd: return "EMainAdd";
    case Control::LNestedAdd1: return "LNestedAdd1";
    case Control::ENestedAdd1: return "ENestedAdd1";
    case Control::LInterfaceNumber1: return "LInterfaceNumber1";
    case Control::EInterfaceNumber1: return "EInterfaceNumber1";
    case Control::LNestedAdd2: return "LNestedAdd2";
    case Control::ENestedAdd2: return "ENestedAdd2";
    case Control::LInterfaceNumber2: return "LInterfaceNumber2";
    case Control::EInterfaceNumber2: return "EInterfaceNumber2";
    case Control::RBMainDirect: return "RBMainDirect";
    case Control::RBNested1ThroughMain: return "RBNested1ThroughMain";
    case Control::RBNested2ThroughMain: return "RBNested2ThroughMain";
    case Control::BWakeUp: return "BWakeUp";
    case Control::BCheckDevice: return "BCheckDevice";
    case Control::LTypeVal: return "LTypeVal";
    case Control::LOldVersionVal: return "LOldVersionVal";
    case Control::BFUOpenFileBin: return "BFUOpenFileBin";
    case Control::LFUFileNameVal: return "LFUFileNameVal";
    case Control::LFUFileLengthVal: return "LFUFileLengthVal";
    case Control::LFUVersionNewVal: return "LFUVersionNewVal";
    case Control::LFUVersionNewVal2: return "LFUVersionNewVal2";
    case Control::BFUStart: return "BFUStart";
    case Control::MemoFUState: return "MemoFUState";
    case Control::PBFUProgress: return "PBFUProgress";
    }
    return "";
}

// The labels that show values (LTypeVal .. LFUVersionNewVal2), not captions.
bool isValueLabel(const std::string& name)
{
    // Any name containing "Val" counts as a value label, so caption labels must not contain it.
    return name.find("Val") != std::string::npos;
}

// The engine's texts break lines with CR LF or a lone CR; the edit control
// takes CR LF only.
std::string withCrLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    // CR followed by LF is one break. "a\r\nb" stays as it is, while "a\rb" and "a\nb" both become
    // "a\r\nb".
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

WinMainform::WinMainform(HINSTANCE instance, platform::PortMap portMap) : m_instance(instance)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    // Icon resource 1 is used both as the large icon and, loaded at the small icon size, for the
    // title bar.
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClass.hIconSm = static_cast<HICON>(LoadImageW(
        instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&windowClass);

    m_font = makeFont(L"Tahoma", 8, false);
    m_boldFont = makeFont(L"Tahoma", 8, true);
    m_startFont = makeFont(L"Century Gothic", 20, true);
    // m_markBrush paints marked fields and m_failedBrush the marked state box; colourFor chooses
    // between them.
    m_markBrush = GdiObject(CreateSolidBrush(RGB(255, 0, 0)));
    m_failedBrush = GdiObject(CreateSolidBrush(FAILED_COLOUR));

    m_menu = CreateMenu();
    AppendMenuW(m_menu, MF_STRING, MENU_ABOUT, L"About");

    // Fixed border: the client area never changes size.
    // No WS_CLIPCHILDREN: the group box draws only its frame, and the window's
    // background must show inside it.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame{0, 0, window::layout::CLIENT_WIDTH, window::layout::CLIENT_HEIGHT};
    // TRUE accounts for the menu bar that holds About, so the client area stays CLIENT_WIDTH by
    // CLIENT_HEIGHT.
    AdjustWindowRectEx(&frame, style, TRUE, 0);
    // Passing this lets windowProc store the object on WM_NCCREATE. Messages that arrive before
    // m_logic exists still go to DefWindowProcW.
    m_window = CreateWindowExW(0, WINDOW_CLASS, platform::win32::widen(startup::APPLICATION_TITLE).c_str(), style,
                               CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                               nullptr, m_menu, instance, this);
    // The controls are created before the logic, so any view call the logic makes finds them in
    // m_byName.
    buildControls();
    m_logic = std::make_unique<window::Mainform>(*this, std::move(portMap));
}

WinMainform::~WinMainform()
{
    // Its closing still stops the timers and closes the boxes of this window.
    m_logic.reset();
    // WM_CLOSE may already have destroyed the window and set m_window to null. Otherwise the
    // pointer is cleared first, so windowProc passes the destruction messages to the default
    // procedure.
    if (m_window) {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
}

void WinMainform::buildControls()
{
    // The group box is a sibling of the controls drawn in it, not their parent; create offsets
    // Group places by its position instead.
    m_group = CreateWindowExW(0, L"BUTTON", L"Communication", WS_CHILD | WS_VISIBLE | BS_GROUPBOX,
                              window::layout::GROUP_COMMUNICATION.left, window::layout::GROUP_COMMUNICATION.top,
                              window::layout::GROUP_COMMUNICATION.width, window::layout::GROUP_COMMUNICATION.height,
                              m_window, nullptr, m_instance, nullptr);
    SendMessageW(m_group, WM_SETFONT, reinterpret_cast<WPARAM>(m_boldFont.font()), FALSE);

    const auto& page = window::layout::PAGE_CONTROL;
    // The tab control is also a sibling of the page's controls. WS_CLIPSIBLINGS keeps it from
    // painting over them.
    m_tabs = CreateWindowExW(0, WC_TABCONTROLW, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, page.left, page.top,
                             page.width, page.height, m_window, nullptr, m_instance, nullptr);
    SendMessageW(m_tabs, WM_SETFONT, reinterpret_cast<WPARAM>(m_font.font()), FALSE);
    TCITEMW tab{};
    tab.mask = TCIF_TEXT;
    std::wstring caption = platform::win32::widen(window::layout::PAGE_CAPTION);
    tab.pszText = caption.data();
    SendMessageW(m_tabs, TCM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&tab));
    RECT display{0, 0, page.width, page.height};
    // With FALSE, TabCtrl_AdjustRect shrinks the window rectangle to the display area. Its
    // top-left corner becomes the origin of Page places.
    TabCtrl_AdjustRect(m_tabs, FALSE, &display);
    m_pageOrigin = {page.left + display.left, page.top + display.top};

    m_toolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_window, nullptr, m_instance, nullptr);

    // Creation order is the keyboard order: the operator's path.
    for (size_t i = 0; i < PLACES.size(); ++i)
        m_byName[PLACES[i].name] = create(PLACES[i], FIRST_CONTROL_ID + static_cast<int>(i));
    // Main direct starts checked, and Start starts disabled.
    SendMessageW(control(Control::RBMainDirect), BM_SETCHECK, BST_CHECKED, 0);
    EnableWindow(control(Control::BFUStart), FALSE);
    // The range is 0..100, the range of setProgress's values.
    SendMessageW(control(Control::PBFUProgress), PBM_SETRANGE32, 0, 100);
    // The engine's texts over a whole run exceed the edit's default limit.
    SendMessageW(control(Control::MemoFUState), EM_SETLIMITTEXT, 0, 0);
    SetFocus(control(Control::CBComPort));
}

HWND WinMainform::create(const window::layout::Place& place, int id)
{
    int left = place.left;
    int top = place.top;
    // Place coordinates are relative to their container. The group or page offset turns them into
    // client coordinates of the main window, which is the real parent of every control.
    if (place.container == Container::Group) {
        left += window::layout::GROUP_COMMUNICATION.left;
        top += window::layout::GROUP_COMMUNICATION.top;
    } else if (place.container == Container::Page) {
        left += m_pageOrigin.x;
        top += m_pageOrigin.y;
    }
    const wchar_t* className = L"STATIC";
    DWORD style = WS_CHILD | WS_VISIBLE;
    DWORD exStyle = 0;
    int width = place.width;
    int height = place.height;
    const std::string name = place.name;
    switch (place.kind) {
    case Kind::Label:
        // The file name label shortens in the middle of its path and other value labels at their
        // end; caption labels never shorten.
        style |= SS_LEFT | SS_NOPREFIX | SS_NOTIFY |
                 (name == "LFUFileNameVal" ? SS_PATHELLIPSIS
                  : isValueLabel(name)     ? SS_ENDELLIPSIS
                                           : 0);
        break;
    case Kind::Edit:
        className = L"EDIT";
        exStyle = WS_EX_CLIENTEDGE;
        style |= WS_TABSTOP | ES_AUTOHSCROLL;
        // Only the interface edits accept digits alone. The address and baud rate edits take any
        // text and rely on the logic's checks.
        if (name.rfind("EInterfaceNumber", 0) == 0)
            style |= ES_NUMBER;
        break;
    case Kind::ComboBox:
        className = L"COMBOBOX";
        style |= WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
        // For a drop-down list, the window height includes the opened list.
        height = 200; // with its list
        break;
    case Kind::RadioButton:
        className = L"BUTTON";
        // WS_GROUP on the first radio button starts the group that the arrow keys move through,
        // and its tab stop lets Tab reach the group.
        style |= BS_AUTORADIOBUTTON | (name == "RBMainDirect" ? WS_GROUP | WS_TABSTOP : 0);
        break;
    case Kind::PushButton:
        className = L"BUTTON";
        // WS_GROUP on BWakeUp starts a new group, ending the one before it in creation order.
        style |= WS_TABSTOP | BS_PUSHBUTTON | BS_MULTILINE | (name == "BWakeUp" ? WS_GROUP : 0);
        break;
    case Kind::Memo:
        className = L"EDIT";
        exStyle = WS_EX_CLIENTEDGE;
        style |= WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL;
        break;
    case Kind::ProgressBar: className = PROGRESS_CLASSW; break;
    }
    // Sizes of zero are raised to 1; labels and radio buttons are resized to their text right
    // after anyway.
    HWND created = CreateWindowExW(exStyle, className, platform::win32::widen(place.text).c_str(), style, left, top,
                                   std::max(width, 1), std::max(height, 1), m_window,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance, nullptr);
    SendMessageW(created, WM_SETFONT, reinterpret_cast<WPARAM>(name == "BFUStart" ? m_startFont.font() : m_font.font()),
                 FALSE);
    if (place.kind == Kind::Label) {
        fitLabel(created, place.text);
    } else if (place.kind == Kind::RadioButton) {
        const SIZE size = textSize(created, place.text);
        // A radio button is sized to its caption plus the check box and 8 pixels, and its height
        // is at least the check box's plus 2.
        SetWindowPos(created, nullptr, 0, 0, size.cx + GetSystemMetrics(SM_CXMENUCHECK) + 8,
                     std::max<int>(size.cy, GetSystemMetrics(SM_CYMENUCHECK)) + 2, SWP_NOMOVE | SWP_NOZORDER);
    }
    return created;
}

void WinMainform::fitLabel(HWND label, const std::string& text)
{
    // An entry in m_fullText marks the label as fitted. From then on, text() returns the stored
    // text and setText() comes back here.
    m_fullText[label] = text;
    RECT place{};
    GetWindowRect(label, &place);
    // Converts the label's screen rectangle to main-window client coordinates; the two points are
    // its corners.
    MapWindowPoints(nullptr, m_window, reinterpret_cast<POINT*>(&place), 2);
    // A transparent label does not erase its old text: what lies under it is
    // drawn again first.
    RedrawWindow(m_window, &place, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    setWindowText(label, text);
    const SIZE size = textSize(label, text);
    int width = size.cx;
    // A value grows up to the state box beside it and shortens beyond (the
    // label's ellipsis); the logic sets its whole text as the tooltip.
    const int index = GetDlgCtrlID(label) - FIRST_CONTROL_ID;
    // Only value labels are capped, at the state box's left edge in client coordinates minus two
    // gaps minus the label's left. With a page origin x of 10, a memo left of 200 and a label at
    // 100, the cap is 10 + 200 - 6 - 100 = 104.
    if (index >= 0 && index < static_cast<int>(PLACES.size()) && isValueLabel(PLACES[index].name)) {
        // PLACES must contain MemoFUState, because memo is used without checking against end.
        const auto memo = std::find_if(PLACES.begin(), PLACES.end(), [](const window::layout::Place& place) {
            return std::string(place.name) == "MemoFUState";
        });
        width = std::min<int>(width, m_pageOrigin.x + memo->left - 2 * LABEL_GAP - place.left);
    }
    // The room of a text as wide as the label would still get an ellipsis.
    SetWindowPos(label, nullptr, 0, 0, std::max(width, 1) + LABEL_GAP, size.cy, SWP_NOMOVE | SWP_NOZORDER);
}

HWND WinMainform::control(Control which) const
{
    const auto found = m_byName.find(controlName(which));
    return found == m_byName.end() ? nullptr : found->second;
}

void WinMainform::show()
{
    // Centred on the screen of the pointer; a window larger than the screen
    // keeps its title bar on it.
    POINT pointer{};
    GetCursorPos(&pointer);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT area = monitor.rcWork;
    RECT frame{};
    GetWindowRect(m_window, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    // With a work area 1920 wide and a window 600 wide, left is 660. A window 2000 wide gives -40,
    // which is clamped to the area's left edge so the title bar stays visible.
    const int left = std::max<int>(area.left, area.left + (area.right - area.left - width) / 2);
    const int top = std::max<int>(area.top, area.top + (area.bottom - area.top - height) / 2);
    SetWindowPos(m_window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(m_window, SW_SHOWNORMAL);
    UpdateWindow(m_window);
    // FormShow runs only after the window is visible and painted.
    m_logic->FormShow();
}

bool WinMainform::translateKeyboard(MSG& msg)
{
    // F1 opens About from any window whose root is the main window, before IsDialogMessageW sees
    // the key.
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_F1 && GetAncestor(msg.hwnd, GA_ROOT) == m_window) {
        m_logic->MenuAboutClick();
        return true;
    }
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN) {
        // Return and Enter press the focused button, as Space does.
        const HWND focus = GetFocus();
        // Only these four buttons are clicked this way; Return elsewhere goes on to
        // IsDialogMessageW.
        for (Control button : {Control::BWakeUp, Control::BCheckDevice, Control::BFUOpenFileBin, Control::BFUStart})
            if (focus && focus == control(button)) {
                SendMessageW(focus, BM_CLICK, 0, 0);
                return true;
            }
    }
    // Gives Tab, the arrow keys and Space their dialog behaviour in the main window. A true result
    // means the message was used and must not be dispatched.
    return IsDialogMessageW(m_window, &msg) != FALSE;
}

LRESULT CALLBACK WinMainform::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* created = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    }
    auto* form = reinterpret_cast<WinMainform*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!form || !form->m_logic)
        return DefWindowProcW(window, message, wParam, lParam);
    return form->handle(message, wParam, lParam);
}

LRESULT WinMainform::handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND: onCommand(LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_TIMER:
        // KillTimer does not remove WM_TIMER messages already queued, so the flags drop a tick
        // that arrives after stopTimer.
        if (wParam == TIMER_FIRMWARE_STATE && m_timerActive[0])
            m_logic->TimerFirmwareStateTimer();
        else if (wParam == TIMER_WAKE_UP && m_timerActive[1])
            m_logic->TimerWakeUpTimer();
        return 0;
    // An edit control gets the mark colour only while it is marked; unmarked edits go to
    // DefWindowProcW. A read-only edit such as the state box sends WM_CTLCOLORSTATIC instead.
    case WM_CTLCOLOREDIT:
        if (!m_marked.count(reinterpret_cast<HWND>(lParam)))
            break;
        [[fallthrough]];
    case WM_CTLCOLORSTATIC:
        return reinterpret_cast<LRESULT>(colourFor(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam)));
    case WM_ENDSESSION:
        // The session ends: nobody is there to answer the question.
        if (wParam)
            m_logic->closeWithoutAsking();
        return 0;
    case WM_CLOSE:
        // When FormCloseQuery refuses, the window stays and nothing else happens. Otherwise the
        // pointer is cleared before DestroyWindow, and a null m_window tells the destructor and
        // stopTimer that the window is gone.
        if (m_logic->FormCloseQuery()) {
            SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
            DestroyWindow(m_window);
            m_window = nullptr;
            // Ends the message loop once the main window is destroyed.
            PostQuitMessage(0);
        }
        return 0;
    default: break;
    }
    return DefWindowProcW(m_window, message, wParam, lParam);
}

HBRUSH WinMainform::colourFor(HWND target, HDC dc)
{
    if (!m_marked.count(target)) {
        // The state box, read-only, as a text field; labels on whatever
        // lies under them (the page's colour is the theme's).
        if (target == control(Control::MemoFUState)) {
            SetBkColor(dc, GetSysColor(COLOR_WINDOW));
            return GetSysColorBrush(COLOR_WINDOW);
        }
        SetBkMode(dc, TRANSPARENT);
        // A transparent background with NULL_BRUSH lets whatever lies under a label show through,
        // which is why fitLabel redraws that area before it sets new text.
        return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    }
    // While marked, the state box uses the failure colour and any other control uses the plain
    // mark colour.
    const bool failed = target == control(Control::MemoFUState);
    SetBkColor(dc, failed ? FAILED_COLOUR : RGB(255, 0, 0));
    return failed ? m_failedBrush.brush() : m_markBrush.brush();
}

void WinMainform::onCommand(int id, int notification)
{
    // A menu command arrives with notification 0, and MENU_ABOUT lies far above the control id
    // range.
    if (id == MENU_ABOUT && notification == 0) {
        m_logic->MenuAboutClick();
        return;
    }
    const int index = id - FIRST_CONTROL_ID;
    if (index < 0 || index >= static_cast<int>(PLACES.size()))
        return;
    const std::string name = PLACES[index].name;
    window::Mainform& logic = *m_logic;
    // Change notifications are matched first. For every other case, only BN_CLICKED goes on. Both
    // nested radio buttons call the same handler.
    if (name == "CBComPort" && notification == CBN_SELCHANGE)
        logic.CBComPortChange();
    else if (name == "ENestedAdd1" && notification == EN_CHANGE)
        logic.ENestedAdd1Change();
    else if (name == "ENestedAdd2" && notification == EN_CHANGE)
        logic.ENestedAdd2Change();
    else if (notification != BN_CLICKED)
        return;
    else if (name == "BFUOpenFileBin")
        logic.BFUOpenFileBinClick();
    else if (name == "BCheckDevice")
        logic.BCheckDeviceClick();
    else if (name == "BFUStart")
        logic.BFUStartClick();
    else if (name == "BWakeUp")
        logic.BWakeUpClick();
    else if (name == "RBMainDirect")
        logic.RBMainDirectClick();
    else if (name == "RBNested1ThroughMain" || name == "RBNested2ThroughMain")
        logic.RBNested1ThroughMainClick();
}

// ---------------------------------------------------------------------------
// window::MainformView

std::string WinMainform::text(Control which) const
{
    HWND target = control(which);
    // A fitted label returns its full text, not the shortened text it shows.
    if (const auto full = m_fullText.find(target); full != m_fullText.end())
        return full->second;
    if (which == Control::CBComPort) {
        const LRESULT index = SendMessageW(target, CB_GETCURSEL, 0, 0);
        if (index == CB_ERR)
            return {};
        // The buffer holds the entry plus its terminator, then is cut at the first NUL.
        std::wstring entry(static_cast<size_t>(SendMessageW(target, CB_GETLBTEXTLEN, index, 0)) + 1, L'\0');
        SendMessageW(target, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(entry.data()));
        entry.resize(wcslen(entry.c_str()));
        return platform::win32::narrow(entry);
    }
    return windowText(target);
}

void WinMainform::setText(Control which, const std::string& text)
{
    HWND target = control(which);
    // A fitted label is refitted through fitLabel, which handles the redraw and shortening; the
    // state box gets its breaks turned into CR LF first.
    if (m_fullText.count(target))
        fitLabel(target, text);
    else
        setWindowText(target, which == Control::MemoFUState ? withCrLf(text) : text);
}

void WinMainform::setEnabled(Control which, bool enabled)
{
    EnableWindow(control(which), enabled ? TRUE : FALSE);
}

void WinMainform::setVisible(Control which, bool visible)
{
    ShowWindow(control(which), visible ? SW_SHOW : SW_HIDE);
}

bool WinMainform::isChecked(Control which) const
{
    return SendMessageW(control(which), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void WinMainform::setToolTip(Control which, const std::string& text)
{
    HWND target = control(which);
    std::wstring wide = platform::win32::widen(text);
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = m_window;
    tool.uId = reinterpret_cast<UINT_PTR>(target);
    tool.lpszText = wide.data();
    // The first call for a control adds a tool, and later calls only change its text. TTF_SUBCLASS
    // lets the tooltip follow the pointer over the control without relayed messages.
    if (m_tipped.insert(target).second)
        SendMessageW(m_toolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    else
        SendMessageW(m_toolTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

void WinMainform::setMarked(Control which, bool marked)
{
    HWND target = control(which);
    if (marked)
        m_marked.insert(target);
    else
        m_marked.erase(target);
    // Repainting makes the control ask for its colours again through WM_CTLCOLOR*, so the new mark
    // shows.
    InvalidateRect(target, nullptr, TRUE);
}

void WinMainform::updateNow(Control which)
{
    HWND target = control(which);
    InvalidateRect(target, nullptr, TRUE);
    // Paints at once rather than waiting for the message loop, which may be held up by the caller.
    UpdateWindow(target);
}

void WinMainform::setEntries(Control which, const std::vector<std::string>& entries)
{
    // CB_SETCURSEL sends no change notification.
    HWND list = control(which);
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    for (const std::string& entry : entries)
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(platform::win32::widen(entry).c_str()));
    // With no entries, nothing is selected and selectedIndex returns -1.
    if (!entries.empty())
        SendMessageW(list, CB_SETCURSEL, 0, 0);
}

int WinMainform::selectedIndex(Control which) const
{
    const LRESULT index = SendMessageW(control(which), CB_GETCURSEL, 0, 0);
    return index == CB_ERR ? -1 : static_cast<int>(index);
}

void WinMainform::appendLine(const std::string& line)
{
    HWND memo = control(Control::MemoFUState);
    const int length = GetWindowTextLengthW(memo);
    // A break goes before every line except the first, so the box never ends with an empty line.
    const std::string text = (length > 0 ? "\r\n" : "") + withCrLf(line);
    // Placing the caret at the end and replacing the empty selection appends the text without
    // setting the whole contents again.
    SendMessageW(memo, EM_SETSEL, length, length);
    SendMessageW(memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(platform::win32::widen(text).c_str()));
    SendMessageW(memo, EM_SCROLLCARET, 0, 0);
}

void WinMainform::setProgress(int value)
{
    SendMessageW(control(Control::PBFUProgress), PBM_SETPOS, value, 0);
}

void WinMainform::startTimer(window::Timer which, uint32_t intervalMs)
{
    const bool firmware = which == window::Timer::TimerFirmwareState;
    m_timerActive[firmware ? 0 : 1] = true;
    // The interval is raised to at least 1 ms. Calling SetTimer again with the same id replaces
    // the running timer.
    SetTimer(m_window, firmware ? TIMER_FIRMWARE_STATE : TIMER_WAKE_UP, std::max<uint32_t>(intervalMs, 1), nullptr);
}

void WinMainform::stopTimer(window::Timer which)
{
    const bool firmware = which == window::Timer::TimerFirmwareState;
    m_timerActive[firmware ? 0 : 1] = false;
    // After WM_CLOSE has destroyed the window, m_window is null and only the flag changes.
    if (m_window)
        KillTimer(m_window, firmware ? TIMER_FIRMWARE_STATE : TIMER_WAKE_UP);
}

bool WinMainform::isTimerActive(window::Timer which) const
{
    return m_timerActive[which == window::Timer::TimerFirmwareState ? 0 : 1];
}

std::optional<std::string> WinMainform::chooseFirmwareFile(const std::string& folder)
{
    // "Bin files (*.bin;*.bi2)", then the patterns, each ending in a NUL.
    std::string patterns;
    for (const char* pattern : window::FIRMWARE_FILE_FILTER.patterns)
        patterns += (patterns.empty() ? "" : ";") + std::string(pattern);
    // With "Bin files" and the patterns *.bin and *.bi2, this builds "Bin files
    // (*.bin;*.bi2)\0*.bin;*.bi2\0". The string's own terminator then adds the final NUL that ends
    // the list.
    std::wstring filter = platform::win32::widen(std::string(window::FIRMWARE_FILE_FILTER.name) + " (" + patterns +
                                                 ")");
    filter.push_back(L'\0');
    filter += platform::win32::widen(patterns);
    filter.push_back(L'\0');
    // The buffer is large enough for long paths, and nMaxFile below tells the dialog its size.
    std::wstring file(32768, L'\0');
    const std::wstring initial = platform::win32::widen(folder);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = m_window;
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrInitialDir = initial.c_str();
    // OFN_NOCHANGEDIR keeps the process's current folder unchanged after the dialog closes.
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_EXPLORER;
    // Waits for the operator only: its own loop dispatches to the UI
    // bridge, which serves every call the engine's threads wait for.
    if (!GetOpenFileNameW(&dialog))
        return std::nullopt;
    file.resize(wcslen(file.c_str()));
    return platform::win32::narrow(file);
}

std::string WinMainform::homeFolder() const
{
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    // Returns an empty string when USERPROFILE is not set.
    return profile ? platform::win32::narrow(profile) : std::string();
}

bool WinMainform::askCloseDuringRun(const std::string& text)
{
    auto* bridge = platform::win32::Win32UiBridge::installed();
    // Without an installed bridge no question can be shown, so the answer is No.
    if (!bridge)
        return false;
    // No is the default button. m_closeQuestion is passed to modalBox, and dismissCloseQuestion
    // hands it to closeBox to answer IDNO.
    return bridge->modalBox(text, startup::APPLICATION_TITLE, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2,
                            &m_closeQuestion) == IDYES;
}

void WinMainform::dismissCloseQuestion()
{
    platform::win32::Win32UiBridge::closeBox(m_closeQuestion, IDNO);
}

void WinMainform::closeWindow()
{
    // Goes through WM_CLOSE, so FormCloseQuery still decides whether the window closes.
    if (m_window)
        SendMessageW(m_window, WM_CLOSE, 0, 0);
}

void WinMainform::setBoxesClosing(bool closing)
{
    if (auto* bridge = platform::win32::Win32UiBridge::installed())
        bridge->setClosing(closing);
}

void WinMainform::showAbout()
{
    // When m_about is null, nothing is shown.
    if (!m_about)
        return;
    RECT frame{};
    GetWindowRect(m_window, &frame);
    // The box's place is derived from the top-left corner of the main window's frame in screen
    // coordinates.
    m_about->show(frame.left, frame.top);
}
