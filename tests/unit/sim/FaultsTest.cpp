// Every fault kind as the line sees it, selected by request number or block.
#include "SimTestSupport.h"

#include <gtest/gtest.h>

using namespace simtest;
using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultKind;
using sim::FaultTrigger;

namespace {

// The simulated device's bus address, the destination of every request in this fixture.
constexpr uint8_t ADDR = 0x55;
// This is the frame request(ADDR, TYPE_VERSION_READ) builds: 55, 10, length 06 (four payload bytes
// plus two), the payload, E3, then 57, the low byte of the sum 0x157 of the bytes before it.
const Bytes READ = hexBytes("55 10 06 04 00 04 01 E3 57");
// The device's untouched answer to READ, 17 bytes long, the size Harness::version accepts; the
// expected frames below differ from it only where a fault acts.
const Bytes ANSWER = hexBytes("10 55 0E 24 00 02 00 01 00 24 01 05 00 02 00 E3 A9");

// Defaults are the next request, no parameter (-1) and one hit; a times of 0 makes the fault hit
// every time, as RepeatCountAndEveryTime shows.
Fault fault(FaultKind kind, FaultTrigger trigger = FaultTrigger::next(), int param = -1, int times = 1)
{
    Fault f;
    f.kind = kind;
    f.trigger = trigger;
    f.param = param;
    f.times = times;
    return f;
}

class SimFaults : public ::testing::Test {
protected:
    // Each test gets a fresh Harness with one line device at ADDR; device points into h.bus, which
    // owns it, so it stays valid for the whole test.
    void SetUp() override
    {
        sim::DeviceConfig c;
        c.address = ADDR;
        c.type = {1, 2};
        c.bigVersion = {2, 5};
        device = &h.bus.addDevice(c);
    }
    Harness h;
    sim::Device* device = nullptr;
};

TEST_F(SimFaults, AnswerFaultsOnTheChosenRequestOnly)
{
    struct Case {
        FaultKind kind;
        int param;
        Bytes expected;
    };
    // Read against ANSWER: ShortAnswer keeps 8 bytes by default or param bytes (3 here);
    // WrongChecksum raises the last byte by one, A9 to AA; WrongSource turns 55 into 56 and the
    // checksum follows by the same one; FrameErrorRecord turns 24 into E4, and A9 plus C0 is
    // 0x169, so 69.
    const Case cases[] = {
        {FaultKind::NoAnswer, -1, {}},
        {FaultKind::ShortAnswer, -1, hexBytes("10 55 0E 24 00 02 00 01")},
        {FaultKind::ShortAnswer, 3, hexBytes("10 55 0E")},
        {FaultKind::WrongChecksum, -1, hexBytes("10 55 0E 24 00 02 00 01 00 24 01 05 00 02 00 E3 AA")},
        {FaultKind::WrongSource, -1, hexBytes("10 56 0E 24 00 02 00 01 00 24 01 05 00 02 00 E3 AA")},
        {FaultKind::FrameErrorRecord, -1, hexBytes("10 55 0E E4 00 02 00 01 00 24 01 05 00 02 00 E3 69")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sim::faultKindName(c.kind)));
        // Faults left from the previous case are cleared, so they cannot hit this one.
        device->clearFaults();
        // requestCount() counts the requests served so far, so first is the number the next
        // request will carry; the fault hits the one after it, which leaves a clean request on
        // each side.
        const uint32_t first = device->requestCount() + 1;
        device->addFault(fault(c.kind, FaultTrigger::request(first + 1), c.param));
        EXPECT_EQ(h.ask(READ), ANSWER) << "request before";
        EXPECT_EQ(h.ask(READ), c.expected) << "the chosen request";
        EXPECT_EQ(h.ask(READ), ANSWER) << "request after";
    }
}

