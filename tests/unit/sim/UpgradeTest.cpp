// Upload, read-back, busy status, flashing and restarts as the tool drives them.
#include "SimTestSupport.h"

#include <gtest/gtest.h>

using namespace simtest;
using namespace std::chrono_literals;
using sim::DeviceConfig;
using sim::RunningCode;

namespace {

// Bus address of the single simulated device in every test here; the version, upload, read-back
// and flash calls all go to it.
constexpr uint8_t ADDR = 0x55;
// Status values that statusOf reads out of a 13-byte status answer.
constexpr uint8_t DONE = 0, BUSY = 14, POINTER_ERROR = 15;

// A device on ADDR with big and little code both at 1.0, running the big code unless told
// otherwise; its version answer starts as 00 00 01 00, as SimSections checks.
DeviceConfig target(RunningCode running = RunningCode::Big)
{
    DeviceConfig c;
    c.address = ADDR;
    c.type = {18, 4};
    c.bigVersion = {1, 0};
    c.littleVersion = {1, 0};
    c.running = running;
    return c;
}

// Byte i is i * 13 + 5 cut to 8 bits, e.g. i = 20 gives 265, stored as 9; because 13 is odd, no
// value repeats within 256 bytes, so a block written to the wrong place shows as a mismatch.
Bytes pattern(std::size_t size)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 13 + 5);
    return b;
}

// Flashes and steps over the restart, checking that the device is silent
// during it; the version bytes it reports afterwards.
Bytes flashAndRestart(Harness& h, uint32_t word)
{
    // The 2000 ms restart is split as 1999 + 1: one millisecond before its end the version request
    // still gets no answer, and exactly at its end it does.
    EXPECT_TRUE(h.send(request(ADDR, commandPayload(word))).empty()) << "flashing is not answered";
    h.advance(1999ms);
    EXPECT_TRUE(h.version(ADDR).empty()) << "silent while restarting";
    h.advance(1ms);
    return h.version(ADDR);
}

TEST(SimUpload, ImageOf192BytesIsWrittenAsThreeBlocksAndReadBackIdentical)
{
    Harness h;
    h.bus.addDevice(target());
    const Bytes image = pattern(192);
    // 192 bytes make three 64-byte blocks; each block's payload takes its 64 bytes from the image
    // at offset 64 * block.
    for (uint32_t block = 0; block < 3; ++block) {
        const Bytes payload = writeBlockPayload(block, image.data() + 64 * block);
        EXPECT_EQ(payload[2], uint8_t(0x02 + 0x40 * block)); // W = 0x02, 0x42, 0x82
        const Bytes answer = h.ask(request(ADDR, payload));
        // ASSERT stops the test here, since the status bytes below would be read out of range on a
        // shorter answer.
        ASSERT_EQ(answer.size(), 13u) << "status answer of block " << block;
        EXPECT_EQ(answer[3], 0x26);
        EXPECT_EQ(answer[4], 0x1C);
        EXPECT_EQ(statusOf(answer), DONE);
    }
    // Checks the device's own upload area and byte count first, then the same bytes as the tool
    // reads them back over the bus.
    const auto* d = h.bus.device(ADDR);
    EXPECT_EQ(d->uploadedBytes(), 192u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), d->uploadArea().begin()));
    EXPECT_EQ(h.readBack(ADDR, 192), image);
    // Reading a block back twice gives the same bytes (the registers are reloaded).
    EXPECT_EQ(readBackOf(h.ask(request(ADDR, readBlockPayload(1)))), Bytes(image.begin() + 64, image.begin() + 128));
}

TEST(SimUpload, BusyTwiceThenDone)
{
    Harness h;
    DeviceConfig c = target();
    // With two busy polls per block, each of the 128-byte image's two blocks reports BUSY, BUSY,
    // DONE, giving six statuses.
    c.busyPolls = 2;
    h.bus.addDevice(c);
    const Bytes image = pattern(128);
    EXPECT_EQ(h.upload(ADDR, image), (std::vector<uint8_t>{BUSY, BUSY, DONE, BUSY, BUSY, DONE}));
    EXPECT_EQ(h.readBack(ADDR, 128), image);
}

