#pragma once
// rs485-upgrade --scan: which devices answer on the bus, read once each with
// the short answer time-out; the engine's KWOCBusScan reads, this prints.
#include "cli/CliOptions.h"
#include "cli/Console.h"
#include "cli/Interrupts.h"

#include <functional>
#include <string>
#include <vector>

namespace cli {

// The addresses a scan reads, in order: its range without the PC's own.
std::vector<int> scanAddresses(const Options& options);

// Scans COM `comNumber` (a device path is pinned as COM 1, as for a run):
// a line or a record per device found, then how many and how long. The exit
// status: 0 when a device answered, 1 when none did, 2 when the port could
// not be used (`refused` writes its record first), 128 + signal when one
// stopped the scan.
int runScan(const Options& options, int comNumber, const std::string& portDevice, const Interrupts& interrupts,
            Console& console, const std::function<void(const std::string& why)>& refused);

} // namespace cli
