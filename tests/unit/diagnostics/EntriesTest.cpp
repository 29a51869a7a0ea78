// Entry heads, file layout, levels, destinations and wait reports.
#include "diagnostics/Globalfunctions.h"
#include "unit/diagnostics/DiagnosticsTestSupport.h"

#include "platform/Wait.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#ifndef _WIN32
#include <poll.h>
#include <sys/wait.h>
#endif

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

std::tm timeOfDay(int hour, int minute, int second)
{
    std::tm t{};
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Each case pins the head layout: time as hh:mm:ss:mmm, an optional bracketed tag, then file, line
// and function, ending in CRLF. Milliseconds are padded to three digits and hours, minutes and
// seconds to two, so 7 ms prints "007", 45 ms prints "045", and 9,0,1 prints "09:00:01". A
// negative line such as -3 is printed as it is.
TEST(EntryHead, FormatsTimeMillisecondsAndPlace)
{
    struct Case {
        std::tm time;
        int ms;
        const char* file;
        int line;
        const char* function;
        const char* expected;
        // The tag defaults to empty, so the first six cases have no bracketed part; only the last
        // case sets one and expects it between the time and the file.
        const char* tag = "";
    } cases[] = {
        {timeOfDay(14, 5, 9), 7, "-", 0, "-", "14:05:09:007 - 0 -\r\n"},
        {timeOfDay(14, 5, 9), 45, "-", 0, "-", "14:05:09:045 - 0 -\r\n"},
        {timeOfDay(14, 5, 9), 123, "-", 0, "-", "14:05:09:123 - 0 -\r\n"},
        {timeOfDay(0, 0, 0), 0, "ComT", 381, "KWOCComT::Execute", "00:00:00:000 ComT 381 KWOCComT::Execute\r\n"},
        {timeOfDay(23, 59, 59), 999, "RSComManager", 12, "f", "23:59:59:999 RSComManager 12 f\r\n"},
        {timeOfDay(9, 0, 1), 10, "a", -3, "b", "09:00:01:010 a -3 b\r\n"},
        {timeOfDay(9, 0, 1), 10, "-", 0, "-", "09:00:01:010 [/dev/ttyUSB0 pid 7] - 0 -\r\n", "/dev/ttyUSB0 pid 7"},
    };
    // The expected string is streamed as the failure message, so a failing case names itself.
    for (const Case& c : cases)
        EXPECT_EQ(formatEntryHead(c.time, c.ms, c.file, c.line, c.function, c.tag), c.expected) << c.expected;
}

using FileLayout = DiagnosticsTest;

// reportError without a place writes "- 0 -" as file, line and function. A new file gets the BOM
// and the error header once, and the second entry follows directly. Each entry is a head line,
// then the text, then a blank line.
TEST_F(FileLayout, ErrorWithoutPlaceStartsNewFileWithBomAndErrorHeader)
{
    configureErrors(LOG_TO_FILE, m_data.str(), "Test App");
    EXPECT_TRUE(reportError("openCom failed\tKWOCRSComManager::openCom"));
    EXPECT_TRUE(reportError("second"));

    // filesIn sorts the names, so one expected name also proves that no other file was made.
    EXPECT_EQ(filesIn(m_data.path()), std::vector<std::string>{"Error_Test App.log"});
    const std::string content = readFile(m_data.path() / "Error_Test App.log");
    // maskTimes blanks the clock in every head, so the whole file can be compared byte for byte.
    EXPECT_EQ(maskTimes(content), std::string(BOM) + header(true, "Test App") +
                                      "TT:TT:TT:TTT - 0 -\r\nopenCom failed\tKWOCRSComManager::openCom\r\n\r\n"
                                      "TT:TT:TT:TTT - 0 -\r\nsecond\r\n\r\n");
}

// Errors go only to the console, so the "Log_" file can only come from writeLog. The third
// configureLog argument toggles time stamps: off writes the bare text, on adds the head "ComT 11
// read".
TEST_F(FileLayout, LogEntryWithoutAndWithTimeStamp)
{
    configureErrors(LOG_TO_CONSOLE, m_data.str(), "App");
    configureLog(LOG_TO_FILE, 255, false, false, "App");
    writeLog("ComT", 10, "open", LOG_OUTPUTS_BY_LEVEL, 1, 0, "com: port open");
    // Reconfiguring leaves the file in place: the second entry is appended with no second header.
    configureLog(LOG_TO_FILE, 255, true, false, "App");
    writeLog("ComT", 11, "read", LOG_OUTPUTS_BY_LEVEL, 2, 0, "com: <- 10 E3");

    EXPECT_EQ(filesIn(m_data.path()), std::vector<std::string>{"Log_App.log"});
    EXPECT_EQ(maskTimes(readFile(m_data.path() / "Log_App.log")),
              std::string(BOM) + header(false, "App") + "com: port open\r\n\r\n" +
                  "TT:TT:TT:TTT ComT 11 read\r\ncom: <- 10 E3\r\n\r\n");
}

TEST_F(FileLayout, NameAndHeaderFollowSingleFileAndEntryKind)
{
    // Single file: a log entry goes into the "Error_" file, header chosen by the entry.
    configureErrors(LOG_TO_FILE, m_data.str() + "/", "App");
    // The file is new when the log entry arrives, so the "Log File" header is used. The later
    // error is appended without changing it. The trailing "/" on the directory yields the same
    // file name as no slash.
    configureLog(LOG_TO_FILE, 255, false, true, "App");
    writeLog("f", 1, "g", LOG_OUTPUTS_BY_LEVEL, 1, 0, "log first");
    reportError("then error");
    EXPECT_EQ(filesIn(m_data.path()), std::vector<std::string>{"Error_App.log"});
    EXPECT_EQ(maskTimes(readFile(m_data.path() / "Error_App.log")),
              std::string(BOM) + header(false, "App") + "log first\r\n\r\nTT:TT:TT:TTT - 0 -\r\nthen error\r\n\r\n");
}

// rs485-upgrade's settings: a file of its choice, and every file entry
// tagged with its writer, a head even where time stamps are off; the
// console of the process keeps its own lines untagged.
TEST_F(FileLayout, AFileOfItsOwnAndTaggedHeadsInTheFileOnly)
{
    // Capture begins before any entry, so both console lines are seen.
    StderrCapture console;
    const fs::path chosen = m_data.path() / "station.log";
    // The "data" subfolder never exists; both entries still land because the chosen file replaces
    // the directory for errors and log entries alike.
    configureErrors(LOG_TO_FILE | LOG_TO_CONSOLE, m_data.str() + "/data", "App");
    configureLog(LOG_TO_FILE | LOG_TO_CONSOLE, 255, false, true, "App");
    configureLogFile(chosen.string(), 0);
    configureEntryTag("COM3 pid 42");
    // Time stamps are off, yet the file entry gets a head because a tag is set; the console line
    // is the bare text.
    writeLog("ComT", 11, "read", LOG_OUTPUTS_BY_LEVEL, 2, 0, "com: <- 10 E3");
    reportError("bad");
    EXPECT_EQ(filesIn(m_data.path()), std::vector<std::string>{"station.log"});
    EXPECT_EQ(maskTimes(readFile(chosen)), std::string(BOM) + header(false, "App") +
                                               "TT:TT:TT:TTT [COM3 pid 42] ComT 11 read\r\ncom: <- 10 E3\r\n\r\n" +
                                               "TT:TT:TT:TTT [COM3 pid 42] - 0 -\r\nbad\r\n\r\n");
    // On the console a log entry is text plus CRLF, and an error is head, "error:" and the text.
    // Neither kind is tagged, and neither is followed by the blank line that files use.
    EXPECT_EQ(maskTimes(console.text()), "com: <- 10 E3\r\nTT:TT:TT:TTT - 0 -\r\nerror:bad\r\n");
}

// appendToLogFile writes raw text with no head or separator, and its second argument picks the
// "Error_" file (true) or the "Log_" file (false). An existing empty file gets the BOM but no
// header; a non-empty one gets neither.
TEST_F(FileLayout, ExistingFilesGetNoHeaderAndOnlyEmptyOnesABom)
{
    configureErrors(LOG_TO_FILE, m_data.str(), "App");
    configureLog(LOG_TO_FILE, 255, false, false, "App");
    // The temporary ofstream creates a zero-byte file and closes it at once.
    std::ofstream(m_data.path() / "Log_App.log").close();         // empty
    std::ofstream(m_data.path() / "Error_App.log") << "previous"; // not empty
    EXPECT_TRUE(appendToLogFile("one", false));
    EXPECT_TRUE(appendToLogFile("two", true));
    EXPECT_EQ(readFile(m_data.path() / "Log_App.log"), std::string(BOM) + "one");
    EXPECT_EQ(readFile(m_data.path() / "Error_App.log"), "previoustwo");
}

// With a missing directory, appendToLogFile returns false while reportError still returns true,
// and no box is shown.
TEST_F(FileLayout, UnwritableDirectoryLosesTheEntrySilently)
{
    installBridge();
    configureErrors(LOG_TO_FILE, (m_data.path() / "missing").string(), "App");
    EXPECT_FALSE(appendToLogFile("lost", true));
    EXPECT_TRUE(reportError("lost too"));
    EXPECT_TRUE(m_bridge.boxes().empty());
    // The lock was given back: the next write in a valid folder succeeds at once.
    configureErrors(LOG_TO_FILE, m_data.str(), "App");
    EXPECT_TRUE(appendToLogFile("kept", true));
}

// No configure call is made: SetUp's reset leaves the built-in settings. An error gets a head and
// the "error:" prefix, a log entry only its text, and nothing is written to the data directory.
TEST_F(FileLayout, BuiltInSettingsWriteToConsoleOnlyAsErrorAndLog)
{
    StderrCapture console;
    EXPECT_TRUE(reportError("bad\tX::y"));
    EXPECT_TRUE(writeLog("F", 3, "fn", LOG_OUTPUTS_BY_LEVEL, 1, 0, "plain"));
    EXPECT_EQ(maskTimes(console.text()), "TT:TT:TT:TTT - 0 -\r\nerror:bad\tX::y\r\nplain\r\n");
    EXPECT_TRUE(filesIn(m_data.path()).empty());
}

// The box text keeps the head but has no trailing CRLF. The caption is the application name plus "
// error" for errors and the bare name for log entries. The error box has no icon.
TEST_F(FileLayout, MessageBoxCarriesHeadTextAndCaption)
{
    installBridge();
    configureErrors(LOG_TO_MESSAGEBOX, m_data.str(), "App");
    configureLog(LOG_TO_MESSAGEBOX, 255, false, false, "App");
    reportError("broken");
    writeLog("F", 3, "fn", LOG_OUTPUTS_BY_LEVEL, 1, 0, "note");
    auto boxes = m_bridge.boxes();
    // ASSERT stops the test before boxes[1] is read when fewer boxes came.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(maskTimes(boxes[0].text), "TT:TT:TT:TTT - 0 -\r\nbroken");
    EXPECT_EQ(boxes[0].caption, "App error");
    EXPECT_EQ(boxes[0].icon, platform::MessageIcon::None);
    EXPECT_EQ(boxes[1].text, "note");
    EXPECT_EQ(boxes[1].caption, "App");
}

// No bridge is installed, because TearDown clears it, so the box goes to standard error as
// "<caption>: <text>" ending in "\n" rather than CRLF.
TEST_F(FileLayout, MessageBoxWithoutBridgeGoesToStandardError)
{
    StderrCapture console;
    configureErrors(LOG_TO_MESSAGEBOX, m_data.str(), "App");
    reportError("nobody to click");
    EXPECT_EQ(maskTimes(console.text()), "App error: TT:TT:TT:TTT - 0 -\r\nnobody to click\n");
}

// A reader of standard error that stops reading (a pipe into a program that
// sleeps) costs lines, counted, never the thread that writes; a kept text
// still comes.
TEST_F(FileLayout, AConsoleReaderThatStoppedReadingHoldsNoThread)
{
#ifdef _WIN32
    GTEST_SKIP() << "a pipe that is polled for what arrived is POSIX's";
#else
    // Both kinds go to the console without time stamps, so each entry reaches the pipe as its text
    // plus CRLF, one '\n' per line.
    configureErrors(LOG_TO_CONSOLE, m_data.str(), "App");
    configureLog(LOG_TO_CONSOLE, 255, false, false, "App");
    // Output already queued is flushed before descriptor 2 changes, so it cannot end up in the
    // pipe.
    flushConsoleForTesting(std::chrono::seconds(10));
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    const int saved = dup(STDERR_FILENO);
    // Standard error now writes into the pipe, and only descriptor 2 holds the write end. Nothing
    // reads the pipe until the writer thread is done, so the pipe fills.
    dup2(pipeEnds[1], STDERR_FILENO);
    close(pipeEnds[1]);

    constexpr int LINES = 20000; // 1 KiB each: more than the pipe, a batch and the queue hold
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    // The writer makes 20000 entries and then a kept "final\n". done is set under the mutex, so
    // the wait below cannot miss it.
    std::thread writer([&] {
        const std::string line(1000, 'x');
        for (int i = 0; i < LINES; ++i)
            writeLog("f", 1, "g", LOG_OUTPUTS_BY_LEVEL, 1, 0, line);
        writeToConsole("final\n", /*keep=*/true);
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        // If writeLog blocked on the full pipe, the writer could never finish, because nothing
        // reads yet; the wait would then time out after 10 s.
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return done; }))
            << "a thread waited for the console's reader";
    }
    // The reader comes back: everything the queue kept arrives.
    std::string got;
    // Only now is the pipe drained, until "final\n" arrives or 30 s pass. The 100 ms poll keeps
    // read from blocking on an empty pipe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.find("final\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[65536];
        pollfd ready{pipeEnds[0], POLLIN, 0};
        if (poll(&ready, 1, 100) > 0)
            if (const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer); n > 0)
                got.append(buffer, size_t(n));
    }
    writer.join();
    // Queued output is flushed into the pipe before standard error is restored, so none of it
    // reaches the real console.
    flushConsoleForTesting(std::chrono::seconds(10));
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipeEnds[0]);

    // Every delivered entry, each drop note and "final" end in '\n'.
    const size_t lines = size_t(std::count(got.begin(), got.end(), '\n'));
    // A reader that falls behind more than once gets a note each time.
    const std::string noteEnd = " console lines were dropped: the console could not be written in time\r\n";
    int dropped = 0;
    size_t notes = 0;
    // Each note is a line "<count> console lines were dropped…". The count spans from just after
    // the previous '\n' to the note's fixed end; for "…xx\r\n37 console lines…", numberAt points
    // at "37".
    for (size_t noteAt = got.find(noteEnd); noteAt != std::string::npos; noteAt = got.find(noteEnd, noteAt + 1)) {
        const size_t numberAt = got.rfind('\n', noteAt) + 1;
        dropped += std::stoi(got.substr(numberAt, noteAt - numberAt));
        ++notes;
    }
    EXPECT_GT(dropped, 0);
    // For example, with 19000 dropped across 2 notes, the pipe carries 20000 − 19000 + 2 + 1 =
    // 1003 lines.
    EXPECT_EQ(lines, size_t(LINES - dropped) + notes + 1) << "every line delivered or counted, the notes and final";
    // The kept text comes last, after everything queued before it.
    EXPECT_EQ(got.substr(got.size() - 6), "final\n");
