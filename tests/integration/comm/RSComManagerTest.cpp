/*
 * Integration tests drive KWOCRSComManager over a pseudo-terminal, with the test playing the far
 * end: it reads each written request and sends answers in chosen pieces. Owner stands in for the
 * manager's owner. It records each command handed back through the static callback, together with
 * whether the manager's own thread made the call, and can run a hook inside that callback. The
 * cases cover answers rebuilt from fragments, time-outs handed back by the manager thread, ring
 * numbering and capacity, and reopening at another rate. They also cover lock time-outs, stalled
 * writes and close/reopen races, each checked against the logged messages.
 */
#include "comm/RSComManager.h"
#include "Watchdog.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The far end expects to read these bytes back unchanged whenever a test queues the default
// request.
const std::vector<uint8_t> REQUEST = {0x10, 0x01, 0xA2, 0x00, 0x01, 0x00, 0x02, 0xE3, 0x59};
// The label the manager logs on opening with the settings that open() passes by default.
const std::string OPEN_LABEL = "(Port:3, Baud:115200, ReadLoop:2ms, StopBits:1)";

// One hand-back as recorded: the command number, a copy of its response bytes, the matched
// response index, and the thread flag.
struct Handed {
    int32_t number;
    std::vector<uint8_t> response;
    int32_t matched;
    // In these tests this is true for time-outs and write failures, and false for answers that
    // arrive from the far end.
    bool onManagerThread;
};

// The owner of a manager: records every command handed back. A test may
// make the callback wait (gate) to see what happens meanwhile.
class Owner {
public:
    // Fits the manager's plain function-pointer callback. The void pointer is the Owner passed in
    // make.
    static void callback(void* owner, KWOCRSCommand* command) { static_cast<Owner*>(owner)->handed(command); }

    void handed(KWOCRSCommand* command)
    {
        // The hook runs before the record is added and outside m_lock. A hook that blocks
        // therefore delays the hand-back but does not stop the test thread from calling handed().
        if (onCallback)
            onCallback(*command);
        std::lock_guard lock(m_lock);
        // Only the first m_ResponseLength bytes of m_pResponse are copied.
        m_handed.push_back({command->m_Number,
                            std::vector<uint8_t>(command->m_pResponse.begin(),
                                                 command->m_pResponse.begin() + command->m_ResponseLength),
                            command->m_MatchedResponse, manager && manager->isCurrentThread()});
        m_changed.notify_all();
    }
    bool waitCount(size_t n, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock lock(m_lock);
        // Returns false when fewer than n hand-backs arrive within the timeout. Several tests use
        // that false result to show that no extra hand-back occurred.
        return m_changed.wait_for(lock, timeout, [&] { return m_handed.size() >= n; });
    }
    std::vector<Handed> handed()
    {
        std::lock_guard lock(m_lock);
        return m_handed;
    }

    KWOCRSComManager* manager = nullptr;
    std::function<void(const KWOCRSCommand&)> onCallback;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Handed> m_handed;
};

// Builds a command expecting one response of exactly answerLength bytes, or no response when
// answerLength is 0. It returns a copy built from the local command.
KWOCRSCommand request(uint32_t answerLength, const std::vector<uint8_t>& bytes = REQUEST)
{
    KWOCExpectedResponse response;
    response.setExactLength(answerLength);
    bool error = true;
    KWOCRSCommand command(bytes.data(), static_cast<uint32_t>(bytes.size()), 150, &response, answerLength ? 1 : 0,
                          &error);
    EXPECT_FALSE(error);
    return KWOCRSCommand(&command);
}

// For example, answer(12) gives 0x10..0x1B, so its first five bytes log as "10 11 12 13 14".
std::vector<uint8_t> answer(size_t n, uint8_t first = 0x10)
{
    std::vector<uint8_t> a(n);
    for (size_t i = 0; i < n; ++i)
        a[i] = static_cast<uint8_t>(first + i);
    return a;
}

class RSComManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logrec::clear();
        ASSERT_TRUE(pty.ok());
    }
    // timeoutMs is passed as the manager's answer time-out, and fifoSize as the ring size (a size
    // of 1 is refused, as shown below). owner.manager is set so that handed() can ask which thread
    // is calling.
    void make(int32_t timeoutMs = 200, uint32_t fifoSize = 10)
    {
        manager = std::make_unique<KWOCRSComManager>(fifoSize, 150, 150, &owner, &Owner::callback, timeoutMs, &error,
                                                     false, pty.portMap());
        owner.manager = manager.get();
    }
    // Opens PTY_PORT with a 2 ms read loop and one stop bit; at 115200 this produces OPEN_LABEL.
    bool open(int32_t baud = 115200) { return manager->openCom(PTY_PORT, baud, 2, 1); }
    // openCom can return before the worker reaches COM_STATE_OPEN, so tests that need the line
    // configured poll here first.
    bool waitOpen()
    {
        return eventually([&] { return manager->m_RSCom && manager->m_RSCom->m_State == COM_STATE_OPEN; });
    }

    Pty pty;
    Owner owner;
    bool error = true;
    std::unique_ptr<KWOCRSComManager> manager;
};

TEST_F(RSComManagerTest, AnswerInTwoChunksIsHandedBackOnce)
{
    make();
    ASSERT_FALSE(error);
    ASSERT_TRUE(open());
    EXPECT_EQ(logrec::count("com: port open " + OPEN_LABEL), 1u);
    KWOCRSCommand command = request(12);
    EXPECT_EQ(manager->addCommand(&command), 0);
    EXPECT_EQ(command.m_Number, 0);
    EXPECT_EQ(pty.readExactly(REQUEST.size()), REQUEST);

    const auto full = answer(12);
    // The rest is sent only after the log shows the first five bytes were read, so the answer
    // arrives in at least two reads.
    ASSERT_TRUE(pty.send({full.begin(), full.begin() + 5}));
    ASSERT_TRUE(logrec::waitForText("com: <- 10 11 12 13 14"));
    ASSERT_TRUE(pty.send({full.begin() + 5, full.end()}));
    ASSERT_TRUE(owner.waitCount(1));
    // Nothing else is handed back, not even after the time-out.
    EXPECT_FALSE(owner.waitCount(2, 400ms));
    const auto handed = owner.handed();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].number, 0);
    EXPECT_EQ(handed[0].response, full);
    EXPECT_EQ(handed[0].matched, 0);
    EXPECT_FALSE(handed[0].onManagerThread);

    const auto sent = logrec::withPrefix("com: -> ");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "com: -> 10 01 A2 00 01 00 02 E3 59");
    // Traffic in both directions is logged at level 2; the "already open" notice elsewhere is
    // level 1.
    EXPECT_EQ(sent[0].level, 2);
    EXPECT_EQ(sent[0].file, "RSComManager");
    EXPECT_EQ(logrec::withPrefix("com: <- ")[0].level, 2);
    EXPECT_TRUE(logrec::errors().empty()) << logrec::dump();
}