TEST(SimUpload, BadCommandWordsGivePointerError)
{
    struct Case {
        const char* name;
        Bytes payload;
    };
    const Case cases[] = {
        {"block beyond 1 MiB",
         [] {
             // Pointer one past 1 MiB; the four bytes appended match the tail of the hex cases.
             Bytes p = pointerWrite((1u << 20) + 0x02);
             p.insert(p.end(), {0x40, 0x1D, 0x06, 0x1C});
             return p;
         }()},
        {"marker missing", hexBytes("46 1C 02 00 00 00 55 AB 40 1D 06 1C")},
        {"pointer of 4 bytes", hexBytes("44 1C 02 00 00 00 40 1D 06 1C")},
        {"unknown command", hexBytes("46 1C 03 00 00 00 55 AA 40 1D 06 1C")},
    };
    // A fresh harness per case, so one refused payload cannot leave state behind for the next.
    for (const auto& c : cases) {
        Harness h;
        h.bus.addDevice(target());
        const Bytes answer = h.ask(request(ADDR, c.payload));
        ASSERT_EQ(answer.size(), 13u) << c.name;
        EXPECT_EQ(statusOf(answer), POINTER_ERROR) << c.name;
    }
}

TEST(SimFlash, SingleImagesStartWithTheVersionOfTheirHeader)
{
    struct Case {
        const char* name;
        Bytes image;
        std::optional<sim::Version> hardware;
        Bytes expected;
    };
    const Case cases[] = {
        {"legacy, firmware word", legacyImage(2, 7, false), std::nullopt, {0x07, 0x00, 0x02, 0x00}},
        {"legacy, hardware limit first", legacyImage(3, 1, true), std::nullopt, {0x01, 0x00, 0x03, 0x00}},
        {"32-bit, firmware word", bits32Image(4, 2, false), sim::Version{1, 0}, {0x02, 0x04, 0x00, 0x01}},
        {"32-bit, hardware limit", bits32Image(5, 3, true), std::nullopt, {0x03, 0x00, 0x05, 0x00}},
    };
    for (const auto& c : cases) {
        Harness h;
        DeviceConfig cfg = target();
        // Only the 32-bit case with a firmware word sets a hardware version; the others run
        // without one.
        cfg.hardware = c.hardware;
        h.bus.addDevice(cfg);
        const auto statuses = h.upload(ADDR, c.image);
        // The upload gives one status per 64-byte block here, which shows the whole image went in.
        ASSERT_EQ(statuses.size(), c.image.size() / 64) << c.name;
        // Image sizes are multiples of 64, so their low six bits are zero and OR-ing 0x06 keeps
        // the length intact, e.g. 128 | 0x06 = 0x86.
        EXPECT_EQ(flashAndRestart(h, uint32_t(c.image.size()) | 0x06), c.expected) << c.name;
        EXPECT_EQ(h.bus.device(ADDR)->running(h.now), RunningCode::Big) << c.name;
        // One flash means exactly one restart.
        EXPECT_EQ(h.bus.device(ADDR)->restartCount(), 1u) << c.name;
    }
}

TEST(SimFlash, UnknownImageDoesNotStartAndLeavesTheLittleCode)
{
    Harness h;
    h.bus.addDevice(target());
    h.upload(ADDR, pattern(256));
    // These are the bytes SimSections reads as little code 1.0: an image of no known kind leaves
    // the device in its little code.
    EXPECT_EQ(flashAndRestart(h, 256 | 0x06), (Bytes{0x80, 0x00, 0x01, 0x00}));
    EXPECT_FALSE(h.bus.device(ADDR)->bigCodeValid());
}

// A two-image upgrade: upgrade mode, little code (first of two), big code.
class SimSections : public ::testing::Test {
protected:
    // Every test of the fixture starts from the default big-code device.
    void SetUp() override { h.bus.addDevice(target()); }

