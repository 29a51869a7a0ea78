/*
 * Integration tests drive a KWOCComT worker against a pseudo-terminal whose far end the test
 * controls. They check that refused settings leave the port closed with exactly one logged error,
 * that received bytes reach m_OnReceive in non-empty chunks, that writes succeed only while the
 * port is open, and that the port closes and reopens. Worker wraps the object with collecting
 * callbacks, and on destruction it ends the port thread by calling terminate, resume and then
 * wait, in that order. Further cases cover the far end closing, a port held elsewhere, writes
 * racing closes, buffer sizing, and callbacks delivered on a UI loop.
 */
#include "comm/ComT.h"
#include "platform/MainLoop.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// A worker on the test's pty with a receive callback that collects chunks.
class Worker {
public:
    // The second argument is the synchronize flag, off here; the UI-thread test passes true
    // instead. Any baud or read period given here is applied only when comInit runs.
    explicit Worker(const Pty& pty, uint32_t baud = 115200, int32_t readLoopMs = 2) : com(&error, false, pty.portMap())
    {
        com.m_RequestedPort = PTY_PORT;
        com.m_RequestedBaud = baud;
        com.m_ReadLoopMs = readLoopMs;
        com.m_OnLineLost = [this] { ++linesLost; };
        // Runs on the port thread, so the copy is taken under m_lock while received() reads from
        // the test thread. It also checks the byte just past each chunk. That check relies on
        // m_pReceived holding at least m_ReceivedLength + 1 bytes. Zero-length chunks are counted
        // because the tests expect none.
        com.m_OnReceive = [this] {
            std::lock_guard lock(m_lock);
            ++callbacks;
            m_received.insert(m_received.end(), com.m_pReceived.data(), com.m_pReceived.data() + com.m_ReceivedLength);
            zeroAfterChunk = zeroAfterChunk && com.m_pReceived[com.m_ReceivedLength] == 0;
            emptyChunks += com.m_ReceivedLength == 0;
        };
    }
    // Calls terminate, then resume, then waits with no time limit. This ensures the port thread
    // has ended before the callbacks that capture this are destroyed with the Worker.
    ~Worker()
    {
        com.terminate();
        com.resume();
        com.wait(platform::INFINITE);
    }
    std::vector<uint8_t> received()
    {
        std::lock_guard lock(m_lock);
        return m_received;
    }
    // m_State changes on the port thread, so a check made right after comInit could come too
    // early; this polls through eventually instead.
    bool waitState(int32_t state)
    {
        return eventually([&] { return com.m_State == state; });
    }

    // Starts true, so a constructor that never clears it fails the ASSERT_FALSE checks.
    bool error = true;
    KWOCComT com;
    // Read by the test while the port thread may be in the callback.
    std::atomic<int> callbacks = 0;
    std::atomic<int> linesLost = 0;
    std::atomic<int> emptyChunks = 0;
    // Stays true only while every chunk so far had a zero byte after it.
    std::atomic<bool> zeroAfterChunk = true;

private:
    std::mutex m_lock;
    std::vector<uint8_t> m_received;
};

class ComT : public ::testing::Test {
protected:
    void SetUp() override
    {
        logrec::clear();
        ASSERT_TRUE(pty.ok());
    }
    Pty pty;
};