TEST_F(SimFaults, RepeatCountAndEveryTime)
{
    // With times 2, the first two requests go unanswered and the third gets the normal answer.
    device->addFault(fault(FaultKind::NoAnswer, FaultTrigger::next(), -1, 2));
    EXPECT_TRUE(h.send(READ).empty());
    EXPECT_TRUE(h.send(READ).empty());
    EXPECT_EQ(h.ask(READ), ANSWER);
    // Times 0 never runs out, so all five asks come back wrong.
    device->addFault(fault(FaultKind::WrongChecksum, FaultTrigger::next(), -1, 0));
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(h.ask(READ), ANSWER);
}

TEST_F(SimFaults, StatusFaultsOnTheChosenBlock)
{
    const Bytes image(256, 0x42);
    // Blocks count from 0, and 256 bytes make four writes. Block 0 gives 0; block 1 gives 15 with
    // no polling, since upload polls only on 14; block 2 answers 14 and two polls give 14 before
    // the third gives 0, three busy statuses for param 3; block 3 gives 0.
    device->addFault(fault(FaultKind::PointerError, FaultTrigger::writeBlock(1)));
    device->addFault(fault(FaultKind::Busy, FaultTrigger::writeBlock(2), 3));
    EXPECT_EQ(h.upload(ADDR, image), (std::vector<uint8_t>{0, 15, 14, 14, 14, 0, 0}));
}

TEST_F(SimFaults, EndlessBusyNeverFinishes)
{
    const Bytes image(64, 0x42);
    // The 64-byte image is one block; with maxPolls 50, the write answer and all 50 polls read 14,
    // hence 51 entries.
    device->addFault(fault(FaultKind::EndlessBusy, FaultTrigger::writeBlock(0)));
    const auto statuses = h.upload(ADDR, image, 50);
    EXPECT_EQ(statuses, std::vector<uint8_t>(51, 14));
    // The next block write starts afresh.
    EXPECT_EQ(h.upload(ADDR, image), std::vector<uint8_t>{0});
}

TEST_F(SimFaults, CorruptedByteInOneReadBack)
{
    Bytes image(192);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i);
    h.upload(ADDR, image);
    // Byte 37 of block 2, offset 2*64+37 = 165, reads back bitwise inverted; every other byte is
    // as uploaded.
    device->addFault(fault(FaultKind::CorruptReadBack, FaultTrigger::readBlock(2), 37));
    const Bytes back = h.readBack(ADDR, 192);
    ASSERT_EQ(back.size(), 192u);
    for (std::size_t i = 0; i < back.size(); ++i) {
        if (i == 2 * 64 + 37)
            EXPECT_EQ(back[i], uint8_t(~image[i])) << i;
        else
            EXPECT_EQ(back[i], image[i]) << i;
    }
    // The fault hits once, so a second read-back is clean.
    EXPECT_EQ(h.readBack(ADDR, 192), image) << "only that read-back; the upload is intact";
}

TEST_F(SimFaults, AnswerFaultOnABlockHitsThatBlocksAnswer)
{
    const Bytes image(192, 0x42);
    // Block 0 is answered with status 0; block 1's write gets no answer, so upload stops with that
    // one status. With the fault spent, the next upload writes all three blocks.
    device->addFault(fault(FaultKind::NoAnswer, FaultTrigger::writeBlock(1)));
    const auto statuses = h.upload(ADDR, image);
    EXPECT_EQ(statuses, std::vector<uint8_t>{0}) << "block 1 unanswered";
    EXPECT_EQ(h.upload(ADDR, image).size(), 3u);
}

TEST_F(SimFaults, RestartThatNeverEnds)
{
    // The command with word 0x16 gets no answer and starts a restart; with this fault it never
    // ends, so even a day later a read gets no answer.
    device->addFault(fault(FaultKind::EndlessRestart));
    EXPECT_TRUE(h.send(request(ADDR, commandPayload(0x16))).empty());
    h.advance(std::chrono::hours(24));
    EXPECT_TRUE(h.send(READ).empty());
    EXPECT_TRUE(device->restarting(h.now));
}