    // Being a void helper, its ASSERTs only return from it; the calling test goes on after a
    // failure here.
    void enterLittleModeAndFlashLittleCode()
    {
        ASSERT_EQ(h.version(ADDR), (Bytes{0x00, 0x00, 0x01, 0x00})) << "big code 1.0";
        // The 0x16 command is not answered; the 2000 ms restart is checked as silent at its
        // midpoint.
        EXPECT_TRUE(h.send(request(ADDR, commandPayload(0x16))).empty());
        h.advance(1000ms);
        EXPECT_TRUE(h.version(ADDR).empty()) << "restarting into upgrade mode";
        h.advance(1000ms);
        ASSERT_EQ(h.version(ADDR), (Bytes{0x80, 0x00, 0x01, 0x00})) << "little code 1.0";

        little = littleImage(1, 0x82);
        ASSERT_EQ(h.upload(ADDR, little).size(), little.size() / 64);
        ASSERT_EQ(h.readBack(ADDR, little.size()), little);
        // The word is built from the little image's size plus 64, with 0x26 where single images
        // use 0x06.
        ASSERT_EQ(flashAndRestart(h, uint32_t(little.size() + 64) | 0x26), (Bytes{0x82, 0x00, 0x01, 0x00}))
            << "the new little code 1.2 runs after the first of two";
    }

    Harness h;
    Bytes little;
};

TEST_F(SimSections, BigCodeWithGoodLengthAndChecksumStarts)
{
    enterLittleModeAndFlashLittleCode();
    const Bytes big = bigImage(1, 5, 0x1018);
    // 0x1018 bytes of declared code padded up to the next 64-byte step: 4120 bytes round up to 65
    // blocks, 4160 = 0x1040.
    ASSERT_EQ(big.size(), 0x1040u);
    h.upload(ADDR, big);
    ASSERT_EQ(h.readBack(ADDR, big.size()), big);
    // The word carries the little image's length, not the big one's.
    EXPECT_EQ(flashAndRestart(h, uint32_t(little.size() + 64) | 0x06), (Bytes{0x05, 0x00, 0x01, 0x00}));
    EXPECT_EQ(h.bus.device(ADDR)->running(h.now), RunningCode::Big);
    EXPECT_EQ(h.bus.device(ADDR)->lastFlashedImage().kind, sim::ImageKind::BigCode);
    // Only the 0x1018 bytes the image declares are compared against the big-code area of flash;
    // the padding is not.
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 0x1018,
                           h.bus.device(ADDR)->flash().begin() + sim::Device::BIG_AREA_START));
}

TEST_F(SimSections, BrokenBigCodeLeavesTheDeviceInItsLittleCode)
{
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
    };
    // The length field sits at offset 24; 0x1014 is one 4-byte word shorter than the 0x1018 the
    // image was built with.
    const Case cases[] = {
        {"checksum", [](Bytes& b) { b[28] ^= 0x01; }},
        {"code byte", [](Bytes& b) { b[0x800] ^= 0x40; }},
        {"length longer than the image", [](Bytes& b) { put32(b, 24, 0x2000); }},
        {"length shorter than the header", [](Bytes& b) { put32(b, 24, 20); }},
        {"length one word short", [](Bytes& b) { put32(b, 24, 0x1014); }},
    };
    enterLittleModeAndFlashLittleCode();
    // All cases share one harness, so each spoiled flash must leave the little code 1.2 from the
    // helper in place for the next.
    for (const auto& c : cases) {
        Bytes big = bigImage(1, 5, 0x1018);
        c.spoil(big);
        h.upload(ADDR, big);
        EXPECT_EQ(flashAndRestart(h, uint32_t(little.size() + 64) | 0x06), (Bytes{0x82, 0x00, 0x01, 0x00}))
            << c.name << ": still the little code 1.2";
        EXPECT_EQ(h.bus.device(ADDR)->running(h.now), RunningCode::Little) << c.name;
        EXPECT_FALSE(h.bus.device(ADDR)->lastFlashedImage().valid) << c.name;
    }
    // A good image afterwards still starts.
    const Bytes big = bigImage(1, 6);
    // Version 6 rather than 5 shows that this flash, not one of the spoiled attempts, is the one
    // that started.
    h.upload(ADDR, big);
    EXPECT_EQ(flashAndRestart(h, uint32_t(little.size() + 64) | 0x06), (Bytes{0x06, 0x00, 0x01, 0x00}));
}

