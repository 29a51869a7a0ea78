// A run while another program (a second station, one stopped while it
// wrote) holds the diagnostic file's lock far past the 5000 ms a direct
// write waits: the serial threads' trace must not hold the run, and the
// file must still get every entry once the lock is free.
#include "support/UpgradeRig.h"
#include "unit/diagnostics/DiagnosticsTestSupport.h"

#include "startup/StartupRules.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

TEST(LogFileHeldElsewhere, AnUploadAt115200SucceedsAndTheFileHoldsItsEntries)
{
    TempDir data;
    EnvOverride runtime("XDG_RUNTIME_DIR", data.str().c_str());
    resetDiagnosticsForTesting();
    // As rs485-upgrade without --verbose: errors and the trace (level 2) into the file.
    startup::configureDiagnostics({LOG_TO_FILE, LOG_TO_FILE}, data.str());

    Child holder(holdFileLock);
    ASSERT_TRUE(holder.waitReady());
    const auto heldSince = std::chrono::steady_clock::now();

    const rig::Firmware fw = rig::makeFirmware(rig::legacyOptions(mkfw::Options{}.codeSize));
    const size_t blocks = rig::imageBlocks(fw).front();
    {
        rig::Rig rig(0.1);
        rig.bus.addDevice(rig::device(0x55));
        ASSERT_TRUE(rig.start());
        ASSERT_EQ(rig.baudRate, 115200);
        EXPECT_TRUE(rig.run(fw, {{0x55}, {}}));
        EXPECT_EQ(rig.owner.finalCount(), 1);
        EXPECT_EQ(rig.owner.events().back().code, EVENT_FINISHED) << rig::describe(rig.owner.events());
        EXPECT_EQ(rig.bus.reportedVersion(0x55), (sim::Version{1, 5}));
    }
    // Held for the whole run and twice the 5000 ms after which a direct
    // write gives up: the queue's writer waits on without spilling.
    std::this_thread::sleep_until(heldSince + 10s);
    holder.letGo();
    EXPECT_EQ(holder.wait(), 0);
    ASSERT_TRUE(flushDiagnostics(10s));

    // The UI thread's own entries (the port opened and closed) wait 5000 ms
    // and go to files of their own, as they always did; not a serial thread's.
    const std::string logFile = "Error_" + std::string(startup::APPLICATION_NAME) + ".log";
    for (const std::string& name : filesIn(data.path())) {
        if (ownFileNumber(name, "Error_" + std::string(startup::APPLICATION_NAME) + "_") < 0)
            continue;
        const std::string own = readFile(data.path() / name);
        EXPECT_EQ(own.find("com: -> "), std::string::npos) << own;
        EXPECT_EQ(own.find("com: <- "), std::string::npos) << own;
    }
    const std::string text = readFile(data.path() / logFile);
    EXPECT_EQ(text.rfind(std::string(BOM) + header(false, startup::APPLICATION_NAME), 0), 0u) << text.substr(0, 400);
    // Each block is written and read back: two requests and at least two answer chunks.
    EXPECT_GE(occurrences(text, "\r\n\r\ncom: -> "), 2 * blocks);
    EXPECT_GE(occurrences(text, "\r\n\r\ncom: <- "), 2 * blocks);
    EXPECT_EQ(occurrences(text, "dropped"), 0u);
}

} // namespace