// Each case gets a fresh Worker and a cleared log, so exactly one error is expected per refused
// comInit. Afterwards the state must still be COM_STATE_CLOSED and no thread may have started.
// Ports 0 and 256 are both refused.
TEST_F(ComT, RefusedSettingsChangeNothing)
{
    struct Case {
        int32_t port;
        uint32_t stopBits;
        const char* text;
    } cases[] = {
        {PTY_PORT, 3, "Stop bits value illegal 3"},
        {0, 1, "Com Port illegal 0"},
        {256, 1, "Com Port illegal 256"},
    };
    for (const auto& c : cases) {
        logrec::clear();
        Worker w(pty);
        ASSERT_FALSE(w.error);
        w.com.m_RequestedPort = c.port;
        w.com.m_RequestedStopBits = c.stopBits;
        EXPECT_FALSE(w.com.comInit());
        ASSERT_EQ(logrec::errors().size(), 1u) << logrec::dump();
        EXPECT_EQ(logrec::errors()[0].text, c.text);
        EXPECT_EQ(logrec::errors()[0].function, "KWOCComT::comInit");
        EXPECT_EQ(logrec::errors()[0].file, "ComT");
        EXPECT_EQ(w.com.m_State, COM_STATE_CLOSED);
        EXPECT_FALSE(w.com.started());
    }

    // A port number that maps to nothing: the original text, then why.
    logrec::clear();
    Worker w(pty);
    // Port 7 passes the range check but has no entry in the pty's port map.
    w.com.m_RequestedPort = 7;
    EXPECT_FALSE(w.com.comInit());
    ASSERT_EQ(logrec::errors().size(), 1u);
    EXPECT_EQ(logrec::errors()[0].text, "Could not open, COM 7 @ baud 115200 - no serial device is known as COM 7");
}

