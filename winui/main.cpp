// rs485-upgrader.exe: the window program on Windows. Start-up settles the
// data directory, reads the command line and configures the diagnostics
// before any window or worker thread exists, then runs the window until it
// closes.
#include "cmdline/CommandLine.h"
#include "diagnostics/Globalfunctions.h"
#include "platform/DataDirectory.h"
#include "platform/StandardDescriptors.h"
#include "platform/StopRequests.h"
#include "platform/UiBridge.h"
#include "platform/win32/Win32UiBridge.h"
#include "startup/StartupRules.h"
#include "winui/WinAbout.h"
#include "winui/WinApi.h"
#include "winui/WinMainform.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Long enough for a lock held by another station for a moment.
constexpr std::chrono::milliseconds EXIT_FLUSH_LIMIT{2000};

void showFailure(const std::string& what)
{
    MessageBoxW(nullptr, platform::win32::widen(what).c_str(),
                platform::win32::widen(startup::APPLICATION_TITLE).c_str(), MB_OK | MB_ICONERROR);
}

// -DebugMsg: a console of the program's own for the diagnostics, titled with
// its name; its Close item is removed, so that closing the console cannot
// end the program. Standard error leads there from now on.
void openDebugConsole()
{
    if (!AllocConsole()) {
        char code[16];
        std::snprintf(code, sizeof code, "%04lX", GetLastError());
        showFailure(std::string("Unable to open output console (error 0x") + code + ")");
        return;
    }
    SetConsoleTitleW(platform::win32::widen(startup::APPLICATION_NAME).c_str());
    if (HWND console = GetConsoleWindow())
        if (HMENU menu = GetSystemMenu(console, FALSE))
            DeleteMenu(menu, SC_CLOSE, MF_BYCOMMAND);
    SetConsoleOutputCP(CP_UTF8);
    const int output = _open("CONOUT$", _O_WRONLY | _O_BINARY);
    if (output >= 0) {
        _dup2(output, 2);
        _close(output);
    }
}

// Ctrl-C, Ctrl-Break in the debug console, the logoff or shutdown: the
// window closes as its close button does, without the question about a
// running upgrade (nobody may be there to answer), so that a run ends
// through the window's own closing and the port is given back.
class StopWatcher {
public:
    StopWatcher(WinMainform& form, platform::UiBridge& bridge)
        : m_thread([this, &form, &bridge] {
              while (m_requests.next() != 0) {
                  m_requests.markTaken();
                  // Posted, never waited for: the UI thread may be joining this one.
                  bridge.post([&form] { form.closeWithoutAsking(); });
              }
          })
    {
    }
    ~StopWatcher()
    {
        m_requests.close();
        // Safe without limit: after close() next() returns at once, and this
        // thread waits for nobody.
        m_thread.join();
    }
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

private:
    platform::StopRequests m_requests;
    std::thread m_thread;
};

// The thread's own loop: the About box and the main window get their
// keyboard first (Tab, Return on buttons, F1).
void runMessageLoop(WinMainform& form, const WinAbout& about)
{
    MSG msg;
    // Without limit: this is the UI thread's own loop, which waits for no
    // thread and serves every call the others wait for (the bridge's
    // window); the window's closing ends it.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (about.handle() && IsDialogMessageW(about.handle(), &msg))
            continue;
        if (form.handle() && form.translateKeyboard(msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

int upgraderMain(HINSTANCE instance)
{
    if (!platform::secureStandardDescriptors())
        return 1;
    std::vector<std::string> arguments = platform::programArguments(0, nullptr);
    if (std::find(arguments.begin() + std::min<size_t>(1, arguments.size()), arguments.end(),
                  startup::OPTION_DEBUG_MSG) != arguments.end())
        openDebugConsole();
    const std::string dataDirectory = platform::dataDirectory();
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    const startup::StartupOutputs outputs = startup::readCommandLine(static_cast<int>(argv.size()), argv.data());
    startup::configureDiagnostics(outputs, dataDirectory);

    INITCOMMONCONTROLSEX controls{sizeof controls,
                                  ICC_STANDARD_CLASSES | ICC_TAB_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);

    // Installed before the window starts its display thread and the engine.
    platform::win32::Win32UiBridge bridge([](const std::string& text) { writeToConsole(text); });
    platform::UiBridge::install(&bridge);
    {
        WinMainform form(instance);
        WinAbout about(instance, form.handle());
        form.setAbout(&about);
        bridge.setOwnerWindow(form.handle());
        StopWatcher stops(form, bridge);
        form.show();
        if (!form.isClosing())
            runMessageLoop(form, about);
        bridge.setOwnerWindow(nullptr);
    }
    platform::UiBridge::install(nullptr);
    // The window and its threads are gone: what the diagnostics still queue
    // reaches the file and the console, or a file of its own, bounded.
    flushDiagnostics(EXIT_FLUSH_LIMIT);
    return 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    return cmdline::runGuarded([&] { return upgraderMain(instance); },
                               [](const std::string& what) { showFailure("Internal error: " + what); });
}
