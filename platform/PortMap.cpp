// How a COM number is looked up, the same on every system; what the
// automatic rule finds is the system's own (posix/, win32/).
#include "platform/PortMap.h"

#include "platform/DataDirectory.h"

namespace platform {

PortMap::PortMap(std::string dataDirectory, std::string devDirectory, std::string sysTtyDirectory)
    : m_dataDirectory(std::move(dataDirectory)), m_devDirectory(std::move(devDirectory)),
      m_sysTtyDirectory(std::move(sysTtyDirectory))
{
}

std::string PortMap::dataDirectory() const
{
    return m_dataDirectory ? *m_dataDirectory : platform::dataDirectory();
}

void PortMap::pin(int port, std::string device)
{
    m_pins[port] = std::move(device);
}

std::string PortMap::resolve(int port) const
{
    if (port < FIRST_PORT || port > LAST_PORT)
        return {};
    if (std::string pinned = pinnedDevice(port); !pinned.empty())
        return pinned;
    return automaticDevice(port);
}

} // namespace platform
