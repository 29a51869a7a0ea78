/*
 * Checks how the firmware upgrader engine is constructed and what the first guards of startUpgrade
 * do. A recording owner captures the events the engine raises, and the log recorder counts the
 * lines it reports. Construction must report failure through its bool out-parameter when either
 * the UI bridge or the owner is missing, and an engine built by the fixture must start with
 * defined defaults. startUpgrade must refuse a malformed route before any event or communication
 * manager exists. A port that cannot be opened must end the run with a progress event, then a
 * message, then a failed event, in that order.
 */
#include "support/EngineFixture.h"
#include "support/LogRecorder.h"

#include "platform/MainLoop.h"

#include <gtest/gtest.h>

namespace {

using enginetest::EngineFixture;
using enginetest::RecordingOwner;

TEST(EngineObject, ConstructionWithoutOwnerOrBridgeFails)
{
    // Clears any bridge another test left installed, so only the missing bridge can cause this
    // failure.
    platform::UiBridge::install(nullptr);
    RecordingOwner owner;
    // Starts true so the expectation shows that the constructor itself cleared it.
    bool ok = true;
    KWOCFwUpgraderRS485 noBridge(&ok, &owner);
    EXPECT_FALSE(ok);

    platform::MainLoop loop;
    platform::UiBridge::install(&loop);
    ok = true;
    KWOCFwUpgraderRS485 noOwner(&ok, nullptr);
    EXPECT_FALSE(ok);
    // A construction refused with a bridge present is expected to have no state timer.
    EXPECT_EQ(noOwner.m_pStateTimer, nullptr);
    // Removes the bridge before the local loop goes out of scope at the end of the test.
    platform::UiBridge::install(nullptr);
}

TEST_F(EngineFixture, FieldsAreDefinedAfterConstruction)
{
    EXPECT_EQ(engine->m_pComManager, nullptr);
    EXPECT_FALSE(engine->m_bConnected);
    EXPECT_EQ(engine->m_nComPort, 1);
    EXPECT_EQ(engine->m_nBaudRate, 115200);
    EXPECT_EQ(engine->m_nResponseTimeout, 5000);
    EXPECT_EQ(engine->m_nLastCommandNumber, -2);
    EXPECT_FALSE(engine->m_bConfirmDowngrade);
    EXPECT_NE(engine->m_pStateTimer, nullptr);
    EXPECT_FALSE(engine->m_pStateTimer->isActive());
    EXPECT_EQ(engine->m_pFatBuffer, nullptr);
    EXPECT_EQ(engine->m_nAnswerBufferSize, 200);
    EXPECT_EQ(engine->m_pAnswerBuffer.size(), 200u);
    EXPECT_EQ(engine->m_nHardwareVersion, -1);
    EXPECT_EQ(engine->m_File.m_nFileFormat, FORMAT_NONE);
    EXPECT_EQ(engine->m_FileSignatures[3], "Veltra32");
    EXPECT_EQ(engine->m_MakerName, "Veltra");
    EXPECT_EQ(engine->m_EndMarker[15], 0xFF);
    EXPECT_EQ(engine->restartWait(), WAIT_TIME);
}

TEST_F(EngineFixture, StartUpgradeRefusesBadRoutesWithoutEvents)
{
    // Both arrays are large enough for the largest case, and each case passes its own counts, so
    // the same arrays serve every case.
    const std::vector<int32_t> addresses(21, 0x55);
    const std::vector<int32_t> interfaces(20, 1);
    KWOSBinFile file;
    file.bytes.assign(100, 0);
    struct Case {
        const char* name;
        int addressCount;
        int interfaceCount;
        const int32_t* interfaces;
        std::string report;
    };
    // Each logged report is expected to end with a tab and the name of the method that reported
    // it.
    const std::string place = "\tKWOCFwUpgraderRS485::startUpgrade";
    const std::vector<Case> cases = {
        {"no address", 0, 0, interfaces.data(), "Bad module address parameter (NULL pointer or invalid size)." + place},
        {"21 addresses", 21, 20, interfaces.data(), "Max routing interfaces = 20)." + place},
        {"no interfaces", 2, 1, nullptr, "Bad module interface parameter (NULL pointer)." + place},
        {"3 addresses, 1 interface", 3, 1, interfaces.data(),
         "Bad interface number. Must be number of addresses -1\r\nnDeviceAddSize = 3\r\nnDeviceInterfaceSize = 1" +
             place},
        {"6 hops", 7, 6, interfaces.data(), "Max routing hops = 5 (nDeviceInterfaceSize = 6)." + place},
    };
    // The recorder is cleared for each case, so a count of one checks only that call's report.
    for (const Case& c : cases) {
        logrec::clear();
        EXPECT_FALSE(
            engine->startUpgrade(1, 115200, addresses.data(), c.addressCount, c.interfaces, c.interfaceCount, &file))
            << c.name;
        EXPECT_EQ(logrec::count(c.report), 1u) << c.name << "\n" << logrec::dump();
    }
    // None of the refused routes may raise an event or create a communication manager.
    EXPECT_TRUE(owner.events().empty());
    EXPECT_EQ(engine->m_pComManager, nullptr);
}

TEST_F(EngineFixture, PortThatCannotBeOpenedFailsTheRunDirectly)
{
    // A port map with nothing in it: COM 3 is no device.
    engine.reset();
    const std::string none = ::testing::TempDir() + "/engine-no-ports";
    engine = std::make_unique<KWOCFwUpgraderRS485>(&ok, &owner, platform::PortMap(none, none, none));
    const int32_t address = 0x55;
    const int32_t noInterface = 0;
    KWOSBinFile file;
    file.bytes.assign(100, 0);
    // One address with an interface count of zero is a direct route and passes the route checks,
    // so the failure must come from opening port 3.
    EXPECT_FALSE(engine->startUpgrade(3, 115200, &address, 1, &noInterface, 0, &file));
    // The owner is expected to get progress 0, then the message, then the failure, each with -1 or
    // 0 as shown.
    const std::vector<enginetest::Event> expected = {
        {EVENT_PROGRESS, 0, "0", true},
        {EVENT_MESSAGE, -1, "Unable to open connection\r\nCheck communication port", true},
        {EVENT_FAILED, -1, "0", true},
    };
    EXPECT_EQ(owner.events(), expected);
    EXPECT_EQ(logrec::count("Unable to open connection\r\nCheck communication port\tKWOCFwUpgraderRS485::startUpgrade"),
              1u);
    // After the failed open, the engine must be neither connected nor holding a communication
    // manager.
    EXPECT_FALSE(engine->m_bConnected);
    EXPECT_EQ(engine->m_pComManager, nullptr);
}

} // namespace
