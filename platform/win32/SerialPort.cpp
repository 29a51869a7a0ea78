// A COM port on Windows: CreateFileW on "\\.\COMn" without sharing (the
// system's exclusive use), the DCB and COMMTIMEOUTS found at opening saved
// and restored, every line and flow-control field set and read back.
// Overlapped I/O, so that a read and a write on two threads never queue
// behind each other and a write can be given up at its limit.
#include "platform/SerialPort.h"

#include "platform/win32/Win32.h"

#include <mmsystem.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

struct Saved {
    DCB dcb;
    COMMTIMEOUTS timeouts;
};
static_assert(sizeof(Saved) <= sizeof(SerialPort::SavedLine::bytes));

constexpr DWORD READ_LIMIT_MS = 50;

HANDLE handleOf(int fd)
{
    return win32::toHandle(fd);
}

// One overlapped operation with its own event; the event ends with it.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped()
    {
        if (ov.hEvent)
            CloseHandle(ov.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
};

// What the driver must hold for the port to work as the tool needs it: raw
// bytes, no flow control of any kind, DTR and RTS on (adapters powered from
// them), nothing replaced or dropped.
void rawLine(DCB& dcb, uint32_t baud, uint32_t stopBits)
{
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = FALSE; // matters only with XON/XOFF input, which is off
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
}

// The fields that differ between what was asked and what the driver holds.
std::string mismatchOf(const DCB& wanted, const DCB& got)
{
    std::string text;
    auto check = [&text](const char* name, unsigned a, unsigned b) {
        if (a != b)
            text += (text.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(b) + " instead of " +
                    std::to_string(a);
    };
    check("baud rate", wanted.BaudRate, got.BaudRate);
    check("data bits", wanted.ByteSize, got.ByteSize);
    check("parity", wanted.Parity, got.Parity);
    check("stop bits", wanted.StopBits, got.StopBits);
    check("binary", wanted.fBinary, got.fBinary);
    check("parity check", wanted.fParity, got.fParity);
    check("CTS flow", wanted.fOutxCtsFlow, got.fOutxCtsFlow);
    check("DSR flow", wanted.fOutxDsrFlow, got.fOutxDsrFlow);
    check("DTR control", wanted.fDtrControl, got.fDtrControl);
    check("DSR sensitivity", wanted.fDsrSensitivity, got.fDsrSensitivity);
    check("XOFF continue", wanted.fTXContinueOnXoff, got.fTXContinueOnXoff);
    check("XON/XOFF output", wanted.fOutX, got.fOutX);
    check("XON/XOFF input", wanted.fInX, got.fInX);
    check("error char", wanted.fErrorChar, got.fErrorChar);
    check("null stripping", wanted.fNull, got.fNull);
    check("RTS control", wanted.fRtsControl, got.fRtsControl);
    check("abort on error", wanted.fAbortOnError, got.fAbortOnError);
    return text;
}

// Errors that mean the device went away (an unplugged adapter) rather than a
// failed call.
bool hungUp(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED ||
           error == ERROR_GEN_FAILURE || error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE;
}

} // namespace

// No serial_struct on Windows: the driver keeps its latency in its own settings.
int SerialDriver::getSerial(int, serial_struct&) const
{
    return -1;
}

int SerialDriver::setSerial(int, const serial_struct&) const
{
    return -1;
}

bool SerialPort::failErrno(int error, const char* what)
{
    switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST: return fail(Status::NoSuchDevice, "no such device");
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return fail(Status::InUse, "in use by another program");
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: return fail(Status::NotASerialDevice, "not a serial device");
    default: return fail(Status::Failed, std::string(what) + " failed: " + win32::errorText(static_cast<DWORD>(error)));
    }
}

bool SerialPort::open(const std::string& path, bool)
{
    close();
    m_path = path;
    m_status = Status::Ok;
    m_errorText.clear();

    // No sharing: a COM port is the system's to give to one program only.
    HANDLE port = CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return failErrno(static_cast<int>(GetLastError()), "open");
    Saved saved{};
    saved.dcb.DCBlength = sizeof saved.dcb;
    if (!GetCommState(port, &saved.dcb) || !GetCommTimeouts(port, &saved.timeouts)) {
        const DWORD error = GetLastError();
        CloseHandle(port);
        if (error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_HANDLE || error == ERROR_NOT_SUPPORTED)
            return fail(Status::NotASerialDevice, "not a serial device");
        return failErrno(static_cast<int>(error), "reading the line settings");
    }
    std::memcpy(m_saved.bytes.data(), &saved, sizeof saved);
    m_saved.valid = true;
    m_fd = win32::toInt(port);
    // The port worker looks at the line every 2 ms: the system's timers
    // must then tick every millisecond, not every 15.6, while a port is open.
    timeBeginPeriod(1);
    return true;
}

void SerialPort::requestLowLatency() {}

void SerialPort::restoreLowLatency() {}