TEST_F(SimSections, LittleCodeWithoutItsHeaderIsRefused)
{
    enterLittleModeAndFlashLittleCode();
    Bytes bad = littleImage(1, 0x85);
    // Overwrites text inside the little image's header so it is no longer recognised.
    putText(bad, 0x104, "VltXx");
    h.upload(ADDR, bad);
    EXPECT_EQ(flashAndRestart(h, uint32_t(bad.size() + 64) | 0x26), (Bytes{0x82, 0x00, 0x01, 0x00}))
        << "the previous little code 1.2 stays";
}

TEST(SimFlash, DeviceThatKeepsItsBigCodeAfterTheLittleCode)
{
    Harness h;
    DeviceConfig c = target(RunningCode::Little);
    // The device starts in its little code with bigAfterLittleFlash set, so after the little flash
    // it reports its big version 1.5 rather than the new little 1.2.
    c.bigAfterLittleFlash = true;
    c.bigVersion = {1, 5};
    h.bus.addDevice(c);
    const Bytes little = littleImage(1, 0x82);
    h.upload(ADDR, little);
    EXPECT_EQ(flashAndRestart(h, uint32_t(little.size() + 64) | 0x26), (Bytes{0x05, 0x00, 0x01, 0x00}));
}

TEST(SimFlash, UploadAreaIsEmptyAfterARestart)
{
    Harness h;
    h.bus.addDevice(target());
    h.upload(ADDR, pattern(64));
    // The restart command alone is enough; no flash follows the upload.
    h.send(request(ADDR, commandPayload(0x16)));
    h.advance(2000ms);
    // Every byte reads back as 0xFF once the restart has cleared the area.
    EXPECT_EQ(h.readBack(ADDR, 64), Bytes(64, 0xFF));
}

TEST(SimImages, ChecksumOfWordsWithFilledEdges)
{
    const Bytes eight = hexBytes("01 00 00 00 FF FF FF FF");
    // Read little-endian, the words are 1 and 0xFFFFFFFF; their sum is 2^32, one past what 32 bits
    // hold, so the checksum is kept wider.
    EXPECT_EQ(sim::imageChecksum(eight, 8, 0), 4294967296ull);
    const Bytes b = hexBytes("10 20 30 40 50 60 70 80");
    // start 1: the first word's lowest byte counts as FF; end 6: the last word's top two bytes.
    EXPECT_EQ(sim::imageChecksum(b, 6, 1), 0x403020FFull + 0xFFFF6050ull);
    // An empty range, with start equal to end, sums to zero.
    EXPECT_EQ(sim::imageChecksum(b, 4, 4), 0u);
}

TEST(SimImages, KindsAreRecognisedByTheirSignatures)
{
    EXPECT_EQ(sim::inspectImage(legacyImage(1, 2, false)).kind, sim::ImageKind::Legacy);
    EXPECT_EQ(sim::inspectImage(bits32Image(1, 2, false)).kind, sim::ImageKind::Bits32);
    EXPECT_EQ(sim::inspectImage(littleImage(1, 0x82)).kind, sim::ImageKind::LittleCode);
    EXPECT_EQ(sim::inspectImage(bigImage(1, 2)).kind, sim::ImageKind::BigCode);
    // A plain pattern carries no signature and is reported as Unknown.
    EXPECT_EQ(sim::inspectImage(pattern(128)).kind, sim::ImageKind::Unknown);
    // An LT header off the 4-byte steps is not found.
    Bytes little = littleImage(1, 0x82, 0x102);
    EXPECT_FALSE(sim::inspectImage(little).valid);
}

} // namespace