#endif
}

using Levels = DiagnosticsTest;

// writeLog(file, line, function, outputs, level, action, text) with explicit outputs writes to
// those outputs only. An entry passes when its level is at most the maximum, so max −1 lets only
// −1 through and max −2 lets nothing through. The result is false only for action 1. A dropped
// entry skips the action and returns true.
TEST_F(Levels, FilteringOutputsAndActions)
{
    struct Case {
        int maxLevel;
        int level;
        int outputs;
        int action;
        bool result;
        bool written;
    } cases[] = {
        {255, 256, LOG_TO_FILE, 0, true, false}, // above the maximum: dropped, still true
        {255, 255, LOG_TO_FILE, 0, true, true},
        {0, 1, LOG_TO_FILE, 0, true, false},
        {-1, 0, LOG_TO_FILE, 0, true, false},
        {-1, -1, LOG_TO_FILE, 0, true, true}, // errors pass while the maximum is at least -1
        {-2, -1, LOG_TO_FILE, 0, true, false},
        {255, 1, 0, 0, true, false},             // no destination
        {255, 1, LOG_TO_FILE, 1, false, true},   // restart requested: never done, so false
        {255, 1, LOG_TO_FILE, 3, true, true},    // unknown action: none
        {255, 300, LOG_TO_FILE, 1, true, false}, // dropped before the action
    };
    for (const Case& c : cases) {
        // remove_all on a missing path is not an error; clearing both files lets each case's check
        // see only its own entry.
        fs::remove_all(m_data.path() / "Log_App.log");
        fs::remove_all(m_data.path() / "Error_App.log");
        configureErrors(LOG_TO_CONSOLE, m_data.str(), "App");
        configureLog(LOG_TO_CONSOLE, c.maxLevel, false, false, "App");
        // A new capture for each case restores standard error at the end of its iteration.
        StderrCapture console;
        EXPECT_EQ(writeLog("f", 1, "g", c.outputs, c.level, c.action, "entry"), c.result)
            << "max " << c.maxLevel << " level " << c.level;
        EXPECT_EQ(!filesIn(m_data.path()).empty(), c.written) << "max " << c.maxLevel << " level " << c.level;
        EXPECT_EQ(console.text(), "") << "explicit outputs must not fall back to the settings";
    }
}