// The old code answers reads while the device restarts, with the version it
// had; that restart only, and its end brings the new code.
TEST_F(SimFaults, OldCodeAnswersDuringItsRestartOnly)
{
    // The command starts a restart, and a read during it still gets ANSWER. An hour later the
    // restart is over, the device runs Little code, and its answer differs. With the fault spent,
    // a second command restarts silently as usual.
    device->addFault(fault(FaultKind::OldCode));
    EXPECT_TRUE(h.send(request(ADDR, commandPayload(0x16))).empty());
    EXPECT_EQ(h.ask(READ), ANSWER);
    EXPECT_TRUE(device->restarting(h.now));
    h.advance(std::chrono::hours(1));
    EXPECT_EQ(device->running(h.now), sim::RunningCode::Little);
    EXPECT_NE(h.ask(READ), ANSWER);
    EXPECT_TRUE(h.send(request(ADDR, commandPayload(0x16))).empty());
    EXPECT_TRUE(h.send(READ).empty());
}

// A late answer leaves when its time has come, and the answers after it
// wait behind it: a device answers in the order of its requests.
TEST_F(SimFaults, LateAnswerComesAfterItsDelayAndKeepsTheOrder)
{
    // request(1) is the first request this device sees, and its answer waits 30 ms; nextAnswerDue
    // gives the time the first queued answer leaves, and is empty when none is queued.
    device->addFault(fault(FaultKind::LateAnswer, FaultTrigger::request(1), 30));
    EXPECT_TRUE(h.send(READ).empty());
    EXPECT_EQ(h.bus.nextAnswerDue(), h.now + 30ms);
    EXPECT_TRUE(h.send(READ).empty()) << "the answer to the second request waits behind the first";
    h.advance(29ms);
    EXPECT_TRUE(h.bus.dueAnswers(h.now).empty());
    h.advance(1ms);
    // Both queued answers leave at the same instant, in request order.
    EXPECT_EQ(h.bus.dueAnswers(h.now), (std::vector<Bytes>{ANSWER, ANSWER}));
    EXPECT_FALSE(h.bus.nextAnswerDue());
    EXPECT_EQ(h.ask(READ), ANSWER) << "the next one is on time";
}

TEST_F(SimFaults, LineClosesOnTheChosenRequest)
{
    // The first request is answered normally; the second gets no answer and closes the line, and
    // nothing is served after that.
    device->addFault(fault(FaultKind::CloseLine, FaultTrigger::request(2)));
    EXPECT_EQ(h.ask(READ), ANSWER);
    EXPECT_FALSE(h.bus.lineClosed());
    EXPECT_TRUE(h.send(READ).empty());
    EXPECT_TRUE(h.bus.lineClosed());
    EXPECT_TRUE(h.send(READ).empty()) << "nothing more is served";
}

TEST_F(SimFaults, FaultOnARoutedDeviceAndOnItsRouter)
{
    sim::DeviceConfig child;
    child.address = 0x33;
    child.type = {1, 2};
    child.bigVersion = {2, 5};
    // This overload places the child under interface 1 of ADDR and returns a pointer, which the
    // next line checks for null.
    sim::Device* inner = h.bus.addDevice(child, ADDR, 1);
    ASSERT_NE(inner, nullptr);
    // routed wraps a request for 0x33 in a frame to ADDR; good is its 24-byte answer with both
    // levels intact.
    const Bytes routed = hexBytes("55 10 0E C1 FF 09 33 55 06 04 00 04 01 E3 7A E3 13");
    const Bytes good = hexBytes("10 55 15 D1 11 55 33 0E 24 00 02 00 01 00 24 01 05 00 02 00 E3 CC E3 D7");

    inner->addFault(fault(FaultKind::WrongSource));
    Bytes answer = h.ask(routed);
    ASSERT_EQ(answer.size(), 24u);
    // Index 1 holds the outer source and index 6 the inner one; an inner WrongSource raises only
    // index 6, from 0x33 to 0x34.
    EXPECT_EQ(answer[6], 0x34) << "inner source changed";
    EXPECT_EQ(answer[1], 0x55) << "outer level intact";

    // The inner fault was spent on the previous request, so now only the outer source changes.
    device->addFault(fault(FaultKind::WrongSource));
    answer = h.ask(routed);
    EXPECT_EQ(answer[1], 0x56);
    EXPECT_EQ(answer[6], 0x33);

    inner->addFault(fault(FaultKind::NoAnswer));
    // With the NoAnswer spent, the same frame gets the full good answer.
    EXPECT_TRUE(h.send(routed).empty()) << "no inner answer, nothing to route back";
    EXPECT_EQ(h.ask(routed), good);
}