bool SerialPort::configure(uint32_t baud, uint32_t stopBits)
{
    if (m_fd == -1)
        return fail(Status::Failed, "not open");
    if (baud == 0)
        return fail(Status::SettingsRejected, "baud rate 0 not supported");
    if (stopBits != 1 && stopBits != 2)
        return fail(Status::SettingsRejected, std::to_string(stopBits) + " stop bits not supported");
    HANDLE port = handleOf(m_fd);
    DCB wanted{};
    wanted.DCBlength = sizeof wanted;
    if (!GetCommState(port, &wanted))
        return failErrno(static_cast<int>(GetLastError()), "reading the line settings");
    rawLine(wanted, baud, stopBits);
    if (!SetCommState(port, &wanted))
        return fail(Status::SettingsRejected, "line settings not accepted: " + win32::errorText(GetLastError()));
    DCB got{};
    got.DCBlength = sizeof got;
    if (!GetCommState(port, &got))
        return failErrno(static_cast<int>(GetLastError()), "reading the line settings");
    if (const std::string mismatch = mismatchOf(wanted, got); !mismatch.empty())
        return fail(Status::SettingsRejected, "line settings not accepted: " + mismatch);
    // Reads return at once with what is there; writes are bounded by
    // writeAll itself.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(port, &timeouts))
        return failErrno(static_cast<int>(GetLastError()), "setting the time-outs");
    // Whatever waits on the line now would be taken as the start of the first
    // answer.
    if (!PurgeComm(port, PURGE_RXCLEAR | PURGE_RXABORT))
        return failErrno(static_cast<int>(GetLastError()), "discarding pending input");
    return true;
}

long SerialPort::read(uint8_t* buffer, size_t size, std::string* why) const
{
    auto failed = [why](const std::string& cause) {
        if (why)
            *why = cause;
        return -1L;
    };
    if (m_fd == -1)
        return failed("not open");
    HANDLE port = handleOf(m_fd);
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(port, &errors, &stat)) {
        const DWORD error = GetLastError();
        return failed(hungUp(error) ? std::string("the line hung up") : "read failed: " + win32::errorText(error));
    }
    if (size == 0 || stat.cbInQue == 0)
        return 0;
    Overlapped op;
    if (!op.ov.hEvent)
        return failed("read failed: " + win32::errorText(GetLastError()));
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>({size, stat.cbInQue, 0x10000}));
    DWORD got = 0;
    // The time-outs make the read return at once with what is there. Not
    // every driver keeps to them (Wine's pseudo-terminals keep a read
    // pending when another program took the bytes first): a read still
    // pending after READ_LIMIT_MS is cancelled with what it has.
    if (!ReadFile(port, buffer, wanted, &got, &op.ov)) {
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING)
            return failed(hungUp(error) ? std::string("the line hung up") : "read failed: " + win32::errorText(error));
        if (WaitForSingleObject(op.ov.hEvent, READ_LIMIT_MS) != WAIT_OBJECT_0)
            CancelIoEx(port, &op.ov);
        // Bounded: the read has ended or was cancelled.
        if (!GetOverlappedResult(port, &op.ov, &got, TRUE)) {
            error = GetLastError();
            if (error == ERROR_OPERATION_ABORTED)
                return static_cast<long>(got);
            return failed(hungUp(error) ? std::string("the line hung up") : "read failed: " + win32::errorText(error));
        }
    }
    return static_cast<long>(got);
}

long SerialPort::bytesWaiting() const
{
    DWORD errors = 0;
    COMSTAT stat{};
    if (m_fd == -1 || !ClearCommError(handleOf(m_fd), &errors, &stat))
        return -1;
    return static_cast<long>(stat.cbInQue);
}

bool SerialPort::writeAll(const uint8_t* data, size_t count, std::string* why, int timeLimitMs) const
{
    auto failed = [why](const std::string& cause) {
        if (why)
            *why = cause;
        return false;
    };
    if (m_fd == -1)
        return failed("not open");
    HANDLE port = handleOf(m_fd);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeLimitMs, 0));
    size_t done = 0;
    while (done < count) {
        Overlapped op;
        if (!op.ov.hEvent)
            return failed("write failed: " + win32::errorText(GetLastError()));
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 0x10000));
        DWORD written = 0;
        if (!WriteFile(port, data + done, chunk, &written, &op.ov)) {
            DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING)
                return failed(hungUp(error) ? std::string("the line hung up")
                                            : "write failed: " + win32::errorText(error));
            // No limit only for a caller that gives none; the command
            // manager always gives its budget (rule "write").
            DWORD waitMs = INFINITE;
            if (timeLimitMs >= 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                waitMs = static_cast<DWORD>(std::max<long long>(left, 0));
            }
            // rule write: a write that cannot drain gives up at its limit
            if (WaitForSingleObject(op.ov.hEvent, waitMs) != WAIT_OBJECT_0) {
                // What the driver still holds must not go out later as half a frame.
                CancelIoEx(port, &op.ov);
                GetOverlappedResult(port, &op.ov, &written, TRUE);
                PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR);
                return failed("write timed out: the line takes no more output");
            }
            if (!GetOverlappedResult(port, &op.ov, &written, FALSE)) {
                error = GetLastError();
                return failed(hungUp(error) ? std::string("the line hung up")
                                            : "write failed: " + win32::errorText(error));
            }
        }
        done += written;
        if (written == 0 && timeLimitMs >= 0 && Clock::now() >= deadline) {
            PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR);
            return failed("write timed out: the line takes no more output");
        }
    }
    return true;
}

bool SerialPort::close()
{
    if (m_fd == -1)
        return true;
    HANDLE port = handleOf(m_fd);
    if (m_saved.valid) {
        Saved saved;
        std::memcpy(&saved, m_saved.bytes.data(), sizeof saved);
        // Fails after the adapter was unplugged: nothing to restore then.
        SetCommState(port, &saved.dcb);
        SetCommTimeouts(port, &saved.timeouts);
    }
    m_fd = -1;
    m_saved.valid = false;
    timeEndPeriod(1);
    if (!CloseHandle(port)) {
        fail(Status::Failed, "close failed: " + win32::errorText(GetLastError()));
        return false;
    }
    return true;
}

} // namespace platform
