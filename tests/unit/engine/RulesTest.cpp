/*
 * Checks the engine's version and type rules along two paths that must agree. The first is
 * readyAfterWait, the silent judgement the ready polls use. The second is testVersionAndType or
 * testUpgradedVersion, which report refusals to the owner and to the log. Each table row sets the
 * file description and the device readings on the engine, runs the silent path, then runs the
 * reporting path and checks the result, the m_nRunningCode left behind, the questions put, the
 * events and the log lines. The fixture's ask handler records every question and answers with
 * answerYes, so a row can steer the downgrade confirmation.
 */
#include "support/EngineFixture.h"
#include "support/LogRecorder.h"

#include "platform/MainLoop.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using enginetest::version;

// Device type every helper-built description gets; only the type-mismatch row changes it, to TYPE
// + 1.
constexpr int32_t TYPE = 0x120004; // 18.4
// Marks a hardware limit or a hardware reading as absent; a NONE reading passes both a set minimum
// and a set maximum, as the no-hardware row shows.
constexpr int32_t NONE = -1;
// Place each refusal is logged with; a refused row expects its text followed by TAG exactly once
// in the log.
const std::string TAG = "\tKWOCFwUpgraderRS485::testVersionAndType";

// Legacy single-image description; hardware limits default to NONE and the type to TYPE, so most
// rows give only the file version and the lowest device version it accepts.
KWOSBinFileDescription single(int32_t fileVersion, int32_t minVersion, int32_t minHardware = NONE,
                              int32_t maxHardware = NONE, int32_t type = TYPE)
{
    KWOSBinFileDescription d;
    d.m_nFileFormat = FORMAT_LEGACY;
    d.m_nFileDeviceType = type;
    d.m_nFileVersion = fileVersion;
    d.m_nFileMinVersion = minVersion;
    d.m_nFileMinHardware = minHardware;
    d.m_nFileMaxHardware = maxHardware;
    return d;
}

// LT version with its little-code mark, as the file stores it.
KWOSBinFileDescription sections(int32_t lt, int32_t ltMin, int32_t bg, int32_t bgNeeds, int32_t minHardware = NONE,
                                int32_t maxHardware = NONE)
{
    // bgNeeds is the LT version the big code asks for. The rows pair LT 1.0x82 with bgNeeds 1.2 to
    // pass and with 1.3 to fail, so the LT version is matched without its 0x80 mark.
    KWOSBinFileDescription d;
    d.m_nFileFormat = FORMAT_SECTIONS;
    for (int s = 0; s < 2; ++s) {
        d.m_nSectionDeviceType[s] = TYPE;
        d.m_nSectionMinHardware[s] = minHardware;
        d.m_nSectionMaxHardware[s] = maxHardware;
    }
    d.m_nSectionVersion[SECTION_LT] = lt;
    d.m_nSectionMinVersion[SECTION_LT] = ltMin;
    d.m_nSectionVersion[SECTION_BG] = bg;
    d.m_nSectionMinVersion[SECTION_BG] = bgNeeds;
    return d;
}

// Fixture adding a file the engine can point at, plus a recorded, scripted answer to each
// question.
class RulesTest : public enginetest::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        file.bytes.assign(64, 0);
        // Stands in for the question dialog: the text goes into questions and the current
        // answerYes is returned, so a row must set answerYes before the call that may ask.
        loop.setAskHandler([this](const std::string& text) {
            questions.push_back(text);
            return answerYes;
        });
    }

    KWOSBinFile file;
    std::vector<std::string> questions;
    bool answerYes = true;
};