TEST(SimFaultText, ParsesEveryKindAndTrigger)
{
    struct Case {
        const char* text;
        FaultKind kind;
        FaultTrigger::Kind trigger;
        uint32_t number;
        int param;
        int times;
    };
    // The text form is KIND[=PARAM][@TRIGGER][*TIMES]; whatever is left out defaults to param -1,
    // times 1 and trigger Next with number 0.
    const Case cases[] = {
        {"noanswer", FaultKind::NoAnswer, FaultTrigger::Kind::Next, 0, -1, 1},
        {"short=5@req3", FaultKind::ShortAnswer, FaultTrigger::Kind::Request, 3, 5, 1},
        {"checksum*0", FaultKind::WrongChecksum, FaultTrigger::Kind::Next, 0, -1, 0},
        {"source@req1*2", FaultKind::WrongSource, FaultTrigger::Kind::Request, 1, -1, 2},
        {"frameerror", FaultKind::FrameErrorRecord, FaultTrigger::Kind::Next, 0, -1, 1},
        {"pointer@wblock4", FaultKind::PointerError, FaultTrigger::Kind::WriteBlock, 4, -1, 1},
        {"busy=3@wblock0", FaultKind::Busy, FaultTrigger::Kind::WriteBlock, 0, 3, 1},
        {"endlessbusy", FaultKind::EndlessBusy, FaultTrigger::Kind::Next, 0, -1, 1},
        {"corrupt=63@rblock7", FaultKind::CorruptReadBack, FaultTrigger::Kind::ReadBlock, 7, 63, 1},
        {"endlessrestart", FaultKind::EndlessRestart, FaultTrigger::Kind::Next, 0, -1, 1},
        {"closeline@req10", FaultKind::CloseLine, FaultTrigger::Kind::Request, 10, -1, 1},
        {"reorder", FaultKind::ReorderRecords, FaultTrigger::Kind::Next, 0, -1, 1},
        {"late=40*0", FaultKind::LateAnswer, FaultTrigger::Kind::Next, 0, 40, 0},
        {"oldcode", FaultKind::OldCode, FaultTrigger::Kind::Next, 0, -1, 1},
    };
    for (const auto& c : cases) {
        auto f = Fault::parse(c.text);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->kind, c.kind) << c.text;
        EXPECT_EQ(f->trigger.kind, c.trigger) << c.text;
        EXPECT_EQ(f->trigger.number, c.number) << c.text;
        EXPECT_EQ(f->param, c.param) << c.text;
        EXPECT_EQ(f->times, c.times) << c.text;
    }
    // Rejected texts: an empty or unknown kind, busy and late without their parameter, a
    // non-number parameter, corrupt=64 (63 passes above), an unknown trigger word, a trigger
    // without its number, and a negative count. Each failure also fills error.
    for (const char* bad : {"", "nothing", "busy", "corrupt=64", "short=x", "noanswer@block1", "noanswer@req",
                            "checksum*-1", "late", "late=x"}) {
        std::string error;
        EXPECT_FALSE(Fault::parse(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

} // namespace