// However an answer is cut on its way, the owner gets it once and whole; and
// the next request, queued from the callback, goes out right after it with
// every byte in order.
TEST_F(RSComManagerTest, AnswersInAnyPiecesAreTakenWholeAndTheNextRequestFollows)
{
    // A 2000 ms time-out leaves room for the slowest delivery, which sends the answer byte by
    // byte.
    make(2000);
    ASSERT_TRUE(open());
    ASSERT_TRUE(waitOpen());
    const auto full = answer(13);
    struct Delivery {
        std::vector<size_t> cuts; // where the far end pauses
        std::chrono::microseconds pause;
    };
    // The first delivery sends everything at once and the second sends every byte separately. Then
    // each single cut point follows with a short and a long pause: 2 + 12 × 2 = 26 deliveries for
    // a 13-byte answer.
    std::vector<Delivery> deliveries = {{{}, 0us}};
    Delivery byteByByte{{}, 300us}; // about a 38400 baud line
    for (size_t cut = 1; cut < full.size(); ++cut)
        byteByByte.cuts.push_back(cut);
    deliveries.push_back(byteByByte);
    // Pauses within one read period and longer than one.
    for (size_t cut = 1; cut < full.size(); ++cut)
        for (auto pause : {200us, 5000us})
            deliveries.push_back({{cut}, pause});

    // Requests differ by index, so the far end can tell which one was written; i = 1 gives 10 01
    // A2 01 00 E3 5A.
    auto requestBytes = [](size_t i) {
        return std::vector<uint8_t>{0x10, 0x01, 0xA2, uint8_t(i), uint8_t(i >> 8), 0xE3, uint8_t(0x59 + i)};
    };
    std::atomic<size_t> queued{1};
    // Queuing from inside the callback checks that the next request is written only after the
    // current hand-back. queued starts at 1 because request 0 is added below.
    owner.onCallback = [&](const KWOCRSCommand&) {
        if (queued < deliveries.size()) {
            KWOCRSCommand next = request(13, requestBytes(queued));
            EXPECT_GE(manager->addCommand(&next), 0);
            ++queued;
        }
    };
    KWOCRSCommand first = request(13, requestBytes(0));
    ASSERT_EQ(manager->addCommand(&first), 0);
    for (size_t i = 0; i < deliveries.size(); ++i) {
        SCOPED_TRACE(i);
        // Each request must be read before its answer is sent, which shows that requests go out
        // one at a time and in order.
        ASSERT_EQ(pty.readExactly(requestBytes(i).size()), requestBytes(i));
        size_t from = 0;
        for (size_t cut : deliveries[i].cuts) {
            ASSERT_TRUE(pty.send({full.begin() + long(from), full.begin() + long(cut)}));
            std::this_thread::sleep_for(deliveries[i].pause); // the far end's pace, not a wait for a result
            from = cut;
        }
        ASSERT_TRUE(pty.send({full.begin() + long(from), full.end()}));
        ASSERT_TRUE(owner.waitCount(i + 1));
    }
    // After the last answer is handed back, nothing further is written.
    EXPECT_TRUE(pty.readFor(50ms).empty());
    const auto handed = owner.handed();
    ASSERT_EQ(handed.size(), deliveries.size());
    for (size_t i = 0; i < handed.size(); ++i) {
        EXPECT_EQ(handed[i].number, int32_t(i));
        EXPECT_EQ(handed[i].response, full) << i;
        EXPECT_EQ(handed[i].matched, 0) << i;
        EXPECT_FALSE(handed[i].onManagerThread) << i;
    }
    EXPECT_TRUE(logrec::errors().empty()) << logrec::dump();
}

TEST_F(RSComManagerTest, NoAnswerIsHandedBackByTheManagerThread)
{
    // With no answer coming, the manager thread itself hands the command back after 200 ms, with
    // an empty response and matched -1, and logs the time-out.
    make(200);
    ASSERT_TRUE(open());
    KWOCRSCommand command = request(12);
    EXPECT_EQ(manager->addCommand(&command), 0);
    ASSERT_TRUE(owner.waitCount(1));
    const auto handed = owner.handed();
    EXPECT_EQ(handed[0].number, 0);
    EXPECT_TRUE(handed[0].response.empty());
    EXPECT_EQ(handed[0].matched, -1);
    EXPECT_TRUE(handed[0].onManagerThread);
    EXPECT_EQ(logrec::count("Event m_hFullResponseReceivedEvent Timeout reached"), 1u) << logrec::dump();

    // Bytes that come late find no command waiting.
    ASSERT_TRUE(pty.send({0x01, 0x02, 0x03}));
    ASSERT_TRUE(logrec::waitForText("Packet received without comand sent.\n data 01 02 03"));
    EXPECT_EQ(logrec::withPrefix("Packet received")[0].function, "KWOCRSComManager::readDataFromDevice");
    EXPECT_EQ(owner.handed().size(), 1u);
}

