/*
 * Runs the --scan command. It opens a KWOCBusScan on the port, pinning a device path as COM 1, and
 * routes through any router hops from the options. It then probes each address of the scan range
 * once, skipping MASTER_ADDRESS. Each device that answers gets either a tab-separated line or a
 * JSON record. The interrupt signal is checked before every probe, and a lost line or an unsent
 * read ends the scan early. The closing count and elapsed time go to the human stream after a full
 * pass, or to the error stream after an early stop.
 */
#include "cli/Scan.h"

#include "cli/Report.h"
#include "engine/BusScan.h"
#include "engine/Fwupgraderrs485.h"
#include "engine/VersionText.h"

#include <chrono>
#include <cstdio>

namespace cli {
namespace {

constexpr int EXIT_NONE_FOUND = 1;
constexpr int EXIT_PORT_UNUSABLE = 2;

// Only the low byte is printed, so the text always fits the three-character buffer: 10 gives "0A",
// 0x1A5 gives "A5".
std::string hex2(int address)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", address & 0xFF);
    return text;
}

// Address, type and version as the window shows them, tab-separated.
std::string deviceLine(const KWOSBusDevice& device)
{
    return hex2(device.address) + "\t" + KWOCFwUpgraderRS485::deviceTypeText(device.deviceType) + "\t" +
           KWOCFwUpgraderRS485::versionDisplayText(device.firmwareVersion, device.hardwareVersion) + "\n";
}

// One decimal place: an elapsed time of 12.34 s gives "12.3 s".
std::string secondsText(std::chrono::steady_clock::duration elapsed)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
    return text;
}

} // namespace

// The range is inclusive at both ends.
std::vector<int> scanAddresses(const Options& options)
{
    std::vector<int> addresses;
    for (int address = options.scanFirst; address <= options.scanLast; ++address)
        if (address != MASTER_ADDRESS)
            addresses.push_back(address);
    return addresses;
}

int runScan(const Options& options, int comNumber, const std::string& portDevice, const Interrupts& interrupts,
            Console& console, const std::function<void(const std::string& why)>& refused)
{
    platform::PortMap ports;
    if (comNumberOf(options.port) == 0)
        ports.pin(1, options.port); // a device path: this scan's COM 1
    // Filled in parallel, so hop i supplies both the router address and the interface number at
    // index i.
    std::vector<int32_t> routers;
    std::vector<int32_t> interfaces;
    for (const Hop& hop : options.via) {
        routers.push_back(hop.address);
        interfaces.push_back(hop.interfaceNumber);
    }
    KWOCBusScan scan(std::move(ports));
    // On failure the error line is printed first, then `refused` writes its record, and the exit
    // status is 2.
    if (!scan.open(comNumber, options.baudRate, routers, interfaces)) {
        const std::string why = options.port + ": the port could not be opened for the scan";
        console.error("rs485-upgrade: " + why + "\n");
        refused(why);
        return EXIT_PORT_UNUSABLE;
    }
    const std::vector<int> addresses = scanAddresses(options);
    if (!options.quiet)
        console.human("Scanning " + std::to_string(addresses.size()) + " addresses (" + hex2(addresses.front()) + "-" +
                          hex2(addresses.back()) + "), " + std::to_string(scan.answerTimeout()) +
                          " ms answer time-out\n",
                      true);
    if (!options.json && !options.quiet)
        console.human("Address\tType/Model\tFW/HW version\n", true);
    const auto started = std::chrono::steady_clock::now();
    int found = 0;
    std::string stop; // why the scan ended early; empty: it ran through
    int status = 0;
    for (int address : addresses) {
        // Between two reads, each bounded by the short time-out: a signal
        // ends the scan within one of them.
        if (const int signal = interrupts.signal().load(); signal != 0) {
            stop = "Scan interrupted before " + hex2(address) + ".";
            status = Interrupts::exitCode(signal);
            break;
        }
        KWOSBusDevice device;
        const KWOEProbe probe = scan.probe(address, device);
        // A lost line or a read that could not be sent ends the whole scan with status 2. Any
        // other result that is not Answered means no device at that address, and the scan moves
        // on.
        if (probe == KWOEProbe::LineLost || probe == KWOEProbe::Refused) {
            stop = probe == KWOEProbe::LineLost
                       ? "The line failed at " + hex2(address) + "; the scan stopped."
                       : "The read of " + hex2(address) + " could not be sent; the scan stopped.";
            status = EXIT_PORT_UNUSABLE;
            break;
        }
        if (probe != KWOEProbe::Answered)
            continue;
        ++found;
        console.result(options.json
                           ? jsonLine(scanRecord(options, portDevice, device, std::chrono::system_clock::now()))
                           : deviceLine(device));
    }
    // The port is closed before the summary, so the elapsed time also counts the close.
    scan.close();
    const std::string elapsed = secondsText(std::chrono::steady_clock::now() - started);
    const std::string count = std::to_string(found) + (found == 1 ? " device" : " devices");
    // An early stop reports its count on the error stream even under --quiet, and returns 2 or the
    // signal's exit code instead of the found/none status.
    if (!stop.empty()) {
        console.error("rs485-upgrade: " + stop + " " + count + " found in " + elapsed + ".\n");
        return status;
    }
    if (!options.quiet)
        console.human("Scan done: " + count + " found in " + elapsed + ".\n", true);
    // Exit 0 when at least one device answered, 1 when none did.
    return found > 0 ? 0 : EXIT_NONE_FOUND;
}

} // namespace cli
