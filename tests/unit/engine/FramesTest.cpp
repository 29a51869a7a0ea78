/*
 * Checks how the engine builds routed request frames and takes answers apart: the frame bytes for
 * each route length, the short answer timeout, the order of answer checks, multi-byte length
 * fields, and the decoding of version, read-back and status records. Answer tests pass payloads
 * through the fixture's analyse helper together with the registers that were asked for. The log
 * recorder then counts the single report each refusal must leave. Verification and status cases
 * first set the image buffer, block index and state by hand, as a running upload would, and then
 * check whether a record moves the upload on or stops it.
 */
#include "support/EngineFixture.h"
#include "support/LogRecorder.h"

#include "platform/MainLoop.h"

#include <gtest/gtest.h>

namespace {

using enginetest::EngineFixture;
using Bytes = std::vector<uint8_t>;

TEST(EngineFrames, RequestFramesForEveryRouteLength)
{
    // Each case pairs a route and a payload with the exact frame expected; a direct route has one
    // address and no interface.
    struct Case {
        const char* name;
        std::vector<int32_t> addresses;
        std::vector<int32_t> interfaces;
        Bytes payload;
        Bytes frame;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"direct type and version read", {0x55}, {}, {0x04, 0x00, 0x04, 0x01},
         {0x55, 0x10, 0x06, 0x04, 0x00, 0x04, 0x01, 0xE3, 0x57}},
        {"one hop through interface 1", {0x55, 0x33}, {1}, {0x04, 0x00, 0x04, 0x01},
         {0x55, 0x10, 0x0E, 0xC1, 0xFF, 0x09, 0x33, 0x55, 0x06, 0x04, 0x00, 0x04, 0x01, 0xE3, 0x7A, 0xE3, 0x13}},
        {"two hops, status poll", {0x21, 0x42, 0x63}, {2, 7}, {0x06, 0x1C},
         {0x21, 0x10, 0x14, 0xC2, 0xFF, 0x0F, 0x42, 0x21, 0x0C, 0xC7, 0xFF, 0x07,
          0x63, 0x42, 0x04, 0x06, 0x1C, 0xE3, 0xAE, 0xE3, 0x7B, 0xE3, 0xEE}},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(KWOCFwUpgraderRS485::buildFrame(c.addresses, c.interfaces, c.payload), c.frame) << c.name;
}

TEST(EngineFrames, LargestRequestOfFiveHopsKeepsOneByteLengths)
{
    // Six addresses and five interfaces give five hops, the most startUpgrade accepts.
    const std::vector<int32_t> addresses = {1, 2, 3, 4, 5, 6};
    const std::vector<int32_t> interfaces = {0, 1, 2, 3, 4};
    const Bytes payload(84, 0x5A);
    const Bytes frame = KWOCFwUpgraderRS485::buildFrame(addresses, interfaces, payload);
    // Each of the five hops puts six bytes before the innermost three-byte header, and all six
    // levels end with two bytes: 30 + 3 + 84 + 12 = 129.
    ASSERT_EQ(frame.size(), size_t(6 * 5 + 3 + 84 + 2 * 6));
    // The outer length counts eight bytes for each hop, plus the payload and its own two closing
    // bytes: 40 + 84 + 2 = 126.
    EXPECT_EQ(frame[2], 8 * 5 + 84 + 2);
    // Below 0x80 the length stays a single byte; the answer tests treat a set 0x80 bit as a length
    // that continues into the next byte.
    EXPECT_LT(frame[2], 0x80);
    // The innermost length covers only the payload and its two closing bytes, 84 + 2 = 86.
    EXPECT_EQ(frame[6 * 5 + 2], 84 + 2);
}

// A silent address must cost little at the usual speed (254 of them in a
// scan), yet the slow line and its routers must still get their bytes through.
TEST(EngineFrames, ShortAnswerTimeoutFollowsSpeedAndRoute)
{
    // With no hops at 115200 baud, the timeout must stay within 100 ms.
    const int32_t direct = KWOCFwUpgraderRS485::shortAnswerTimeout(115200, 0);
    EXPECT_LE(direct, 100);
    // Ten bits per byte, three levels and 1000 ms per second give the time the version answer
    // alone takes at 9600 baud over two hops; the timeout must exceed that plus the direct
    // timeout.
    const int64_t slowRouteBits = int64_t(KWOCFwUpgraderRS485::versionAnswerLength(2)) * 10 * 3 * 1000 /
                                  9600; // answer alone, 3 levels
    EXPECT_GT(KWOCFwUpgraderRS485::shortAnswerTimeout(9600, 2), slowRouteBits + direct);
    // At 300 baud over five hops, the expected value equals the engine's default response timeout
    // of 5000.
    EXPECT_EQ(KWOCFwUpgraderRS485::shortAnswerTimeout(300, 5), 5000);
}

TEST(EngineAnswers, AnswerChecksInOrder)
{
    // The worked answer: type 1.2, version 2.5, no hardware version.
    const Bytes good = {0x10, 0x55, 0x0E, 0x24, 0x00, 0x02, 0x00, 0x01, 0x00,
                        0x24, 0x01, 0x05, 0x00, 0x02, 0x00, 0xE3, 0xA9};
    // The same answer wrapped for one hop; the expected results place the inner payload at byte 8
    // and name 0x33 as the source instead of 0x55.
    const Bytes routed = {0x10, 0x55, 0x15, 0xD1, 0x11, 0x10, 0x33, 0x0E, 0x24, 0x00, 0x02, 0x00,
                          0x01, 0x00, 0x24, 0x01, 0x05, 0x00, 0x02, 0x00, 0xE3, 0x87, 0xE3, 0x4D};
    auto with = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    // The last two cases change a length byte inside the routed answer and also rewrite its final
    // byte, the position the bad checksum case shows to be the checksum.
    struct Case {
        const char* name;
        Bytes answer;
        // A value of -1 means no expected response matched, which must be reported before any
        // address check.
        int32_t matched;
        const char* failure; // null: good
        uint32_t position = 0;
        uint32_t length = 0;
        uint8_t source = 0; // of the innermost level: who answered
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"worked example", good, 0, nullptr, 3, 12, 0x55},
        {"one hop unwrapped", routed, 0, nullptr, 8, 12, 0x33},
        {"length field one too big", with(good, 2, 0x0F), 0, "Answer length not correct."},
        {"length field continues past the end", Bytes{0x10, 0x55, 0x81, 0x82}, 0, "Answer length not correct."},
        {"fewer than three bytes", Bytes{0x10, 0x55}, 0, "Answer length not correct."},
        {"nothing", Bytes{}, 0, "Answer length not correct."},
        {"length without room for the end", Bytes{0x10, 0x55, 0x01, 0x66}, 0, "Answer length not correct."},
        {"nothing matched", good, -1, "Response not equal to the expected one."},
        {"wrong master address", with(good, 0, 0x11), 0, "Addresses in answer not valid."},
        {"wrong device address", with(good, 1, 0x56), 0, "Addresses in answer not valid."},
        {"no end of frame", with(good, 15, 0xE2), 0, "EndOfFrame not present."},
        {"bad checksum", with(good, 16, 0xAA), 0, "CheckSum not valid."},
        {"routed inner length past its level", with(with(routed, 7, 0x20), 23, 0x5F), 0,
         "Answer length not correct."},
        {"routed record length field swallows the inner addresses", with(with(routed, 4, 0x91), 23, 0xCD), 0,
         "Answer length not correct."},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Set to 99 so the good cases show that answerFailure wrote both outputs.
        uint32_t position = 99, length = 99;
        uint8_t source = 0;
        // 0x55 is the device address the answer must come from; the wrong device case changes byte
        // 1 away from it.
        const char* failure = KWOCFwUpgraderRS485::answerFailure(c.answer.data(), uint32_t(c.answer.size()), c.matched,
                                                                 0x55, position, length, nullptr, &source);
        if (!c.failure) {
            EXPECT_EQ(failure, nullptr) << c.name << ": " << (failure ? failure : "");
            EXPECT_EQ(position, c.position) << c.name;
            EXPECT_EQ(length, c.length) << c.name;
            EXPECT_EQ(source, c.source) << c.name;
        } else {
            ASSERT_NE(failure, nullptr) << c.name;
            EXPECT_STREQ(failure, c.failure) << c.name;
        }
    }
}