// A command with an answer time-out of its own is handed back after it, not
// after the manager's; its silence is no error.
TEST_F(RSComManagerTest, ShortTimeOutOfItsOwnHandsTheCommandBackLongBeforeTheManagers)
{
    make(20000);
    ASSERT_TRUE(open());
    KWOCRSCommand command = request(12);
    // The command's own 100 ms replaces the manager's 20000 ms time-out; the 10 s wait below is
    // still well short of that.
    command.m_AnswerTimeoutMs = 100;
    EXPECT_EQ(manager->addCommand(&command), 0);
    ASSERT_TRUE(owner.waitCount(1, 10s));
    EXPECT_EQ(owner.handed()[0].matched, -1);
    EXPECT_TRUE(owner.handed()[0].response.empty());
    EXPECT_TRUE(logrec::errors().empty()) << logrec::dump();
}

TEST_F(RSComManagerTest, RingNumbersAndCommandsWithoutAnswer)
{
    make();
    EXPECT_EQ(manager->addCommand(nullptr), ADD_COMMAND_INVALID);
    // No port open: commands queue but are never written; the tenth finds the ring full.
    KWOCRSCommand command = request(12);
    // A ring sized 10 accepts nine commands, numbered 0 to 8. The tenth gets ADD_COMMAND_FULL.
    for (int32_t i = 0; i < 9; ++i)
        EXPECT_EQ(manager->addCommand(&command), i);
    EXPECT_EQ(manager->addCommand(&command), ADD_COMMAND_FULL);
    EXPECT_TRUE(pty.readFor(50ms).empty());
    EXPECT_TRUE(owner.handed().empty());

    // Opening drops them and numbers start again at 0.
    ASSERT_TRUE(open());
    // request(0) expects no answer, so this command is written but never handed back.
    KWOCRSCommand silent = request(0, {0xAA, 0xBB});
    EXPECT_EQ(manager->addCommand(&silent), 0);
    EXPECT_EQ(manager->addCommand(&command), 1);
    // The command without an answer is written, handed back to nobody, and the next follows at once.
    EXPECT_EQ(pty.readExactly(2 + REQUEST.size()).size(), 2 + REQUEST.size());
    ASSERT_TRUE(pty.send(answer(12)));
    ASSERT_TRUE(owner.waitCount(1));
    EXPECT_FALSE(owner.waitCount(2, 300ms));
    // The only hand-back is number 1, because the silent command 0 is never handed back.
    EXPECT_EQ(owner.handed()[0].number, 1);
    EXPECT_TRUE(pty.readFor(20ms).empty()) << "the dropped commands are not written";
}

TEST_F(RSComManagerTest, OpenTwiceAndWithAnotherBaudRate)
{
    make();
    ASSERT_TRUE(open());
    ASSERT_TRUE(waitOpen());
    KWOCComT* first = manager->m_RSCom.get();
    // Opening again with the same settings keeps the same KWOCComT object and only logs "already
    // open" at level 1.
    ASSERT_TRUE(open());
    EXPECT_EQ(manager->m_RSCom.get(), first);
    const auto already = logrec::withPrefix("com: port already open ");
    ASSERT_EQ(already.size(), 1u);
    EXPECT_EQ(already[0].text, "com: port already open " + OPEN_LABEL);
    EXPECT_EQ(already[0].level, 1);

    // A different baud rate closes the port and opens it again, logging both steps.
    ASSERT_TRUE(open(9600));
    EXPECT_EQ(logrec::count("com: port closed (Port:3)"), 1u);
    EXPECT_EQ(logrec::count("com: port open (Port:3, Baud:9600, ReadLoop:2ms, StopBits:1)"), 1u);
    ASSERT_TRUE(waitOpen());
    EXPECT_EQ(manager->m_RSCom->m_RequestedBaud, 9600u);
    KWOCRSCommand command = request(4);
    EXPECT_EQ(manager->addCommand(&command), 0);
    EXPECT_EQ(pty.readExactly(REQUEST.size()), REQUEST);
}

