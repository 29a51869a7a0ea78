// Stop requests on Windows come from the console: its control handler runs
// on a thread of the system's own and queues them for next().
#include "platform/StopRequests.h"

#include "platform/win32/Win32.h"

#include <chrono>
#include <io.h>

namespace platform {

namespace {

// One console handler per process, so one StopRequests at a time is reached.
std::mutex g_lock;
StopRequests* g_requests = nullptr;

// Once the handler returns from a closing console, logoff or shutdown, the
// system ends the process; it allows about 5 s.
constexpr auto CLOSING_GRACE = std::chrono::milliseconds(4500);

int requestOf(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT: return STOP_INTERRUPT;
    case CTRL_BREAK_EVENT: return STOP_TERMINATE;
    default: return STOP_HANGUP; // close, logoff, shutdown
    }
}

BOOL WINAPI onConsoleEvent(DWORD type)
{
    std::lock_guard<std::mutex> registry(g_lock);
    if (!g_requests)
        return FALSE; // the system's default: the process ends
    g_requests->queue(requestOf(type), type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT);
    return TRUE;
}

} // namespace

StopRequests::StopRequests()
{
    std::lock_guard<std::mutex> registry(g_lock);
    if (g_requests)
        return; // not ok: another one takes them
    g_requests = this;
    m_ok = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
    if (!m_ok)
        g_requests = nullptr;
}

StopRequests::~StopRequests()
{
    close();
    if (!m_ok)
        return;
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard<std::mutex> registry(g_lock);
    g_requests = nullptr;
}

// From the console's handler, with g_lock held. A closing console waits here
// until the program has closed its port and written its outcome, or the
// system's grace is nearly over.
void StopRequests::queue(int request, bool returnAtOnce)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_queue.push_back(request);
    m_changed.notify_all();
    if (!returnAtOnce)
        m_changed.wait_for(guard, CLOSING_GRACE, [this] { return m_closed; }); // bounded
}

void StopRequests::close()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = true;
    }
    m_changed.notify_all();
}

void StopRequests::markTaken()
{
    if (m_taken.exchange(true))
        return;
    // A question waiting on the console gives up at once.
    CancelIoEx(GetStdHandle(STD_INPUT_HANDLE), nullptr);
}

int StopRequests::next()
{
    if (!m_ok)
        return 0;
    std::unique_lock<std::mutex> guard(m_lock);
    // Without limit, but rule woken: whoever ends the watching calls close().
    m_changed.wait(guard, [this] { return m_closed || !m_queue.empty(); });
    if (m_queue.empty())
        return 0;
    const int request = m_queue.front();
    m_queue.pop_front();
    return request;
}

std::string readTerminalLine(const StopRequests& requests)
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring line;
    // Without limit, and safe by the waits rule: this thread waits for the
    // operator; a stop request cancels the read (markTaken), and Ctrl-C ends
    // a console read by itself.
    while (!requests.taken()) {
        wchar_t buffer[256];
        DWORD n = 0;
        if (!ReadConsoleW(input, buffer, 256, &n, nullptr) || n == 0 || requests.taken())
            return requests.taken() ? std::string() : win32::narrow(line);
        line.append(buffer, n);
        if (const size_t end = line.find(L'\n'); end != std::wstring::npos) {
            line.resize(end);
            if (!line.empty() && line.back() == L'\r')
                line.pop_back();
            return win32::narrow(line);
        }
    }
    return {};
}

bool isTerminal(int fd)
{
    DWORD mode = 0;
    const intptr_t handle = _get_osfhandle(fd);
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

int processId()
{
    return static_cast<int>(GetCurrentProcessId());
}

} // namespace platform
