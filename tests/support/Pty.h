#pragma once
// A pseudo-terminal whose far end (the master) the test plays, and a port map
// in a temporary data directory that pins COM3 to its device.
#include "platform/PortMap.h"
#include "sim/Pty.h"
#include "unit/comm/TempDir.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

constexpr int PTY_PORT = 3;

class Pty {
public:
    Pty();

    bool ok() const { return m_pty.isOpen(); }
    const std::string& device() const { return m_pty.slavePath(); }
    int master() const { return m_pty.master(); }
    int slave() const { return m_pty.slave(); }
    platform::PortMap portMap() const { return platform::PortMap(m_data.path()); }

    // Far end: what the port wrote, and bytes for the port to read.
    std::vector<uint8_t> readExactly(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Everything that arrives within timeout (used to show that nothing came).
    std::vector<uint8_t> readFor(std::chrono::milliseconds timeout);
    bool send(const std::vector<uint8_t>& bytes);
    // Ends the far end: the port sees a hang-up.
    void closeMaster() { m_pty.close(); }
    void closeSlave() { m_pty.releaseSlave(); }

private:
    TempDir m_data;
    sim::Pty m_pty;
};