TEST_F(RSComManagerTest, MissingPortAndBadRingSize)
{
    make();
    // Port 9 is not in the map. openCom fails and leaves m_RSCom null, and the log holds both the
    // manager's message and the port's own reason.
    EXPECT_FALSE(manager->openCom(9, 115200, 2, 1));
    EXPECT_EQ(manager->m_RSCom, nullptr);
    EXPECT_EQ(logrec::count("Cannot open connection (initialization of TCom object).\n Check physical connection "
                            "and/or chosen port number."),
              1u)
        << logrec::dump();
    EXPECT_EQ(logrec::countPrefix("Could not open, COM 9 @ baud 115200"), 1u);

    logrec::clear();
    bool failed = false;
    // A ring of 1 sets failed, and addCommand then returns ADD_COMMAND_NO_RING.
    KWOCRSComManager tooSmall(1, 150, 150, &owner, &Owner::callback, 200, &failed, false, pty.portMap());
    EXPECT_TRUE(failed);
    EXPECT_EQ(logrec::count("Buffer size for commands must be equal or greater than 2."), 1u);
    KWOCRSCommand command = request(4);
    EXPECT_EQ(tooSmall.addCommand(&command), ADD_COMMAND_NO_RING);
}

TEST_F(RSComManagerTest, LeftoverCallbackSignalCannotSkipTheFirstCallbackAfterReopening)
{
    make(2000);
    ASSERT_TRUE(open());
    ASSERT_TRUE(manager->closeCom()); // leaves m_hCBReturnedEvent set: no command was in progress
    ASSERT_TRUE(open());

    // While the first command's callback runs, the second must not be written.
    std::vector<uint8_t> writtenDuringCallback;
    // During the first callback the hook reads the far end for 300 ms. Any byte seen there would
    // be the second request written too early.
    owner.onCallback = [&](const KWOCRSCommand& command) {
        if (command.m_Number == 0)
            writtenDuringCallback = pty.readFor(300ms);
    };
    KWOCRSCommand first = request(4);
    KWOCRSCommand second = request(4, {0x10, 0x02});
    EXPECT_EQ(manager->addCommand(&first), 0);
    EXPECT_EQ(manager->addCommand(&second), 1);
    EXPECT_EQ(pty.readExactly(REQUEST.size()), REQUEST);
    ASSERT_TRUE(pty.send(answer(4)));
    ASSERT_TRUE(owner.waitCount(1));
    EXPECT_TRUE(writtenDuringCallback.empty()) << "the second command went out during the first callback";
    // The second request arrives only after the first callback has returned.
    EXPECT_EQ(pty.readExactly(2), (std::vector<uint8_t>{0x10, 0x02}));
}

TEST_F(RSComManagerTest, AWriteThatCannotDrainFailsWithinTheBudgetAndTheManagerCanBeDestroyed)
{
    // If the test hangs past 30 s, the watchdog resets the manager, so a stuck write cannot hang
    // the run.
    testwatch::Watchdog watchdog("a write on a line with suspended output", 30s, [&] { manager.reset(); });
    make(1000);
    ASSERT_TRUE(open());
    ASSERT_TRUE(waitOpen());
    // Output suspended (as by XOFF): the write finds no room, ever.
    ASSERT_EQ(tcflow(pty.slave(), TCOOFF), 0);
    KWOCRSCommand command = request(4);
    EXPECT_EQ(manager->addCommand(&command), 0);
    // Handed back once the budget is spent, with its usual report.
    ASSERT_TRUE(owner.waitCount(1, 1000ms + 1500ms)) << logrec::dump();
    EXPECT_EQ(logrec::count("WriteFile error\tKWOCComT::write"), 1u) << logrec::dump();
    EXPECT_TRUE(owner.handed()[0].response.empty());
    EXPECT_EQ(owner.handed()[0].matched, -1);
    // A failed write is handed back by the manager thread, in the same way as a time-out.
    EXPECT_TRUE(owner.handed()[0].onManagerThread);
    EXPECT_FALSE(owner.waitCount(2, 300ms));
    manager.reset(); // the port closes although its output never drained
    EXPECT_EQ(tcflow(pty.slave(), TCOON), 0);
}