TEST_F(RulesTest, DeviceAgainstFile)
{
    // expected is what testVersionAndType returns: 0 when refused, 1 when accepted, and 2 in the
    // accepted section row whose device runs its big code. confirm sets m_bConfirmDowngrade, yes
    // is the answer given, and asked says whether one question must be put.
    struct Case {
        const char* name;
        KWOSBinFileDescription description;
        int32_t firmware;
        int32_t hardware;
        int expected;
        std::string refusal; // empty: no message
        // m_nRunningCode the reporting check must leave. It stays 0 for legacy files. For
        // sectioned files it is 1 when the device firmware minor carries the 0x80 mark, as 1.0x81
        // or 2.0x85, and 2 when it does not, as 1.5 or 1.0.
        int runningCode = 0;
        bool confirm = false;
        bool yes = true;
        bool asked = false;
        int32_t deviceType = TYPE;
    };
    const std::string olderHardware =
        "Older hardware version not valid. Actual hadware of the device must be at least 1.2 to be upgraded with this "
        "file !";
    const std::string newerHardware = "This firmware is not compatible with your hardware version.\r\nThe hardware "
                                      "version must be less or equal than 2.9 to be upgraded with this file !";
    // Downgrade rows worked through: file 1.9 on device 2.3 crosses a major and is refused
    // outright. File 2.1 on device 2.3 stays within major 2, so it passes silently unless confirm
    // is set; then the yes or no answer gives 1 or 0.
    const std::vector<Case> cases = {
        {"same version again", single(version(1, 5), version(1, 0)), version(1, 5), NONE, 1, ""},
        {"upgrade", single(version(1, 5), version(1, 0)), version(1, 3), NONE, 1, ""},
        {"type mismatch", single(version(1, 5), version(1, 0), NONE, NONE, TYPE + 1), version(1, 3), NONE, 0,
         "Type mismatch. This firmware file is not for this device !"},
        {"hardware too old", single(version(1, 5), version(1, 0), version(1, 2)), version(1, 3), version(1, 0), 0,
         olderHardware},
        {"hardware too new", single(version(1, 5), version(1, 0), NONE, version(2, 9)), version(1, 3), version(3, 0), 0,
         newerHardware},
        {"no hardware reported passes both limits", single(version(1, 5), version(1, 0), version(1, 2), version(2, 9)),
         version(1, 3), NONE, 1, ""},
        {"firmware too old", single(version(1, 5), version(1, 2)), version(1, 1), NONE, 0,
         "Older version not valid. Actual firmware of the device must be at least 1.2 to be upgraded with this file "
         "!"},
        {"downgrade across majors", single(version(1, 9), version(1, 0)), version(2, 3), NONE, 0,
         "You cannot downgrade to this version !"},
        {"downgrade, not asked", single(version(2, 1), version(1, 0)), version(2, 3), NONE, 1, ""},
        {"downgrade answered yes", single(version(2, 1), version(1, 0)), version(2, 3), NONE, 1, "", 0, true, true,
         true},
        {"downgrade answered no", single(version(2, 1), version(1, 0)), version(2, 3), NONE, 0, "", 0, true, false,
         true},
        {"sections, device in big code", sections(version(1, 0x82), version(1, 0), version(1, 5), version(1, 2)),
         version(1, 0x05), NONE, 2, "", 2},
        {"sections, device in little code", sections(version(1, 0x82), version(1, 0), version(1, 5), version(1, 2)),
         version(2, 0x85), NONE, 0, "You cannot downgrade to this version !", 1},
        {"sections, little code older", sections(version(1, 0x82), version(1, 0), version(1, 5), version(1, 2)),
         version(1, 0x81), NONE, 1, "", 1},
        {"sections, little code same major newer, asked",
         sections(version(2, 0x82), version(1, 0), version(2, 5), version(2, 2)), version(2, 0x85), NONE, 1, "", 1,
         true, true, true},
        {"sections, LT and BG do not match", sections(version(1, 0x82), version(1, 0), version(1, 5), version(1, 3)),
         version(1, 0x05), NONE, 0, "File Little code version does not match Big code minimum version", 2},
        {"sections, device below LT minimum",
         sections(version(1, 0x82), version(1, 0x81), version(1, 5), version(1, 2)), version(1, 0x00), NONE, 0,
         "Older version not valid. Actual firmware of the device must be at least 1.1 to be upgraded with this file "
         "!",
         2},
        {"no valid format", KWOSBinFileDescription{}, version(1, 0), NONE, 0, "Unknown file format !"},
    };
    // Every field either path reads is set again, so no row inherits the previous row's state;
    // events, log records and questions are cleared because each row counts only its own.
    for (const Case& c : cases) {
        owner.clear();
        logrec::clear();
        questions.clear();
        engine->m_File = c.description;
        engine->m_pBinFile = &file;
        engine->m_nDeviceType = c.deviceType;
        engine->m_nRunningCode = 0;
        engine->m_nFirmwareVersion = c.firmware;
        engine->m_nHardwareVersion = c.hardware;
        engine->m_bConfirmDowngrade = c.confirm;
        answerYes = c.yes;
        // The ready polls' judgement: the same rules, silent; a downgrade is
        // left to the question after the wait.
        EXPECT_EQ(engine->readyAfterWait(STATE_WAIT_UPGRADE_MODE, {c.deviceType, c.firmware, c.hardware}),
                  c.expected == 1 || c.asked)
            << c.name;
        // The poll counts a row as ready when the check gives 1 or would ask. So a row later
        // answered no still passes the poll, and the big-code row returning 2 does not. The poll
        // must stay silent and leave m_nRunningCode at its zero.
        EXPECT_TRUE(owner.events().empty() && logrec::errors().empty() && questions.empty()) << c.name;
        EXPECT_EQ(engine->m_nRunningCode, 0) << c.name;
        EXPECT_EQ(engine->testVersionAndType(true), c.expected) << c.name;
        EXPECT_EQ(engine->m_nRunningCode, c.runningCode) << c.name;
        // Only the reporting check may ask, and at most once per row.
        EXPECT_EQ(questions.size(), c.asked ? 1u : 0u) << c.name;
        if (c.asked && !questions.empty()) {
            EXPECT_EQ(questions[0], "You are downgrading ! Continue?");
        }
        // Accepted rows, and the downgrade refused by its no answer, leave no event and no logged
        // error. Any other refusal gives one EVENT_MESSAGE event with its text and one log line
        // ending in TAG.
        if (c.refusal.empty()) {
            EXPECT_TRUE(owner.events().empty()) << c.name;
            EXPECT_TRUE(logrec::errors().empty()) << c.name << "\n" << logrec::dump();
        } else {
            EXPECT_EQ(owner.events(), (std::vector<enginetest::Event>{{EVENT_MESSAGE, -1, c.refusal, true}})) << c.name;
            EXPECT_EQ(logrec::count(c.refusal + TAG), 1u) << c.name << "\n" << logrec::dump();
        }
    }
    // Drops the pointer to the fixture's file once all rows have run.
    engine->m_pBinFile = nullptr;
}