TEST(EngineAnswers, MultiByteLengthFieldStaysInsideTheBytes)
{
    // Bytes 2 and 3 form the field: 0x85 has bit 0x80 set and continues into 0x01. The expected
    // value fits seven bits per byte, 0x05 + 0x01 × 128 = 0x85, and reading resumes at byte 4.
    const Bytes field = {0x00, 0x00, 0x85, 0x01};
    uint64_t value = 0;
    uint32_t next = 0;
    ASSERT_TRUE(KWOCFwUpgraderRS485::readLengthField(field.data(), 4, 2, value, next));
    EXPECT_EQ(value, 0x85u);
    EXPECT_EQ(next, 4u);
    // With only three bytes the continuation would run past the end, so the read must be refused.
    EXPECT_FALSE(KWOCFwUpgraderRS485::readLengthField(field.data(), 3, 2, value, next));
}

TEST_F(EngineFixture, VersionRegisterForms)
{
    // Each record is a 0x24 header, a register and four data bytes; here the version bytes 03 02
    // 05 01 are expected to give firmware 2.3 and hardware 1.5.
    ASSERT_TRUE(analyse({0x24, 0x00, 0x02, 0x00, 0x01, 0x00, 0x24, 0x01, 0x03, 0x02, 0x05, 0x01},
                        {REG_DEVICE_TYPE, REG_FIRMWARE_VERSION}));
    EXPECT_EQ(engine->m_nDeviceType, enginetest::version(1, 2));
    EXPECT_EQ(engine->m_nFirmwareVersion, enginetest::version(2, 3));
    EXPECT_EQ(engine->m_nHardwareVersion, enginetest::version(1, 5));
    // With the data 05 00 02 00, the same register is expected to give firmware 2.5 and no
    // hardware version, -1.
    ASSERT_TRUE(analyse({0x24, 0x00, 0x02, 0x00, 0x01, 0x00, 0x24, 0x01, 0x05, 0x00, 0x02, 0x00},
                        {REG_DEVICE_TYPE, REG_FIRMWARE_VERSION}));
    EXPECT_EQ(engine->m_nFirmwareVersion, enginetest::version(2, 5));
    EXPECT_EQ(engine->m_nHardwareVersion, -1);
    // The decoder of ready polls and scans: the same words, the records in
    // either order, each once.
    KWOSDeviceReading reading;
    const Bytes reversed = {0x24, 0x01, 0x03, 0x02, 0x05, 0x01, 0x24, 0x00, 0x02, 0x00, 0x01, 0x00};
    ASSERT_TRUE(KWOCFwUpgraderRS485::versionReading(reversed.data(), 12, reading));
    EXPECT_EQ(reading.deviceType, enginetest::version(1, 2));
    EXPECT_EQ(reading.firmwareVersion, enginetest::version(2, 3));
    EXPECT_EQ(reading.hardwareVersion, enginetest::version(1, 5));
    // Refused cases: the version register twice, a first record with another header byte, an
    // unexpected register 0x1C, and a type record on its own.
    for (const Bytes& refused :
         {Bytes{0x24, 0x01, 0, 0, 1, 0, 0x24, 0x01, 0, 0, 1, 0}, Bytes{0xE4, 0x00, 0, 0, 1, 0, 0x24, 0x01, 0, 0, 1, 0},
          Bytes{0x24, 0x00, 0, 0, 1, 0, 0x24, 0x1C, 0, 0, 1, 0}, Bytes{0x24, 0x00, 0, 0, 1, 0}})
        EXPECT_FALSE(KWOCFwUpgraderRS485::versionReading(refused.data(), uint32_t(refused.size()), reading));
}