// With LOG_OUTPUTS_BY_LEVEL, reportError follows the error settings (file) and a level-2 entry
// follows the log settings (console, no time stamps, so bare text).
TEST_F(Levels, OutputsByLevelChooseErrorOrLogDestinations)
{
    StderrCapture console;
    configureErrors(LOG_TO_FILE, m_data.str(), "App");
    configureLog(LOG_TO_CONSOLE, 255, false, false, "App");
    reportError("to the file");
    writeLog("f", 1, "g", LOG_OUTPUTS_BY_LEVEL, 2, 0, "to the console");
    EXPECT_EQ(filesIn(m_data.path()), std::vector<std::string>{"Error_App.log"});
    EXPECT_EQ(maskTimes(readFile(m_data.path() / "Error_App.log")),
              std::string(BOM) + header(true, "App") + "TT:TT:TT:TTT - 0 -\r\nto the file\r\n\r\n");
    EXPECT_EQ(console.text(), "to the console\r\n");
}

// Action 2 ends the process with status 0 even when outputs are 0. A fork keeps the test process
// alive, and _exit(42) marks that the action did not run.
TEST_F(Levels, ExitActionEndsTheProcessWithCodeZeroEvenWithoutOutputs)
{
#ifdef _WIN32
    GTEST_SKIP() << "the ending process is a forked child";
#else
    configureErrors(LOG_TO_FILE, m_data.str(), "App");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Outputs are 0, so nothing is written anywhere, which the empty data directory confirms.
        writeLog("f", 1, "g", 0, LOG_LEVEL_ERROR, 2, "bye");
        _exit(42); // only reached when the action was not performed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(filesIn(m_data.path()).empty());
#endif
}

