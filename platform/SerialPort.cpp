// What a serial port does the same on every system; the system's calls are
// in posix/ and win32/.
#include "platform/SerialPort.h"

namespace platform {

const SerialDriver& SerialDriver::system()
{
    static const SerialDriver kernel;
    return kernel;
}

SerialPort::~SerialPort()
{
    close();
}

bool SerialPort::fail(Status status, const std::string& cause)
{
    m_status = status;
    m_errorText = m_path + ": " + cause;
    return false;
}

bool SerialPort::probe(const std::string& path, std::string* reason, Status* status)
{
    SerialPort port;
    const bool ok = port.open(path, /*lowLatency=*/false) && port.close();
    if (reason)
        *reason = ok ? std::string() : port.errorText();
    if (status)
        *status = ok ? Status::Ok : port.status();
    return ok;
}

} // namespace platform