TEST_F(RulesTest, CheckOnlyWithoutFileChecksNothing)
{
    // In check-only mode without a file no rule runs: a device type unlike TYPE still returns 1
    // and sends no event.
    owner.checkOnly = true;
    engine->m_pBinFile = nullptr;
    engine->m_nDeviceType = 0x7777;
    EXPECT_EQ(engine->testVersionAndType(true), 1);
    EXPECT_TRUE(owner.events().empty());

    // With a file the rules run, the downgrade question included.
    engine->m_pBinFile = &file;
    engine->m_File = single(version(2, 1), version(1, 0));
    engine->m_nDeviceType = TYPE;
    engine->m_nFirmwareVersion = version(2, 3);
    engine->m_bConfirmDowngrade = true;
    // Device 2.3 over file 2.1 is a same-major downgrade; with confirmation on and a no answer, it
    // returns 0 after one question.
    answerYes = false;
    EXPECT_EQ(engine->testVersionAndType(true), 0);
    EXPECT_EQ(questions.size(), 1u);
    engine->m_pBinFile = nullptr;
}

TEST_F(RulesTest, VersionAfterFlashing)
{
    // state goes into m_nState, equal is the verdict both paths must give, and runningCode is what
    // testUpgradedVersion leaves.
    struct Case {
        const char* name;
        KWOSBinFileDescription description;
        int32_t state;
        int32_t firmware;
        bool equal;
        int runningCode;
    };
    // Sectioned file with LT 1.0x82 and BG 1.5: after the first flashing either version is
    // accepted, after the second only BG 1.5 is.
    const auto file2 = sections(version(1, 0x82), version(1, 0), version(1, 5), version(1, 2));
    const std::vector<Case> cases = {
        {"single image equal", single(version(1, 5), version(1, 0)), STATE_CHECK_NEW_VERSION, version(1, 5), true, 0},
        {"single image differs", single(version(1, 5), version(1, 0)), STATE_CHECK_NEW_VERSION, version(1, 4), false,
         0},
        {"little code flashed", file2, STATE_CHECK_NEW_VERSION, version(1, 0x82), true, 1},
        {"first flashing, device back in big code with BG", file2, STATE_CHECK_NEW_VERSION, version(1, 5), true, 2},
        {"big code flashed", file2, STATE_CHECK_NEW_VERSION_2, version(1, 5), true, 2},
        {"big code flashed, other big version", file2, STATE_CHECK_NEW_VERSION_2, version(1, 6), false, 2},
        // The device stayed in its little code: it has not taken the big code.
        {"big code flashed, device still little", file2, STATE_CHECK_NEW_VERSION_2, version(1, 0x82), false, 1},
    };
    for (const Case& c : cases) {
        owner.clear();
        logrec::clear();
        engine->m_File = c.description;
        engine->m_nState = c.state;
        engine->m_nFirmwareVersion = c.firmware;
        engine->m_nRunningCode = 0;
        // The poll is given the wait state that leads to the row's check state.
        const int32_t wait = c.state == STATE_CHECK_NEW_VERSION ? STATE_WAIT_FLASHING : STATE_WAIT_FLASHING_2;
        EXPECT_EQ(engine->readyAfterWait(wait, {TYPE, c.firmware, NONE}), c.equal) << c.name;
        // The poll reaches the same verdict without reporting anything and leaves m_nRunningCode
        // at 0.
        EXPECT_TRUE(owner.events().empty() && logrec::errors().empty()) << c.name;
        EXPECT_EQ(engine->m_nRunningCode, 0) << c.name;
        // The reporting check sets m_nRunningCode from the firmware read, even when it refuses. It
        // becomes 1 for the marked 1.0x82 and 2 for 1.5 or 1.6, and stays 0 for the single-image
        // rows.
        EXPECT_EQ(engine->testUpgradedVersion(false), c.equal) << c.name;
        EXPECT_EQ(engine->m_nRunningCode, c.runningCode) << c.name;
        if (c.equal) {
            EXPECT_TRUE(owner.events().empty()) << c.name;
        } else {
            // A mismatch gives one owner message and one log line with the same text, and
            // owner.finalCount() must stay 0.
            EXPECT_EQ(owner.messages(), std::vector<std::string>{"Device version not equal to the file version."})
                << c.name;
            EXPECT_EQ(logrec::count("Device version not equal to the file version."), 1u) << c.name;
            EXPECT_EQ(owner.finalCount(), 0) << c.name;
        }
    }
}

} // namespace
