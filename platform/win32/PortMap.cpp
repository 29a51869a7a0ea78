// COM n on Windows is the system's port of that number. The list is what the
// serial drivers registered (HARDWARE\DEVICEMAP\SERIALCOMM), in numeric order.
#include "platform/PortMap.h"

#include "platform/DataDirectory.h"
#include "platform/SerialPort.h"
#include "platform/win32/Win32.h"

#include <algorithm>
#include <cwctype>

namespace platform {

namespace {

std::string devicePath(int port)
{
    // The literal yields the prefix \\.\COM, so port 12 gives \\.\COM12; this device-namespace
    // form also reaches ports above 9.
    return "\\\\.\\COM" + std::to_string(port);
}

// "COM12" gives 12; anything else -1.
int comNumber(const std::wstring& name)
{
    // The prefix match ignores case, and at least one character must follow it, so "COM" alone
    // gives -1.
    if (name.size() < 4 || _wcsnicmp(name.c_str(), L"COM", 3) != 0)
        return -1;
    int n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        // Growth stops once n passes 100000, so a long digit run gives -1 rather than overflowing
        // int.
        if (!iswdigit(name[i]) || n > 100000)
            return -1;
        n = n * 10 + (name[i] - L'0');
    }
    return n;
}

std::vector<int> registeredPorts()
{
    std::vector<int> ports;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        wchar_t data[64];
        DWORD nameLength = 256;
        // One wchar_t stays free so the terminator written after the call always fits, since
        // registry string data need not end in one.
        DWORD dataBytes = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                          &dataBytes);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        // A value the buffers cannot hold or that is not a string is skipped, and enumeration goes
        // on with the next index.
        if (result != ERROR_SUCCESS || type != REG_SZ)
            continue;
        data[dataBytes / sizeof(wchar_t)] = L'\0';
        const int n = comNumber(data);
        if (n >= PortMap::FIRST_PORT && n <= PortMap::LAST_PORT)
            ports.push_back(n);
    }
    RegCloseKey(key);
    // Sorted and deduplicated because two registered values can name the same COM number.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

} // namespace

PortMap::PortMap() = default;

std::string PortMap::pinnedDevice(int port) const
{
    const auto pinned = m_pins.find(port);
    return pinned != m_pins.end() ? pinned->second : std::string();
}

std::vector<std::string> PortMap::detectedDevices() const
{
    std::vector<std::string> devices;
    for (int n : registeredPorts())
        devices.push_back(devicePath(n));
    return devices;
}

std::string PortMap::automaticDevice(int port) const
{
    return devicePath(port);
}

std::string PortMap::stableNameOf(const std::string&) const
{
    // Windows ports have no stable name here, so the result is always empty.
    return {};
}

std::vector<PortEntry> PortMap::list(int lastPort, bool skipInUse) const
{
    std::vector<int> numbers = registeredPorts();
    // Pinned ports are listed even when no driver registered them.
    for (const auto& [n, device] : m_pins)
        numbers.push_back(n);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<PortEntry> entries;
    for (int n : numbers) {
        // The upper bound is the smaller of lastPort and LAST_PORT, so a lastPort of 5 keeps 1 to
        // 5 even if more are registered.
        if (n < FIRST_PORT || n > std::min(lastPort, LAST_PORT))
            continue;
        PortEntry entry;
        entry.number = n;
        entry.device = pinnedDevice(n);
        entry.pinned = !entry.device.empty();
        if (!entry.pinned)
            entry.device = devicePath(n);
        // With skipInUse, any entry whose device fails the probe is left out of the list.
        if (skipInUse && !SerialPort::probe(entry.device))
            continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string PortMap::automaticSource()
{
    return "among the system's serial ports";
}

} // namespace platform
