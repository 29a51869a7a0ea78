// The "LOG_FILE" lock across threads and processes, and what the file writer
// does when it cannot be had.
#include "diagnostics/Globalfunctions.h"
#include "platform/NamedLock.h"
#include "platform/OutputQueue.h"
#include "unit/diagnostics/DiagnosticsTestSupport.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// The name contains spaces and a dash, so every file name built from it has them as well.
constexpr const char* APP = "Veltra - RS485 Firmware upgrader";

using LogFileLock = DiagnosticsTest;

// The lock file is <XDG_RUNTIME_DIR>/LOG_FILE.<uid>.lock, created when the object is built; the
// fixture points the runtime folder at m_run.
TEST_F(LogFileLock, LockFileIsNamedAfterLockAndUserInRuntimeDirectory)
{
    platform::NamedLock lock("LOG_FILE");
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(lock.path(), m_run.str() + "/LOG_FILE." + std::to_string(getuid()) + ".lock");
    EXPECT_TRUE(fs::exists(lock.path()));

    // Unset, or a folder others can write: the fallback (the data directory).
    const std::string inData = m_data.str() + "/LOG_FILE." + std::to_string(getuid()) + ".lock";
    {
        // With the variable unset, the second constructor argument (the data directory) is used.
        EnvOverride noRuntime("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(platform::NamedLock("LOG_FILE", m_data.str()).path(), inData);
    }
    // A world-writable sticky runtime folder is also refused and the fallback is taken; the
    // trailing "/" on the fallback gives the same path.
    fs::permissions(m_run.path(), fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(platform::NamedLock("LOG_FILE", m_data.str() + "/").path(), inData);
}

// release returns false when the caller does not hold the lock. Another thread using the same
// object times out after 50 ms and cannot release it; only the holder's release succeeds, and only
// once.
TEST_F(LogFileLock, ThreadsExcludeEachOtherAndOnlyTheHolderReleases)
{
    platform::NamedLock lock("LOG_FILE");
    EXPECT_FALSE(lock.release());
    ASSERT_EQ(lock.acquire(1000), platform::WAIT_OBJECT_0);
    uint32_t other = 0;
    bool otherReleased = true;
    std::thread([&] {
        other = lock.acquire(50);
        otherReleased = lock.release();
    }).join();
    EXPECT_EQ(other, platform::WAIT_TIMEOUT);
    EXPECT_FALSE(otherReleased);
    EXPECT_TRUE(lock.release());
    EXPECT_FALSE(lock.release());
    // A second object of the same name (another descriptor) is excluded by flock.
    platform::NamedLock second("LOG_FILE");
    ASSERT_EQ(lock.acquire(1000), platform::WAIT_OBJECT_0);
    // The second object times out after 30 ms while the first holds the lock, then acquires it at
    // once after the release.
    EXPECT_EQ(second.acquire(30), platform::WAIT_TIMEOUT);
    EXPECT_TRUE(lock.release());
    EXPECT_EQ(second.acquire(1000), platform::WAIT_OBJECT_0);
    EXPECT_TRUE(second.release());
}

// The child acquires and exits without releasing. The next acquire reports WAIT_ABANDONED but
// still holds the lock, so release succeeds, and the acquire after that is normal.
TEST_F(LogFileLock, HolderThatDiesMakesTheNextAcquireAbandoned)
{
    {
        Child child([](auto ready, auto) {
            platform::NamedLock lock("LOG_FILE");
            if (lock.acquire(1000) == platform::WAIT_OBJECT_0)
                ready();
            _exit(0); // dies holding it
        });
        // waitReady is true only if the child acquired the lock. The block's end destroys the
        // Child, which waits for the exit, so the lock is dead before the next acquire.
        ASSERT_TRUE(child.waitReady());
    }
    platform::NamedLock lock("LOG_FILE");
    EXPECT_EQ(lock.acquire(1000), platform::WAIT_ABANDONED);
    EXPECT_TRUE(lock.release());
    EXPECT_EQ(lock.acquire(1000), platform::WAIT_OBJECT_0);
    EXPECT_TRUE(lock.release());
}

TEST_F(LogFileLock, AbandonedLockWritesOwnFileWithPrefixAndReleasesNormally)
{
    installBridge();
    configureErrors(LOG_TO_FILE, m_data.str(), "App");
    {
        Child child([](auto ready, auto) {
            platform::NamedLock lock("LOG_FILE");
            if (lock.acquire(1000) == platform::WAIT_OBJECT_0)
                ready();
            _exit(0);
        });
        ASSERT_TRUE(child.waitReady());
    }
    // The abandoned lock makes appendToLogFile return false; the entry goes to a file of its own
    // with a header and a reason line before the text.
    EXPECT_FALSE(appendToLogFile("after a crash", true));
    EXPECT_TRUE(m_bridge.boxes().empty()) << "an abandoned lock is held and released normally";
    auto names = filesIn(m_data.path());
    ASSERT_EQ(names.size(), 1u);
    // ownFileNumber gives −1 for any other name form. Exactly seven digits at 1000000 or more
    // means the first digit is not zero.
    EXPECT_GE(ownFileNumber(names[0], "Error_App_"), 1000000) << names[0];
    EXPECT_EQ(readFile(m_data.path() / names[0]), std::string(BOM) + header(true, "App") +
                                                      "Unable to write the log file (Mutex Abandoned)\r\n\r\n" +
                                                      "after a crash");
    // The abandoned state is gone after one release, so the shared "Error_App.log" is written
    // normally.
    EXPECT_TRUE(appendToLogFile("normal again", true));
    EXPECT_EQ(readFile(m_data.path() / "Error_App.log"), std::string(BOM) + header(true, "App") + "normal again");
}

// holdFileLock keeps the lock in another process until let go. appendToLogFile gives up, writes
// the entry to its own file with a "(Mutex Timeout)" line, and shows one warning box captioned
// with the application name.
TEST_F(LogFileLock, AnotherProcessHoldingItPastTheLimitSendsTheEntryToAFileOfItsOwn)
{
    installBridge();
    configureErrors(LOG_TO_FILE | LOG_TO_CONSOLE, m_data.str(), APP);
    configureLog(LOG_TO_FILE, 255, false, true, APP);
    Child holder(holdFileLock);
    ASSERT_TRUE(holder.waitReady());

    const std::string entry = "14:05:09:007 - 0 -\r\nlate\tKWOCComT::Execute\r\n\r\n";
    EXPECT_FALSE(appendToLogFile(entry, true)); // waits the full 5000 ms
    holder.letGo();
    // holdFileLock exits with 0 only after it acquired and released the lock.
    EXPECT_EQ(holder.wait(), 0);

    auto names = filesIn(m_data.path());
    ASSERT_EQ(names.size(), 1u);
    const long value = ownFileNumber(names[0], "Error_" + std::string(APP) + "_");
    EXPECT_GE(value, 1000000) << names[0];
    // The number stays within seven digits, from 1000000 up to below 9999999.
    EXPECT_LT(value, 9999999);
    EXPECT_EQ(readFile(m_data.path() / names[0]),
              std::string(BOM) + header(true, APP) + "Unable to write the log file (Mutex Timeout)\r\n\r\n" + entry);

    auto boxes = m_bridge.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Unable to release Mutex for Log File writing");
    EXPECT_EQ(boxes[0].caption, APP);
    EXPECT_EQ(boxes[0].icon, platform::MessageIcon::Warning);

    // Nothing was left locked in this process: the next entry goes to the shared file.
    EXPECT_TRUE(appendToLogFile("next", false));
    // The shared file is created by the entry that follows the timeout.
    EXPECT_TRUE(fs::exists(m_data.path() / ("Error_" + std::string(APP) + ".log")));
}

// Entries of a serial thread (a port worker, a command manager), written on
// a thread of its own that marks itself as one.
void onSerialThread(const std::function<void()>& body)
{
    // body is captured by reference; join before returning keeps it alive. markSerialThread runs
    // first, so every entry of body is made on a marked thread.
    std::thread([&] {
        markSerialThread();
        body();
    }).join();
}

void logEntry(const std::string& text)
{
    // Level 2 follows the log settings; with time stamps off, the file holds the bare text.
    writeLog("ComT", 1, "KWOCComT::Execute", LOG_OUTPUTS_BY_LEVEL, 2, 0, text);
}

std::string entries(const std::vector<std::string>& texts)
{
    // Builds the expected body: each text followed by a blank line, so {"a","b"} gives
    // "a\r\n\r\nb\r\n\r\n".
    std::string all;
    for (const std::string& text : texts)
        all += text + "\r\n\r\n";
    return all;
}

void configureAsThePrograms(const std::string& directory)
{
    // Single file is on, so log entries go into the "Error_" file. Since the first entry is a log
    // entry, the file carries the "Log File" header.
    configureErrors(LOG_TO_FILE, directory, APP);
    configureLog(LOG_TO_FILE, 255, false, true, APP);
}

const std::string SHARED_FILE = "Error_" + std::string(APP) + ".log";

// Held by another program, the lock costs a serial thread no wait; once it
// is free, every entry is in the one file, in the order the entries were
// made, whichever thread wrote them.
TEST_F(LogFileLock, SerialThreadsWaitForNobodyAndKeepOneOrderWithDirectWriters)
{
    installBridge();
    configureAsThePrograms(m_data.str());
    std::vector<std::string> expected{"held 1", "held 2"};
    {
        Child holder(holdFileLock);
        ASSERT_TRUE(holder.waitReady());
        // With the lock held elsewhere, two entries from a serial thread return within 2 s, far
        // below the 5000 ms a direct write waits. The block's end lets the holder go and reaps it.
        const auto start = std::chrono::steady_clock::now();
        onSerialThread([] {
            logEntry("held 1");
            logEntry("held 2");
        });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    // A direct write takes what is queued first; each round races the queue's writer.
    for (int round = 0; round < 200; ++round) {
        const std::string serial = "serial " + std::to_string(round);
        const std::string direct = "direct " + std::to_string(round);
        // The serial entry is queued, then a direct entry is made on this thread. The expected
        // order, serial before direct, holds only if the direct writer first writes what is
        // queued.
        onSerialThread([&] { logEntry(serial); });
        logEntry(direct);
        expected.insert(expected.end(), {serial, direct});
    }
    // flushDiagnostics waits up to 10 s for the queue to reach the file.
    ASSERT_TRUE(flushDiagnostics(std::chrono::seconds(10)));
    EXPECT_EQ(filesIn(m_data.path()), std::vector<std::string>{SHARED_FILE});
    EXPECT_EQ(readFile(m_data.path() / SHARED_FILE), std::string(BOM) + header(false, APP) + entries(expected));
    // No box: queued entries never took the timeout path of a direct write.
    EXPECT_TRUE(m_bridge.boxes().empty());
}

// Beyond its capacity the queue drops entries; one error entry counts them
// where they were lost, in the file and on the console.
TEST_F(LogFileLock, AFullQueueDropsEntriesAndSaysHowManyOnce)
{
    configureAsThePrograms(m_data.str());
    StderrCapture console;
    // Twelve entries are made while the lock is held. Eight fill the queue and four are dropped,
    // which is the 4 in the note below.
    const size_t perEntry = platform::OutputQueue::DEFAULT_CAPACITY / 8 - 100; // 8 fit
    const std::string big(perEntry, 'x');
    {
        Child holder(holdFileLock);
        ASSERT_TRUE(holder.waitReady());
        onSerialThread([&] {
            for (int i = 0; i < 12; ++i)
                logEntry(big);
        });
    }
    // Once the lock is free the queue drains, and the note goes where the loss happened: after the
    // eight kept entries, before "after".
    onSerialThread([] {
        logEntry("after");
        logEntry("later");
    });
    ASSERT_TRUE(flushDiagnostics(std::chrono::seconds(10)));
    const std::string note = "4 diagnostic entries were dropped: the diagnostic file could not be written in time";
    EXPECT_EQ(maskTimes(readFile(m_data.path() / SHARED_FILE)),
              std::string(BOM) + header(false, APP) + entries(std::vector<std::string>(8, big)) +
                  "TT:TT:TT:TTT - 0 -\r\n" + note + "\r\n\r\n" + entries({"after", "later"}));
    // The note also reaches the console as an error, although the error settings name only the
    // file.
    EXPECT_EQ(maskTimes(console.text()), "TT:TT:TT:TTT - 0 -\r\nerror:" + note + "\r\n");
}

// On the way out, what is queued reaches the file; while another program
// still holds the lock it goes to one file of its own, without a box.
TEST_F(LogFileLock, TheWayOutFlushDeliversOrSpillsToAFileOfItsOwn)
{
    // The first flush, with the lock free, puts "free" into the shared file.
    installBridge();
    configureAsThePrograms(m_data.str());
    onSerialThread([] { logEntry("free"); });
    EXPECT_TRUE(flushDiagnostics(std::chrono::seconds(10)));
    EXPECT_EQ(readFile(m_data.path() / SHARED_FILE), std::string(BOM) + header(false, APP) + entries({"free"}));

    Child holder(holdFileLock);
    ASSERT_TRUE(holder.waitReady());
    onSerialThread([] {
        logEntry("kept out 1");
        logEntry("kept out 2");
    });
    // 300 ms is far below the 5000 ms wait. The flush returns false and puts both queued entries
    // into one file of its own with the log header, without a box.
    EXPECT_FALSE(flushDiagnostics(std::chrono::milliseconds(300)));
    auto names = filesIn(m_data.path());
    ASSERT_EQ(names.size(), 2u);
    // Sorted names put "Error_<name>.log" first, since '.' sorts before '_'.
    EXPECT_EQ(names[0], SHARED_FILE);
    EXPECT_GE(ownFileNumber(names[1], "Error_" + std::string(APP) + "_"), 1000000) << names[1];
    EXPECT_EQ(readFile(m_data.path() / names[1]), std::string(BOM) + header(false, APP) +
                                                      "Unable to write the log file (Mutex Timeout)\r\n\r\n" +
                                                      entries({"kept out 1", "kept out 2"}));
    EXPECT_TRUE(m_bridge.boxes().empty());
}

// The runtime folder and the data directory do not exist yet. The reset comes after the override,
// so the diagnostics start from built-in settings under the missing runtime folder.
TEST_F(LogFileLock, LockThatCannotBeCreatedIsReportedAndRetried)
{
    installBridge();
    const fs::path missing = m_run.path() / "not-yet";
    EnvOverride runtime("XDG_RUNTIME_DIR", missing.c_str());
    resetDiagnosticsForTesting();
    configureErrors(LOG_TO_FILE, m_data.str() + "/not-yet", "App");

    // The lock file cannot be made, so appendToLogFile returns false, shows one warning box, and
    // writes no file.
    EXPECT_FALSE(appendToLogFile("first", true));
    auto boxes = m_bridge.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Unable to Create Mutex for Log File writing");
    EXPECT_EQ(boxes[0].caption, "App");
    EXPECT_EQ(boxes[0].icon, platform::MessageIcon::Warning);
    EXPECT_TRUE(filesIn(m_data.path()).empty());

    fs::create_directory(m_data.path() / "not-yet");
    // Once the directory exists, the next write succeeds, so a failed creation is tried again
    // rather than kept.
    EXPECT_TRUE(appendToLogFile("second", true));
    EXPECT_EQ(readFile(m_data.path() / "not-yet" / "Error_App.log"), std::string(BOM) + header(true, "App") + "second");
}

// Another local user plants the lock file where it would be: in a folder
// others can write (the runtime folder), or in the data directory itself.
// Nothing of theirs is used or touched, no entry waits for them, and the
// warning names the file to remove once.
TEST_F(LogFileLock, LockFilePlantedByAnotherUserIsNeitherUsedNorWaitedFor)
{
    // Acting as another user needs setuid, which needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const uid_t nobody = 65534;
    const std::string name = "LOG_FILE." + std::to_string(getuid()) + ".lock";
    struct Plant {
        const char* what;
        std::function<void(const fs::path&)> make; // run as nobody
    };
    // Writes one byte, takes an exclusive flock, and returns the open descriptor, so the child
    // holds the lock until it exits.
    const auto holdMarked = [](const fs::path& p) {
        int fd = open(p.c_str(), O_RDWR | O_CREAT, 0666);
        (void)!write(fd, "1", 1);
        flock(fd, LOCK_EX);
        return fd;
    };
    const std::vector<Plant> plants = {
        {"held", [&](const fs::path& p) { holdMarked(p); }},
        {"marked abandoned",
         [](const fs::path& p) {
             int fd = open(p.c_str(), O_RDWR | O_CREAT, 0666);
             (void)!write(fd, "1", 1);
             close(fd);
         }},
        {"a FIFO", [](const fs::path& p) { mkfifo(p.c_str(), 0666); }},
        {"a symbolic link", [](const fs::path& p) { (void)!symlink("/etc/passwd", p.c_str()); }},
        {"a hard link",
         [](const fs::path& p) {
             const fs::path own = p.string() + ".own";
             close(open(own.c_str(), O_RDWR | O_CREAT, 0666));
             (void)!link(own.c_str(), p.c_str());
         }},
    };
    // Every plant is tried in the runtime folder and then in a world-writable sticky data
    // directory. Each row gets fresh folders, removed at the end of the iteration.
    for (bool inData : {false, true}) {
        for (const Plant& plant : plants) {
            const std::string row = std::string(plant.what) + (inData ? ", in the data directory" : ", runtime");
            TempDir data, shared;
            // The runtime folder is always world-writable and sticky, so, as 687 shows, it is
            // never used; the data directory is made so only in the inData rows.
            fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);
            if (inData)
                fs::permissions(data.path(), fs::perms::all | fs::perms::sticky_bit);
            const fs::path planted = (inData ? data.path() : shared.path()) / name;
            EnvOverride runtime("XDG_RUNTIME_DIR", shared.str().c_str());
            // The child becomes nobody, plants the file, signals, and stays alive until let go, so
            // a flock it took stays held.
            Child other([&](auto ready, auto waitForGo) {
                if (setgid(nobody) != 0 || setuid(nobody) != 0)
                    _exit(1);
                plant.make(planted);
                ready();
                waitForGo();
                _exit(0);
            });
            ASSERT_TRUE(other.waitReady()) << row;
            struct stat before {};
            // lstat, not stat, records a symbolic link itself, not its target.
            ASSERT_EQ(lstat(planted.c_str(), &before), 0) << row;

            resetDiagnosticsForTesting();
            installBridge();
            // The fixture's bridge keeps boxes from earlier rows, so counts are taken relative to
            // boxesBefore.
            const size_t boxesBefore = m_bridge.boxes().size();
            configureErrors(LOG_TO_FILE, data.str(), "App");
            // All three writes must succeed despite the plant and land unbroken in
            // "Error_App.log".
            for (const char* entry : {"one", "two", "three"})
                EXPECT_TRUE(appendToLogFile(entry, true)) << row << ": " << entry;
            EXPECT_EQ(readFile(data.path() / "Error_App.log"), std::string(BOM) + header(true, "App") + "onetwothree")
                << row;
            const auto boxes = m_bridge.boxes();
            if (inData) {
                // In the data directory, three writes give exactly one box, and it names the
                // planted path.
                ASSERT_EQ(boxes.size(), boxesBefore + 1) << row;
                EXPECT_NE(boxes.back().text.find(planted.string() + " is not a regular file"), std::string::npos)
                    << boxes.back().text;
            } else {
                EXPECT_EQ(boxes.size(), boxesBefore) << row << ": the runtime folder is not used at all";
            }
            // The plant is untouched: same size, same modification time and still owned by nobody.
            struct stat after {};
            ASSERT_EQ(lstat(planted.c_str(), &after), 0) << row;
            EXPECT_EQ(after.st_size, before.st_size) << row;
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << row;
            EXPECT_EQ(after.st_uid, nobody) << row;
            other.letGo();
            EXPECT_EQ(other.wait(), 0) << row;
            platform::UiBridge::install(nullptr);
        }
    }
}

// Every entry of the concurrent writers: "<writer> <index> <payload>\r\n\r\n".
void checkWholeEntries(const std::string& content, const std::vector<std::string>& writers, int perWriter)
{
    // Splits the content after the header at each "\r\n\r\n" and parses "<writer> <index>
    // <payload>". The payload must be exactly 1500 '#', and each writer's indices must rise by one
    // from 0, the map's default.
    const std::string head = std::string(BOM) + header(false, "App");
    ASSERT_EQ(content.compare(0, head.size(), head), 0);
    const std::string payload(1500, '#');
    std::map<std::string, int> next;
    size_t pos = head.size();
    int entries = 0;
    while (pos < content.size()) {
        size_t end = content.find("\r\n\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "cut entry at " << pos;
        std::istringstream fields(content.substr(pos, end - pos));
        std::string writer, rest;
        int index = -1;
        // >> stops at whitespace and the payload has none, so rest equals the payload only when no
        // other text got into the entry.
        fields >> writer >> index >> rest;
        ASSERT_EQ(rest, payload) << "interleaved entry at " << pos;
        ASSERT_EQ(index, next[writer]++) << "writer " << writer;
        pos = end + 4;
        ++entries;
    }
    EXPECT_EQ(entries, static_cast<int>(writers.size()) * perWriter);
    for (const auto& w : writers)
        EXPECT_EQ(next[w], perWriter) << w;
}

void writeEntries(const std::string& writer, int count)
{
    // Level 1 follows the log settings; each entry is the writer, its index and 1500 '#'.
    const std::string payload(1500, '#');
    for (int i = 0; i < count; ++i)
        writeLog("f", 1, "g", LOG_OUTPUTS_BY_LEVEL, 1, 0, writer + " " + std::to_string(i) + " " + payload);
}

// Processes A and B write `count` entries each, both starting together.
void writeFromTwoProcesses(int count)
{
    // Both children signal ready and then block until let go, so their writes start together;
    // closing the go pipe ends the child's read.
    auto body = [count](const char* name) {
        return [name, count](auto ready, auto waitForGo) {
            ready();
            waitForGo();
            writeEntries(name, count);
        };
    };
    Child a(body("A"));
    Child b(body("B"));
    ASSERT_TRUE(a.waitReady());
    ASSERT_TRUE(b.waitReady());
    a.letGo();
    b.letGo();
    // A child's status is 0 once its body returns, through _exit(0) in Child.
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
}

// Errors go to the console and log entries to the file without time stamps, so each entry is
// exactly "<writer> <i> <payload>\r\n\r\n".
TEST_F(LogFileLock, TwoProcessesWriteWholeEntriesIntoOneFile)
{
    configureErrors(LOG_TO_CONSOLE, m_data.str(), "App");
    configureLog(LOG_TO_FILE, 255, false, false, "App");
    constexpr int PER_WRITER = 1000;
    writeFromTwoProcesses(PER_WRITER);
    EXPECT_EQ(filesIn(m_data.path()), std::vector<std::string>{"Log_App.log"});
    checkWholeEntries(readFile(m_data.path() / "Log_App.log"), {"A", "B"}, PER_WRITER);
}

// The entries of one file: (writer, index) each, in the file's order; an
// entry that is cut or mixed with another fails the test.
std::vector<std::pair<std::string, int>> wholeEntriesOf(const std::string& content)
{
    // EXPECT rather than ASSERT lets the function return its result; a cut entry stops the scan.
    std::vector<std::pair<std::string, int>> found;
    const std::string head = std::string(BOM) + header(false, "App");
    EXPECT_EQ(content.compare(0, head.size(), head), 0) << "a file starts with its header";
    const std::string payload(1500, '#');
    for (size_t pos = head.size(); pos < content.size();) {
        const size_t end = content.find("\r\n\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "cut entry at " << pos;
        if (end == std::string::npos)
            break;
        std::istringstream fields(content.substr(pos, end - pos));
        std::string writer, rest;
        int index = -1;
        fields >> writer >> index >> rest;
        EXPECT_EQ(rest, payload) << "interleaved entry at " << pos;
        found.emplace_back(writer, index);
        pos = end + 4;
    }
    return found;
}

// Two processes past the bound many times over: each file stays within it,
// starts with its header, holds whole entries, and the previous file and the
// current one together hold the last entries without a gap.
TEST_F(LogFileLock, RotationKeepsTheBoundAndCutsOrLosesNoEntryAtTheTurn)
{
    // At roughly 1500 bytes an entry, 600 entries turn the file many times; only one previous
    // file, "station.1.log", is kept.
    constexpr uint64_t BOUND = 40000; // about 25 entries a file
    constexpr int PER_WRITER = 300;
    const fs::path file = m_data.path() / "station.log";
    configureErrors(LOG_TO_CONSOLE, m_data.str(), "App");
    configureLog(LOG_TO_FILE, 255, false, false, "App");
    configureLogFile(file.string(), BOUND);
    writeFromTwoProcesses(PER_WRITER);
    // The parentheses keep the comma of the braced list out of the macro's arguments.
    EXPECT_EQ(filesIn(m_data.path()), (std::vector<std::string>{"station.1.log", "station.log"}));
    std::vector<std::pair<std::string, int>> entries;
    for (const fs::path& part : {m_data.path() / "station.1.log", file}) {
        EXPECT_LE(fs::file_size(part), BOUND) << part;
        const auto found = wholeEntriesOf(readFile(part));
        entries.insert(entries.end(), found.begin(), found.end());
    }
    // Indices are gathered per writer in file order, previous file first. The last one seen must
    // be PER_WRITER − 1 with no gaps, so no entry was lost or repeated when the file turned.
    std::map<std::string, std::vector<int>> indices;
    for (const auto& [writer, index] : entries)
        indices[writer].push_back(index);
    // The files keep the last entries of all: a writer seen there has its
    // last one there too.
    ASSERT_FALSE(indices.empty());
    for (const auto& [writer, seen] : indices) {
        EXPECT_EQ(seen.back(), PER_WRITER - 1) << writer;
        for (size_t i = 1; i < seen.size(); ++i)
            EXPECT_EQ(seen[i], seen[i - 1] + 1) << writer << ": lost or repeated at the turn";
    }
    // rotatedLogFile puts ".1" before the extension, or at the end when there is none.
    EXPECT_EQ(rotatedLogFile("/d/Error_App.log"), "/d/Error_App.1.log");
    EXPECT_EQ(rotatedLogFile("/d/trace"), "/d/trace.1");
}

// Four threads of one process, 250 entries each, must also give whole entries in each thread's
// order.
TEST_F(LogFileLock, ThreadsOfOneProcessWriteWholeEntries)
{
    configureErrors(LOG_TO_CONSOLE, m_data.str(), "App");
    configureLog(LOG_TO_FILE, 255, false, false, "App");
    const std::vector<std::string> writers{"T1", "T2", "T3", "T4"};
    std::vector<std::thread> threads;
    for (const auto& w : writers)
        threads.emplace_back(writeEntries, w, 250);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(filesIn(m_data.path()), std::vector<std::string>{"Log_App.log"});
    checkWholeEntries(readFile(m_data.path() / "Log_App.log"), writers, 250);
}

} // namespace