using WaitReports = DiagnosticsTest;

// WAIT_OBJECT_0 writes nothing. Every other result is reported as an error with a text of its own,
// the name placed after "Event". Any value outside the known ones, here 0x1, gives "Unknown
// error".
TEST_F(WaitReports, TextsByResultAndNothingForSuccess)
{
    struct Case {
        uint32_t result;
        const char* expected;
    } cases[] = {
        {platform::WAIT_OBJECT_0, ""},
        {platform::WAIT_TIMEOUT, "TT:TT:TT:TTT - 0 -\r\nerror:Event m_hMutex Timeout reached\r\n"},
        {platform::WAIT_ABANDONED, "TT:TT:TT:TTT - 0 -\r\nerror:Event m_hMutex Abandoned\r\n"},
        {platform::WAIT_FAILED, "TT:TT:TT:TTT - 0 -\r\nerror:Wait on Event m_hMutex failed\r\n"},
        {0x1, "TT:TT:TT:TTT - 0 -\r\nerror:Event m_hMutex Unknown error\r\n"},
    };
    for (const Case& c : cases) {
        // A new capture per case keeps each expected text apart from the previous case.
        StderrCapture console;
        reportWaitResult(c.result, "m_hMutex");
        // std::hex prints a failing result in hexadecimal.
        EXPECT_EQ(maskTimes(console.text()), c.expected) << std::hex << c.result;
    }
}