TEST_F(RSComManagerTest, ReopeningAfterAGivenUpCloseNeitherLosesNorRepeatsACommand)
{
    testwatch::Watchdog watchdog("the reopening after a given-up close", 40s, [&] { manager.reset(); });
    make(200);
    ASSERT_TRUE(open());
    ASSERT_TRUE(waitOpen());
    // The first hand-back (its time-out) takes longer than closeCom waits.
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    owner.onCallback = [&](const KWOCRSCommand&) {
        // Only the first call blocks; later calls pass straight through.
        if (calls++ == 0)
            eventually([&] { return release.load(); }, 30000ms);
    };
    KWOCRSCommand stale = request(4);
    EXPECT_EQ(manager->addCommand(&stale), 0);
    EXPECT_EQ(pty.readExactly(REQUEST.size()), REQUEST);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_TRUE(manager->closeCom());
    EXPECT_EQ(logrec::countPrefix("Trying to delete RSCom"), 1u) << logrec::dump();

    ASSERT_TRUE(open());
    ASSERT_TRUE(waitOpen());
    const std::vector<uint8_t> fresh = {0x10, 0x02, 0x03};
    KWOCRSCommand next = request(4, fresh);
    EXPECT_EQ(manager->addCommand(&next), 0); // the numbers start again
    release = true;

    // The new command goes out once, the old one not again.
    EXPECT_EQ(pty.readExactly(fresh.size()), fresh);
    ASSERT_TRUE(pty.send(answer(4)));
    ASSERT_TRUE(owner.waitCount(2));
    // Nothing more is written and no third hand-back arrives. handed[0] is the stale command's
    // empty time-out, and handed[1] is the fresh command's answer.
    EXPECT_TRUE(pty.readFor(300ms).empty());
    EXPECT_FALSE(owner.waitCount(3, 400ms));
    const auto handed = owner.handed();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_TRUE(handed[0].response.empty());
    EXPECT_EQ(handed[1].number, 0);
    EXPECT_EQ(handed[1].response, answer(4));
    EXPECT_EQ(handed[1].matched, 0);
}