TEST_F(ComT, ReceivesChunksAndWritesWhileOpen)
{
    Worker w(pty);
    ASSERT_FALSE(w.error);
    EXPECT_FALSE(w.com.write(reinterpret_cast<const uint8_t*>("x"), 1)); // closed: false, no report
    ASSERT_TRUE(w.com.comInit()) << logrec::dump();
    ASSERT_TRUE(w.waitState(COM_STATE_OPEN));
    EXPECT_TRUE(w.com.m_bLineOk);
    // 115200 baud read every 2 ms: buffers of 57, reads of 28.
    EXPECT_EQ(w.com.m_BufferSize, 57);
    // The read chunk is half the buffer, rounded down: 57 gives 28.
    EXPECT_EQ(w.com.m_ReadChunk, 28);

    // Idle ticks read 0 bytes and call nobody.
    EXPECT_TRUE(pty.readFor(std::chrono::milliseconds(20)).empty());
    EXPECT_EQ(w.callbacks, 0);

    std::vector<uint8_t> answer(100);
    // Values run from 0xA0 up to 0xFF and then wrap to 0x00..0x03, so any reordered or dropped
    // byte changes the comparison.
    for (size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_TRUE(pty.send(answer));
    ASSERT_TRUE(eventually([&] { return w.received().size() >= answer.size(); }));
    EXPECT_EQ(w.received(), answer);
    EXPECT_GE(w.callbacks, 4); // at most 28 bytes a read
    EXPECT_EQ(w.emptyChunks, 0);
    EXPECT_TRUE(w.zeroAfterChunk);

    const uint8_t request[] = {0x10, 0x01, 0xA2};
    EXPECT_TRUE(w.com.write(request, 3));
    EXPECT_EQ(pty.readExactly(3), std::vector<uint8_t>(request, request + 3));

    // comInit on an open port is refused.
    EXPECT_FALSE(w.com.comInit());
    EXPECT_EQ(logrec::count("Serial communication already in use"), 1u);

    w.com.requestClose();
    // Closing at once, or already closed by the thread it woke.
    const int32_t asked = w.com.m_State;
    EXPECT_TRUE(asked == COM_STATE_CLOSING || asked == COM_STATE_CLOSED) << asked;
    ASSERT_TRUE(w.waitState(COM_STATE_CLOSED));
    EXPECT_FALSE(w.com.write(request, 3));
    // The only error is the earlier "already in use"; the write after closing returned false
    // without reporting anything.
    EXPECT_TRUE(logrec::errors().size() == 1u) << logrec::dump();

    // And it opens again.
    ASSERT_TRUE(w.com.comInit());
    ASSERT_TRUE(w.waitState(COM_STATE_OPEN));
    EXPECT_TRUE(w.com.write(request, 3));
    EXPECT_EQ(pty.readExactly(3).size(), 3u);
}

TEST_F(ComT, RefusedLineSettingFailsComInitAndWritesFailSilently)
{
    Worker w(pty, /*baud=*/0);
    // The line is set up before the thread opens it: the caller hears of a
    // setting the driver refuses (as a rate the chip cannot make).
    EXPECT_FALSE(w.com.comInit());
    EXPECT_EQ(w.com.m_State, COM_STATE_CLOSED);
    const auto errors = logrec::errors();
    ASSERT_EQ(errors.size(), 1u) << logrec::dump();
    EXPECT_EQ(errors[0].function, "KWOCComT::comInit");
    EXPECT_EQ(errors[0].text, "Could not open, COM 3 @ baud 0 - " + pty.device() + ": baud rate 0 not supported");

    const uint8_t byte = 0x55;
    EXPECT_FALSE(w.com.write(&byte, 1));
    EXPECT_EQ(logrec::errors().size(), 1u) << "a write on a port that is not open reports nothing";

    w.com.m_RequestedBaud = 9600;
    ASSERT_TRUE(w.com.comInit());
    ASSERT_TRUE(w.waitState(COM_STATE_OPEN));
    // At 9600 baud the sizes sit at the 50-byte floor also seen in the sizing table, with a read
    // chunk of half that.
    EXPECT_EQ(w.com.m_BufferSize, 50);
    EXPECT_EQ(w.com.m_ReadChunk, 25);
}

// Closing the master end makes the port's next read fail. The test expects one "ReadFile error"
// from Execute, m_bLineOk cleared, state CLOSED, and m_OnLineLost called exactly once.
TEST_F(ComT, FarEndClosingMidAnswerEndsTheLine)
{
    Worker w(pty);
    ASSERT_TRUE(w.com.comInit());
    ASSERT_TRUE(w.waitState(COM_STATE_OPEN));
    ASSERT_TRUE(pty.send({0x10, 0x01, 0x02}));
    // Waiting for the first three bytes shows the port is reading before the far end goes away.
    ASSERT_TRUE(eventually([&] { return w.received().size() == 3; }));
    pty.closeMaster();
    ASSERT_TRUE(logrec::waitForText("ReadFile error"));
    ASSERT_TRUE(w.waitState(COM_STATE_CLOSED));
    EXPECT_FALSE(w.com.m_bLineOk);
    EXPECT_TRUE(eventually([&] { return w.linesLost == 1; })) << "the owner is told, once";
    EXPECT_EQ(logrec::errors().size(), 1u) << logrec::dump();
    EXPECT_EQ(logrec::errors()[0].function, "KWOCComT::Execute");
    const uint8_t byte = 0x55;
    EXPECT_FALSE(w.com.write(&byte, 1));
    EXPECT_EQ(logrec::errors().size(), 1u) << "later writes fail silently";
}

TEST_F(ComT, HeldPortIsRefusedWithTheReason)
{
    const std::string device = pty.device();
    PortHolder holder(device);
    // While holder holds the device, comInit must fail with a single message that names the device
    // as in use by another program.
    ASSERT_TRUE(holder.holds());
    Worker w(pty);
    EXPECT_FALSE(w.com.comInit());
    EXPECT_EQ(logrec::count("Could not open, COM 3 @ baud 115200 - " + device + ": in use by another program"), 1u)
        << logrec::dump();
}

TEST_F(ComT, WriteIsSerialisedAgainstClosing)
{
    Worker w(pty);
    ASSERT_TRUE(w.com.comInit());
    ASSERT_TRUE(w.waitState(COM_STATE_OPEN));
    std::atomic<bool> stop{false};
    // Drains the far end so writes never stall on a full output buffer during the cycles.
    std::thread farEnd([&] {
        while (!stop)
            pty.readFor(std::chrono::milliseconds(5));
    });
    // Descriptors freed by a close are reused at once by these pipes: a write
    // that reached a closed descriptor would land in one of them.
    std::atomic<int> strayBytes{0};
    std::thread reuser([&] {
        while (!stop) {
            int p[2];
            if (pipe2(p, O_NONBLOCK) != 0)
                continue;
            char buffer[64];
            // A fresh pipe is empty, so any byte read here came from a write aimed at a descriptor
            // that was closed and then reused by this pipe.
            const ssize_t n = ::read(p[0], buffer, sizeof buffer);
            if (n > 0)
                strayBytes += static_cast<int>(n);
            ::close(p[0]);
            ::close(p[1]);
        }
    });
    std::atomic<int> writes{0};
    std::thread writer([&] {
        const uint8_t request[] = {0x10, 0x01, 0xA2, 0x00};
        while (!stop)
            writes += w.com.write(request, sizeof request);
    });
    // Thirty close/reopen cycles run while the writer calls write without pause, widening the
    // window in which a write could meet a closing port.
    for (int i = 0; i < 30; ++i) {
        w.com.requestClose();
        ASSERT_TRUE(w.waitState(COM_STATE_CLOSED));
        ASSERT_TRUE(w.com.comInit());
        ASSERT_TRUE(w.waitState(COM_STATE_OPEN));
    }
    stop = true;
    writer.join();
    reuser.join();
    farEnd.join();
    EXPECT_GT(writes.load(), 0);
    // No stray bytes and no "WriteFile error" show that write never used a descriptor after its
    // close.
    EXPECT_EQ(strayBytes.load(), 0);
    EXPECT_EQ(logrec::countPrefix("WriteFile error"), 0u) << logrec::dump();
}

// The expected sizes never fall below 50 or rise above 1 << 20. A zero or negative period falls
// back to the floor. Values in between grow with both rate and period, for example 3000000 baud
// over 100 ms gives 75000.
TEST(ComTBuffers, SizedWithoutOverflowForAnyBaudRate)
{
    struct Case {
        uint64_t baud;
        int64_t ms;
        int32_t size;
    } cases[] = {
        {115200, 2, 57},
        {9600, 10, 50},
        {1000, 10, 50},
        {3000000, 100, 75000},
        {921600, 1000, 230400},
        {4000000000u, 10, 1 << 20}, // 32-bit arithmetic would wrap here
        {4294967295u, 2147483647, 1 << 20},
        {115200, 0, 50},
        {115200, -5, 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KWOCComT::bufferSizeFor(c.baud, c.ms), c.size) << c.baud << " baud, " << c.ms << " ms";
}

} // namespace

namespace {

// With synchronize true and a MainLoop installed on UiBridge, every m_OnReceive call must run on
// the thread that is inside loop.runUntil.
TEST_F(ComT, SynchronizedCallbackRunsOnTheUiThread)
{
    platform::MainLoop loop;
    platform::UiBridge::install(&loop);
    bool error = true;
    KWOCComT com(&error, /*synchronize=*/true, pty.portMap());
    ASSERT_FALSE(error);
    std::atomic<int> onUi{0};
    std::atomic<int> elsewhere{0};
    com.m_RequestedPort = PTY_PORT;
    com.m_RequestedBaud = 115200;
    com.m_ReadLoopMs = 2;
    // Counts bytes by thread, so the checks below can show that all four arrived on the UI thread.
    com.m_OnReceive = [&] { (loop.isUiThread() ? onUi : elsewhere) += static_cast<int>(com.m_ReceivedLength); };
    ASSERT_TRUE(com.comInit());
    // Bytes sent before the worker has configured the line may be discarded.
    ASSERT_TRUE(loop.runUntil([&] { return com.m_State == COM_STATE_OPEN; }, std::chrono::milliseconds(5000)));
    ASSERT_TRUE(pty.send({1, 2, 3, 4}));
    // This thread is the UI thread while it runs the loop.
    EXPECT_TRUE(loop.runUntil([&] { return onUi + elsewhere >= 4; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(onUi.load(), 4);
    EXPECT_EQ(elsewhere.load(), 0);
    // The worker may be waiting for the UI thread: keep the loop running while it ends.
    std::thread ender([&] {
        com.terminate();
        com.resume();
        com.wait(platform::INFINITE);
    });
    // The result is ignored: ender.join waits in any case, and the loop keeps serving the worker
    // until then.
    loop.runUntil([&] { return com.finished(); }, std::chrono::milliseconds(5000));
    ender.join();
    // Uninstalls the bridge before the local loop is destroyed.
    platform::UiBridge::install(nullptr);
}

} // namespace