TEST_F(EngineFixture, RecordsThatWereNotAskedForAreRefused)
{
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<uint8_t> registers; // an initializer_list member would dangle
        const char* report;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"status answer to a version read", {0x26, 0x1C, 0, 0, 0, 0, 0, 0}, {REG_DEVICE_TYPE, REG_FIRMWARE_VERSION},
         "Registry address received not valid\tKWOCFwUpgraderRS485::analyseData"},
        {"type twice, no version", {0x24, 0x00, 1, 0, 0, 0, 0x24, 0x00, 1, 0, 0, 0},
         {REG_DEVICE_TYPE, REG_FIRMWARE_VERSION},
         "Registry address received not valid\tKWOCFwUpgraderRS485::analyseData"},
        {"version only", {0x24, 0x01, 1, 0, 2, 0}, {REG_DEVICE_TYPE, REG_FIRMWARE_VERSION},
         "Registry address received not valid\tKWOCFwUpgraderRS485::analyseData"},
        {"unknown register", {0x24, 0x05, 1, 0, 0, 0}, {REG_DEVICE_TYPE},
         "Registry address received not valid\tKWOCFwUpgraderRS485::analyseData"},
        {"frame error record", {0xE4, 0x00, 1, 0, 0, 0}, {REG_DEVICE_TYPE},
         "Frame error in the data\tKWOCFwUpgraderRS485::analyseData"},
        {"write record in an answer", {0x44, 0x00, 1, 0, 0, 0}, {REG_DEVICE_TYPE},
         "Function type unknown in data\tKWOCFwUpgraderRS485::analyseData"},
        {"register data cut", {0x24, 0x00, 1, 0}, {REG_DEVICE_TYPE},
         "Answer length not correct.\tKWOCFwUpgraderRS485::analyseData"},
        {"register byte missing", {0x24}, {REG_DEVICE_TYPE},
         "Answer length not correct.\tKWOCFwUpgraderRS485::analyseData"},
    };
    // clang-format on
    for (const Case& c : cases) {
        logrec::clear();
        // Each refusal must return false and leave exactly one report that names analyseData.
        EXPECT_FALSE(analyse(c.payload, c.registers)) << c.name;
        EXPECT_EQ(logrec::count(c.report), 1u) << c.name << "\n" << logrec::dump();
    }
}