TEST_F(RSComManagerTest, LockWaitThatTimesOutGivesUp)
{
    make();
    ASSERT_TRUE(open());
    ASSERT_TRUE(waitOpen());
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    // holder takes m_hMutex and keeps it until done, so both closeCom and addCommand must time out
    // waiting for it.
    std::thread holder([&] {
        ASSERT_EQ(manager->m_hMutex->wait(1000), platform::WAIT_OBJECT_0);
        held = true;
        eventually([&] { return done.load(); }, 20000ms);
        manager->m_hMutex->release();
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    int32_t added = 0;
    bool closed = true;
    std::thread closer([&] { closed = manager->closeCom(); });
    KWOCRSCommand command = request(4);
    added = manager->addCommand(&command);
    closer.join();
    done = true;
    holder.join();

    // An addCommand that cannot get the lock returns ADD_COMMAND_FULL.
    EXPECT_EQ(added, ADD_COMMAND_FULL);
    EXPECT_EQ(manager->m_WriteIndex, 0u) << "nothing was queued without the lock";
    EXPECT_FALSE(closed);
    EXPECT_NE(manager->m_RSCom, nullptr) << "the worker was not ended without the lock";
    // There are two time-outs, one from closeCom and one from addCommand. Neither of them is
    // followed by an attempt to release the mutex.
    EXPECT_EQ(logrec::count("Event m_hMutex Timeout reached"), 2u) << logrec::dump();
    EXPECT_EQ(logrec::countPrefix("Error in releasing mutex"), 0u);
    // Usable again once the lock is free.
    EXPECT_EQ(manager->addCommand(&command), 0);
    EXPECT_TRUE(manager->closeCom());
}

TEST_F(RSComManagerTest, CloseAndReopenWhileCommandsStream)
{
    // Twenty close/reopen cycles alternate between 9600 and 115200 baud while a producer queues
    // silent commands without pause. No "WriteFile error" and no "No object RSCom" may appear.
    make(200);
    ASSERT_TRUE(open());
    std::atomic<bool> stop{false};
    std::thread farEnd([&] {
        while (!stop)
            pty.readFor(5ms);
    });
    std::thread producer([&] {
        KWOCRSCommand silent = request(0, {0x55, 0x55});
        while (!stop) {
            manager->addCommand(&silent);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(manager->closeCom());
        ASSERT_TRUE(open(i % 2 ? 9600 : 115200));
    }
    stop = true;
    producer.join();
    farEnd.join();
    EXPECT_EQ(logrec::countPrefix("WriteFile error"), 0u) << logrec::dump();
    EXPECT_EQ(logrec::countPrefix("No object RSCom"), 0u);
}

// What the far end still sends when a connection opens (the end of an
// answer to an earlier program) is dropped, neither taken for the first
// answer nor reported; a line that never goes quiet holds the first request
// back for a bounded time only.
TEST_F(RSComManagerTest, FirstRequestWaitsForAQuietLineForABoundedTime)
{
    make(200);
    // There are two passes. In the first, eight pairs of bytes are sent 20 ms apart. In the
    // second, the far end keeps sending until stopped.
    for (const bool endless : {false, true}) {
        SCOPED_TRACE(endless ? "a line that never goes quiet" : "a few bytes after the opening");
        logrec::clear();
        std::atomic<bool> stop{false};
        std::atomic<bool> sending{true};
        ASSERT_TRUE(open());
        // Once the port is in raw mode: before, the line would echo the bytes.
        ASSERT_TRUE(eventually([&] {
            termios settings{};
            return tcgetattr(pty.slave(), &settings) == 0 && (settings.c_lflag & ECHO) == 0;
        }));
        std::thread farEnd([&] {
            for (int i = 0; !stop && (endless || i < 8); ++i) {
                pty.send({0x10, uint8_t(i)});
                std::this_thread::sleep_for(20ms); // the far end's pace, not a wait for a result
            }
            sending = false;
        });
        KWOCRSCommand command = request(4);
        EXPECT_EQ(manager->addCommand(&command), 0);
        EXPECT_EQ(pty.readExactly(REQUEST.size()), REQUEST);
        // In the first pass the sender has finished before the request is read. In the endless
        // pass it is still sending, so the request went out only after the bounded wait.
        EXPECT_EQ(sending.load(), endless) << "the request went out while the far end was still sending";
        stop = true;
        farEnd.join();
        // Only the endless pass logs the count of discarded bytes, and it does so once.
        if (endless) {
            const auto entries = logrec::entries();
            EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                    [](const logrec::Entry& e) {
                                        return e.text.ends_with(
                                            " bytes discarded before the first request, the line was not quiet "
                                            "within 1000 ms");
                                    }),
                      1)
                << logrec::dump();
        } else {
            ASSERT_TRUE(pty.send(answer(4)));
            ASSERT_TRUE(owner.waitCount(1));
            EXPECT_EQ(owner.handed()[0].response, answer(4));
            // The leftover bytes from the opening were dropped silently, not reported as packets
            // without a command.
            EXPECT_EQ(logrec::countPrefix("Packet received without comand sent."), 0u) << logrec::dump();
        }
        ASSERT_TRUE(manager->closeCom());
    }
}

TEST_F(RSComManagerTest, OrdinaryUserReopensThePortAfterClose)
{
    make();
    pty.closeSlave();
    ASSERT_TRUE(open());
    ASSERT_TRUE(waitOpen());
    ASSERT_TRUE(manager->closeCom());
    const std::string device = pty.device();
    // The child must still open the device after dropping to an unprivileged user. Exit code 10
    // means the drop failed, and 20 means the open failed.
    const int code = runInChild([&] {
        if (!dropToNobody())
            return 10;
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 ? 0 : 20;
    });
    EXPECT_EQ(code, 0);
}

} // namespace
