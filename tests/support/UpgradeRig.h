#pragma once
// A whole upgrade set-up for runs of the real engine and serial stack over a
// pseudo-terminal: the UI thread (a MainLoop at a scaled time), a simulated
// bus, the COM link, an owner that records events, and the process figures
// (threads, descriptors, resident memory) a run must give back. Errors go to
// the real diagnostic file in a directory of the test's own.
#include "support/EngineTestSupport.h"

#include "diagnostics/Globalfunctions.h"
#include "fwfile/FirmwareLayout.h"
#include "platform/MainLoop.h"
#include "sim/SimulatedBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rig {

using namespace std::chrono_literals;
using enginetest::Event;
using enginetest::RecordingOwner;

constexpr int PORT = 7;

// ---------------------------------------------------------------------------
// Process figures

int entriesOf(const char* directory);

struct Resources {
    int threads = 0;
    int descriptors = 0;
    friend bool operator==(const Resources&, const Resources&) = default;
};

Resources resources();

// A sanitizer's runtime starts a thread of its own with the first thread of
// the process: let that happen, once, before anything is counted. The joined
// thread itself can stay listed for a moment after its join returned, so the
// wait goes on until it is gone.
void startSanitizerThread();

std::string describe(const Resources& r);

// Resident memory in KiB.
long residentKiB();

// ---------------------------------------------------------------------------
// The diagnostic file

// Errors go to the file only (no console, no message box), log entries
// nowhere; the "LOG_FILE" lock lives in the directory too, away from other
// programs of the user. Call once, before any thread is started.
std::string useDiagnosticDirectory(const std::string& name);

// Entries of the serial threads reach the file through a queue: flushed first.
std::string fileText(const std::string& path);

// ---------------------------------------------------------------------------
// Firmware files as the firmware builds lay them out

struct Firmware {
    KWOSBinFile file;
    KWOSBinFileDescription description;
};

Firmware makeFirmware(const mkfw::Options& options);
mkfw::Options legacyOptions(uint32_t codeSize = 0x400);
mkfw::Options bits32Options(uint32_t codeSize = 0x400);
mkfw::Options sectionOptions();

// Blocks of the upload images of a file: one image, or little then big.
std::vector<size_t> imageBlocks(const Firmware& fw);

sim::DeviceConfig device(uint8_t address, sim::Version big = {1, 3});

std::string describe(const std::vector<Event>& events);

// ---------------------------------------------------------------------------
// UI thread, bus, link and owner of one engine

// Records every event; onFinal runs inside the final event's call, before
// the event is recorded, so a test sees what the engine had done by then.
class Owner final : public KWOIUpgraderOwner {
public:
    void fwUpgraderEvent(int code, int value, const std::string& text, bool direct) override;
    bool isCheckDeviceOnly() const override { return m_record.isCheckDeviceOnly(); }

    std::vector<Event> events() const { return m_record.events(); }
    std::vector<std::string> messages() const { return m_record.messages(); }
    int finalCount() const { return m_record.finalCount(); }
    bool ended() const { return m_record.ended(); }
    void clear() { m_record.clear(); }
    void setCheckOnly(bool only) { m_record.checkOnly = only; }

    // Set before a run, not during it.
    std::function<void()> onFinal;

private:
    RecordingOwner m_record;
};

struct Route {
    std::vector<int32_t> addresses;
    std::vector<int32_t> interfaces;
};

class Rig {
public:
    Rig(double timeScale, std::chrono::milliseconds restartTime = 2000ms);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Starts the bus with its devices, points COM 7 at it and makes the engine.
    bool start(int32_t answerTimeoutMs = 5000);
    // COM 7 is `path` from now on.
    void linkPort(const std::string& path);
    bool makeEngine(int32_t answerTimeoutMs);
    // Starts a run; false when startUpgrade refused it.
    bool begin(const Firmware& fw, const Route& route);
    // Runs the UI thread until the run's final event; false on time-out.
    bool awaitEnd(std::chrono::milliseconds within);
    // One run to its final event, then the owner closes the connection.
    bool run(const Firmware& fw, const Route& route, std::chrono::milliseconds within = 120s);
    // Keeps the UI thread running (stray timer ticks and relayed events are
    // served meanwhile) until the process is back to `expected`, at most
    // `within`; returns what it last saw.
    Resources settle(const Resources& expected, std::chrono::milliseconds within = 10s);

    // Where COM links live (<data directory>/ports).
    const std::string& dataDirectory() const { return m_dataDirectory; }

    platform::MainLoop loop;
    sim::SimulatedBus bus;
    Owner owner;
    // A pty ignores it; the port worker sizes its reads by it.
    int baudRate = 115200;
    std::unique_ptr<KWOCFwUpgraderRS485> engine;

private:
    static sim::BusOptions busOptions(double timeScale, std::chrono::milliseconds restartTime);

    std::string m_dataDirectory;
    const int32_t m_noInterface = 0;
};

} // namespace rig