TEST_F(EngineFixture, VerificationMismatchNamesTheImagePositionAndReleasesTheImage)
{
    // Six 64-byte blocks, filled with i × 7 so that the read-back can be built straight from the
    // image.
    engine->m_SingleImage.assign(6 * 64, 0);
    for (size_t i = 0; i < engine->m_SingleImage.size(); ++i)
        engine->m_SingleImage[i] = uint8_t(i * 7);
    engine->m_pFatBuffer = &engine->m_SingleImage;
    engine->m_nFatBufferSize = 6 * 64;
    // Block 3 starts at image byte 3 × 64 = 192.
    engine->m_nBlockIndex = 3;
    engine->m_nState = STATE_VERIFYING;
    Bytes payload;
    // Four 18-byte records, each a 0x30 header, the slice register and that slice's 16 image
    // bytes.
    for (int slice = 0; slice < 4; ++slice) {
        payload.push_back(0x30);
        payload.push_back(uint8_t(REG_DATA_0 + slice));
        for (int i = 0; i < 16; ++i)
            payload.push_back(engine->m_SingleImage[size_t(3 * 64 + slice * 16 + i)]);
    }
    payload[18 + 2 + 5] ^= 0xFF; // byte 5 of register 0x19
    EXPECT_FALSE(analyse(payload, {0x18, 0x19, 0x1A, 0x1B}));
    // Record 1 starts at payload byte 18 and its data at byte 20, so byte 25 is image byte 192 +
    // 16 + 5 = 213.
    EXPECT_EQ(owner.messages(), std::vector<std::string>{"Writing ERROR @ pos 213"});
    EXPECT_EQ(owner.finalCount(), 0); // receiveData raises the one EVENT_FAILED
    EXPECT_EQ(logrec::count("Writing ERROR @ pos 213\tKWOCFwUpgraderRS485::analyseData"), 1u);
    // A mismatch is expected to return the engine to idle and to release both the image and the
    // pointer to it.
    EXPECT_EQ(engine->m_nState.load(), STATE_IDLE);
    EXPECT_EQ(engine->m_pFatBuffer, nullptr);
    EXPECT_EQ(engine->m_nFatBufferSize, 0);
    EXPECT_TRUE(engine->m_SingleImage.empty());
}