// The long form puts the given file, line and function into the head and uses the given outputs
// instead of the settings. No configureErrors call is made, so the caption carries the built-in
// application name.
TEST_F(WaitReports, LongFormKeepsPlaceAndOutputs)
{
    installBridge();
    StderrCapture console;
    reportWaitResult("RSComManager", 212, "KWOCRSComManager::addCommand", LOG_TO_CONSOLE | LOG_TO_MESSAGEBOX,
                     platform::WAIT_TIMEOUT, "m_hMutex");
    // A success writes nothing, even with the console as output.
    reportWaitResult("RSComManager", 213, "f", LOG_TO_CONSOLE, platform::WAIT_OBJECT_0, "m_hMutex");
    EXPECT_EQ(maskTimes(console.text()),
              "TT:TT:TT:TTT RSComManager 212 KWOCRSComManager::addCommand\r\nerror:Event m_hMutex Timeout reached\r\n");
    ASSERT_EQ(m_bridge.boxes().size(), 1u);
    // boxes() copies the record under the mutex on each call.
    EXPECT_EQ(m_bridge.boxes()[0].caption, "My KWO Application error");
}

// A plain TEST has no fixture, so the reset is called directly. restartWindows returns false and
// writes nothing.
TEST(Restart, NeverRestartsAndWritesNothing)
{
    resetDiagnosticsForTesting();
    StderrCapture console;
    EXPECT_FALSE(restartWindows());
    EXPECT_EQ(console.text(), "");
}

} // namespace