TEST_F(EngineFixture, ReadBackOfTheLastBlockCountsOnlyWhenAllFourSlicesWereCompared)
{
    // One-block image: the block is the last one, so a block wrongly taken as
    // verified ends the verification at once.
    struct Case {
        const char* name;
        std::vector<uint8_t> records; // registers in answer order
        int corruptByte;              // in the block, -1: none
        const char* report;           // null: verified
    };
    const char* const notValid = "Registry address received not valid\tKWOCFwUpgraderRS485::analyseData";
    // clang-format off
    const std::vector<Case> cases = {
        {"reverse order", {0x1B, 0x1A, 0x19, 0x18}, -1, nullptr},
        {"reverse order, first-asked register corrupted", {0x1B, 0x1A, 0x19, 0x18}, 0,
         "Writing ERROR @ pos 0\tKWOCFwUpgraderRS485::analyseData"},
        {"first-asked register missing", {0x1B, 0x19, 0x1A}, -1, notValid},
        {"a register repeated for another", {0x1B, 0x19, 0x1A, 0x1A}, -1, notValid},
        {"a register not read for another", {0x1B, 0x19, 0x1A, 0x01}, -1, notValid},
    };
    // clang-format on
    for (const Case& c : cases) {
        logrec::clear();
        engine->m_SingleImage.assign(64, 0);
        for (size_t i = 0; i < 64; ++i)
            engine->m_SingleImage[i] = uint8_t(i * 5 + 3);
        engine->m_pFatBuffer = &engine->m_SingleImage;
        engine->m_nFatBufferSize = 64;
        engine->m_nBlockIndex = 0;
        engine->m_nState = STATE_VERIFYING;
        Bytes payload;
        for (uint8_t reg : c.records) {
            // Slice registers get a 0x30 record with 16 image bytes; any other register gets a
            // 0x24 record with four zero bytes.
            const bool slice = reg >= REG_DATA_0 && reg <= REG_DATA_3;
            payload.push_back(slice ? 0x30 : 0x24);
            payload.push_back(reg);
            for (int i = 0; i < (slice ? 16 : 4); ++i)
                payload.push_back(slice ? engine->m_SingleImage[size_t((reg - REG_DATA_0) * 16 + i)] : 0);
        }
        // In the reverse order, register 0x18 is the fourth 18-byte record, so its data starts at
        // 3 × 18 + 2 = 56, and its byte 0 is image byte 0.
        if (c.corruptByte >= 0)
            payload[size_t(3 * 18 + 2 + c.corruptByte)] ^= 0xFF; // 0x18 comes fourth
        const bool verified = analyse(payload, {0x18, 0x19, 0x1A, 0x1B});
        EXPECT_EQ(verified, c.report == nullptr) << c.name;
        // The block index moves past the block only when the block was verified.
        EXPECT_EQ(engine->m_nBlockIndex, verified ? 1 : 0) << c.name;
        if (c.report) {
            EXPECT_EQ(logrec::count(c.report), 1u) << c.name << "\n" << logrec::dump();
        }
    }
}

TEST_F(EngineFixture, StatusOfTheLastBlockCompletesTheUpload)
{
    // Three 64-byte blocks with index 2 make this status the one for the last block.
    engine->m_SingleImage.assign(192, 0xAB);
    engine->m_pFatBuffer = &engine->m_SingleImage;
    engine->m_nFatBufferSize = 192;
    engine->m_nBlockIndex = 2;
    // A zero status byte, payload byte 2, is expected to mark the upload complete and to report
    // progress 100 exactly once.
    EXPECT_TRUE(analyse({0x26, 0x1C, 0x00, 0, 0, 0, 0, 0}, {REG_FLASH_POINTER}));
    EXPECT_TRUE(engine->m_bUploadComplete);
    EXPECT_EQ(owner.progressValues(), std::vector<int>{100});

    struct Case {
        uint8_t status;
        const char* report;
    };
    // Status bytes 0x0F and 0x3F are expected to be reported as a read error, and 0x07 as an
    // unknown result.
    for (const Case& c : {Case{0x0F, "read flash pointer error\tKWOCFwUpgraderRS485::analyseData"},
                          Case{0x3F, "read flash pointer error\tKWOCFwUpgraderRS485::analyseData"},
                          Case{0x07, "unknown flash pointer write result\tKWOCFwUpgraderRS485::analyseData"}}) {
        logrec::clear();
        engine->m_nBlockIndex = 0;
        EXPECT_FALSE(analyse({0x26, 0x1C, c.status, 0, 0, 0, 0, 0}, {REG_FLASH_POINTER}));
        EXPECT_EQ(logrec::count(c.report), 1u) << int(c.status);
    }
}

TEST_F(EngineFixture, FlashWords)
{
    KWOSBinFile file;
    file.bytes.assign(1000, 0);
    engine->m_pBinFile = &file;
    engine->m_File.m_nFileFormat = FORMAT_LEGACY;
    // The legacy and 32-bit formats are expected to give the same word for block 1.
    EXPECT_EQ(engine->flashCommandWord(1), 0x406u);
    engine->m_File.m_nFileFormat = FORMAT_32BITS;
    EXPECT_EQ(engine->flashCommandWord(1), 0x406u);
    engine->m_File.m_nFileFormat = FORMAT_SECTIONS;
    // The section format also depends on the two image sizes, which are set here by hand.
    engine->m_nLittleImageSize = 0x4040;
    engine->m_nBigImageSize = 0x1040;
    EXPECT_EQ(engine->flashCommandWord(1), 0x40A6u);
    EXPECT_EQ(engine->flashCommandWord(2), 0x4086u);
    // file is a local object, so the engine's pointer to it is cleared before it goes out of
    // scope.
    engine->m_pBinFile = nullptr;
}

} // namespace
