// rs485-upgrade: whole runs of the program against rs485-devsim in its own
// process, each in a home of its own (the option tables are a unit suite,
// tests/unit/cli).
#include "engine/FirmwareImages.h"
#include "engine/Fwupgraderrs485.h"
#include "platform/SerialPort.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. A file that is missing or not yet created gives an empty string
// rather than an error, so polling loops can call it before the program has written anything.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A program started by a test: killed and reaped if the test ends first,
// with what it started when it leads a process group of its own (a script
// that hangs must not leave its rs485-upgrade behind).
struct Child {
    // A value of -1 means there is nothing to kill or reap. endsWithin resets it after reaping, so
    // the destructor never signals a pid that may since have been reused.
    pid_t pid = -1;
    ~Child()
    {
        if (pid > 0) {
            // A negative pid sends the signal to the process group with that id. That works only
            // for a child that called setpgid, as spawn does. For a plain fork child, such as the
            // second simulator, it fails and the single process is killed instead.
            if (kill(-pid, SIGKILL) != 0)
                kill(pid, SIGKILL);
            // Reaps the child so that no zombie outlives the test, whichever of the two kills
            // reached it.
            waitpid(pid, nullptr, 0);
        }
    }
    // Its exit status if it ends within `limit`, else -1.
    int endsWithin(std::chrono::milliseconds limit)
    {
        // Polls with WNOHANG every 5 ms until the child ends or the deadline passes. On a time-out
        // pid stays set, so the destructor still kills the child.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // waitpid returns 0 while the child runs. Only a return equal to pid means it has ended
        // and status is filled.
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // polling a condition, with a deadline
        }
        // The child is reaped, so the destructor must not touch this pid again.
        pid = -1;
        // Only a normal exit yields its code; a death by signal also gives -1. A test expecting
        // 130 therefore requires the program to exit with that code itself after handling SIGINT.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// What a pipe holds until every writer has closed it, or until `limit`.
std::string drain(int fd, std::chrono::milliseconds limit)
{
    // Ends on the first of three events: end of file (every write end closed), a poll with nothing
    // to read before the deadline, or the deadline itself. For example, with a limit of 2000 ms
    // and a writer that exits after 300 ms, it returns at once on the read of 0.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The time left is worked out again on each pass, so the whole loop, not each poll, is
        // bounded by `limit`.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        // A poll time-out (0) or error (-1) ends the drain with what has been read so far.
        if (left.count() <= 0 || poll(&readable, 1, int(left.count())) <= 0)
            return text;
        char buffer[4096];
        // A read of 0 means every writer has closed the pipe. A negative value is an error; both
        // end the drain.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return text;
        text.append(buffer, size_t(n));
    }
}

// The status stays -1 when the command could not be started or did not exit normally.
struct Output {
    int status = -1;
    std::string text;
    // Skips empty lines, so a text that ends in "\n" still yields its last written line. A text
    // with no non-empty line gives "".
    std::string lastLine() const
    {
        std::istringstream in(text);
        std::string line, last;
        while (std::getline(in, line))
            if (!line.empty())
                last = line;
        return last;
    }
};

// A home of its own (the data directory lives in it), the simulator in its
// own process linked there as COM1, and the programs run with that home.
class CliRun : public ::testing::Test {
protected:
    // mkdtemp replaces the X's with a unique name and creates the directory. Every run gets this
    // directory as HOME, which keeps the program's data directory and diagnostic file inside it.
    void SetUp() override
    {
        char pattern[] = "/tmp/rs485-cli-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
    }

    // The simulator is stopped before its data directory is removed. The error_code overload keeps
    // a failed removal from throwing out of TearDown.
    void TearDown() override
    {
        stopSimulator();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // The simulator's data directory is home/Veltra_Data, the same place the upgrade program's
    // diagnostic file is expected (see diagnosticFile). Device and fault options are appended
    // after the fixed ones.
    void startSimulator(const std::vector<std::string>& deviceArgs)
    {
        const std::string log = home + "/devsim.log";
        std::ofstream(log, std::ios::trunc); // what an earlier simulator wrote does not answer for this one
        std::vector<std::string> args{DEVSIM_PROGRAM,        "--link",       "COM1", "--data-dir",
                                      home + "/Veltra_Data", "--restart-ms", "100"};
        args.insert(args.end(), deviceArgs.begin(), deviceArgs.end());
        // In the child, stdout is reopened on the log and stderr is made a copy of it, so the
        // readiness line and any trace land in one file.
        devsim = fork();
        ASSERT_GE(devsim, 0);
        if (devsim == 0) {
            FILE* out = std::freopen(log.c_str(), "w", stdout);
            (void)out;
            dup2(STDOUT_FILENO, STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv takes a path and does no PATH search, so DEVSIM_PROGRAM must be a usable path.
            execv(argv[0], argv.data());
            // _exit, not exit: a child whose exec failed must not run the parent's atexit handlers
            // or flush the parent's copied stdio buffers. 127 marks a failed exec.
            _exit(127);
        }
        // Waits up to 10 s, re-reading the whole log every 10 ms, for the simulator's "link: "
        // line before any test talks to COM1.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(log);
            std::stringstream content;
            content << in.rdbuf();
            if (content.str().find("link: ") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // polling a condition, with a deadline
        }
        FAIL() << "rs485-devsim did not link its pty";
    }

    // SIGTERM, then a blocking waitpid. Setting devsim to -1 makes a second call, such as TearDown
    // after a test's own stop, a no-op.
    void stopSimulator()
    {
        if (devsim > 0) {
            kill(devsim, SIGTERM);
            waitpid(devsim, nullptr, 0);
            devsim = -1;
        }
    }

    // Runs the firmware maker through the shell and returns the path whether or not it succeeded.
    // EXPECT rather than ASSERT lets the test go on and fail at its own checks.
    std::string firmware(const std::string& name, const std::string& options)
    {
        const std::string path = home + "/" + name;
        // The options are pasted unquoted, so the shell splits them into words. The output path is
        // also unquoted.
        const std::string command = std::string(MKFW_PROGRAM) + " " + options + " --output " + path + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    // Runs rs485-upgrade with stdin from /dev/null (no terminal); the time
    // limit only guards against a hang. outputOnly: standard error is left
    // out of the text.
    Output upgrade(const std::string& args, bool outputOnly = false)
    {
        // With outputOnly, standard error is appended with >> to home/stderr.txt. That file
        // gathers every such run of a test, and checks on it use find. `timeout 120` ends a hung
        // run, and its status then becomes timeout's own.
        const std::string command = "HOME=" + home + " timeout 120 " + UPGRADE_PROGRAM + " " + args + " </dev/null " +
                                    (outputOnly ? "2>>" + home + "/stderr.txt" : "2>&1");
        Output out;
        // popen runs the command through the shell and gives a pipe from its standard output only.
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return out;
        char buffer[4096];
        // Reads until end of file, which comes when the shell and everything it started have
        // closed their standard output.
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.text.append(buffer, n);
        // pclose returns the shell's wait status. The shell's exit code is that of its last
        // command, timeout, which passes the program's own code on.
        const int status = pclose(pipe);
        out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }

    // rs485-upgrade in its own process, output into `output`, for a test
    // that must signal it while it runs.
    pid_t startUpgrade(const std::vector<std::string>& upgradeArgs, const std::string& output)
    {
        // Both descriptors are opened with O_CLOEXEC. Only the copies that dup2 places on 0, 1 and
        // 2 survive exec, because dup2 clears the flag on the new descriptor, so the child holds
        // no stray copies.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t pid = spawnUpgrade(upgradeArgs, in, out, out);
        // The parent's copies are closed once the child has its own, so the parent keeps no extra
        // handle on the output file.
        close(in);
        close(out);
        return pid;
    }

    // The same on the given descriptors.
    pid_t spawnUpgrade(const std::vector<std::string>& upgradeArgs, int in, int out, int err)
    {
        // Prepends the program path to the arguments so that spawn can exec it directly.
        std::vector<std::string> args{UPGRADE_PROGRAM};
        args.insert(args.end(), upgradeArgs.begin(), upgradeArgs.end());
        return spawn(args, in, out, err);
    }

    // A program (args[0], a path) with this home, on the given descriptors.
    pid_t spawn(std::vector<std::string> args, int in, int out, int err)
    {
        // putenv stores the pointer, not a copy. Both strings are built before fork and live in
        // this frame, so the child's copies stay valid until execv replaces the process.
        const std::string homeVariable = "HOME=" + home;
        // ThreadSanitizer pauses a second at exit: not the program's time.
        const char* sanitizer = std::getenv("TSAN_OPTIONS");
        // Adds atexit_sleep_ms=0 after any TSAN_OPTIONS already set, separated by a space, so that
        // option is applied on top of the rest.
        const std::string sanitizerVariable = std::string("TSAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                                              " atexit_sleep_ms=0";
        const pid_t pid = fork();
        if (pid == 0) {
            // The child leads a new process group. Child's kill(-pid) then reaches it and anything
            // it starts, such as the station script's rs485-upgrade.
            setpgid(0, 0);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            putenv(const_cast<char*>(homeVariable.c_str()));
            putenv(const_cast<char*>(sanitizerVariable.c_str()));
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // On success execv does not return; otherwise _exit(127) reports the failure as the
            // child's status.
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // Requests the simulated devices have seen (rs485-devsim --trace).
    int requestsSeen() const
    {
        // Counts trace lines that start with "-> " (rfind at position 0 is a starts-with test).
        // The count stays 0 unless the simulator was started with --trace.
        std::istringstream trace(fileText(home + "/devsim.log"));
        int requests = 0;
        for (std::string line; std::getline(trace, line);)
            requests += line.rfind("-> ", 0) == 0;
        return requests;
    }

    // Every request since `traceBefore` (an offset in the trace) has had its
    // answer: a device that answers late on a loaded machine would otherwise
    // put its answer into the next run's first one.
    bool everyRequestAnswered(size_t traceBefore) const
    {
        // Counts from `traceBefore` on: +1 for each "-> " request and -1 for each "<- " answer.
        // For example, three requests and two answers leave 1, so the result is false until the
        // third answer is logged.
        std::istringstream trace(fileText(home + "/devsim.log").substr(traceBefore));
        int balance = 0;
        for (std::string line; std::getline(trace, line);)
            balance += line.rfind("-> ", 0) == 0 ? 1 : line.rfind("<- ", 0) == 0 ? -1 : 0;
        return balance == 0;
    }

    // Returns the path after "pty: " on the log's first line, or "" if that line has another form
    // or the log is still empty.
    std::string ptyOfSimulator() const
    {
        std::ifstream log(home + "/devsim.log");
        std::string first;
        std::getline(log, first);
        return first.rfind("pty: ", 0) == 0 ? first.substr(5) : "";
    }

    // Polls a condition with a deadline.
    static bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The program's default diagnostic file under HOME. Tests remove it, read it, or check that it
    // was never created.
    std::string diagnosticFile() const { return home + "/Veltra_Data/Error_Veltra - RS485 Firmware upgrader.log"; }

    std::string home;
    // -1 means no simulator is running; startSimulator sets it and stopSimulator clears it.
    pid_t devsim = -1;
};

// Every line of the text as a JSON object, keys in their written order; a
// line that is not one fails the test.
std::vector<nlohmann::ordered_json> jsonLines(const std::string& text)
{
    // ordered_json keeps keys in their written order, which the key-order check on records relies
    // on. A failing line is reported without stopping the test and is left out, so a size check
    // right after also fails.
    std::vector<nlohmann::ordered_json> records;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        try {
            records.push_back(nlohmann::ordered_json::parse(line));
        } catch (const nlohmann::json::exception& e) {
            ADD_FAILURE() << "not a JSON line: " << line << " (" << e.what() << ")";
        }
    }
    return records;
}

// The output of a shell command, for what a test checks against a tool of
// its own (sha256sum) rather than the program's code.
std::string commandOutput(const std::string& command)
{
    // Gives "" when popen fails. Callers take substr(0, 64), which then yields "" and fails their
    // comparison.
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS+hh:mm"; -1 when the text
// has another form.
long long isoSeconds(const std::string& text)
{
    // %n stores how many characters were consumed and is not counted in sscanf's result, hence 9.
    // The 25-character check accepts only the full form; "Z" or fractional seconds make the sign
    // or length test fail.
    std::tm t{};
    int offsetHours = 0, offsetMinutes = 0;
    char sign = 0;
    int end = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &sign, &offsetHours, &offsetMinutes, &end) != 9 ||
        size_t(end) != text.size() || text.size() != 25 || (sign != '+' && sign != '-'))
        return -1;
    // std::tm counts years from 1900 and months from 0, while the text holds calendar numbers.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // The offset says how far local time is ahead of UTC. For example, 12:00:00+02:00 gives an
    // offset of 7200, and subtracting it leaves 10:00:00 UTC; a '-' sign makes the offset
    // negative, so it is added.
    const long long offset = (offsetHours * 3600LL + offsetMinutes * 60LL) * (sign == '+' ? 1 : -1);
    // timegm reads the fields as UTC, so subtracting the offset gives epoch seconds.
    return static_cast<long long>(timegm(&t)) - offset;
}

// Resolves symbolic links in the existing part of the path, so COM1's link and the pty it points
// to compare equal. A failed resolution gives an empty string.
std::string sameFile(const std::string& path)
{
    std::error_code ignored;
    return fs::weakly_canonical(path, ignored).string();
}

TEST_F(CliRun, SingleAndTwoImageUpgradesThenChecks)
{
    // From the output checked below, a device is given as address:type:firmware[:hardware], and
    // one given without hardware shows "NA".
    startSimulator({"--device", "55:18.4:1.0:2.0", "--device", "56:18.4:1.0"});
    const std::string single = firmware("single.bin", "--format 32bits --version 1.5 --code-size 0x2000");
    const std::string sections = firmware("double.bi2", "--format sections --lt-version 1.2 --bg-version 1.6");

    // Without -a the run reaches 55: only 55 reports hardware 2.0.
    Output out = upgrade("--restart-wait 2 " + single);
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_EQ(out.lastLine(), "Upgrade finished successfully.") << out.text;
    EXPECT_NE(out.text.find("Type/Model : 18.4\nFW/HW version : 1.0 / 2.0\n"), std::string::npos) << out.text;
    // Standard input is /dev/null, so progress is printed as plain lines, and the last one must
    // reach 100 %.
    EXPECT_NE(out.text.find("Progress 100 %"), std::string::npos) << "a line per 10 % without a terminal";

    out = upgrade("--restart-wait 2 -a 56 " + sections);
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_NE(out.text.find("Uploading bin file 2..."), std::string::npos) << out.text;
    EXPECT_EQ(out.lastLine(), "Upgrade finished successfully.") << out.text;

    // After the two-image upgrade, 56 reports the --bg-version, 1.6, as its firmware version.
    out = upgrade("--check -a 56");
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_NE(out.text.find("FW/HW version : 1.6 / NA"), std::string::npos) << out.text;
    EXPECT_EQ(out.lastLine(), "Check version and type read successfully.");

    // With -q, the whole output must be the one final line.
    out = upgrade("--check -q " + single);
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_EQ(out.text, "Check version and type read successfully.\n") << "quiet: only the final line";
}

// Devices that restart in 0.1 s: with --poll-ready the three waits of a
// two-image upgrade end about 1 s in instead of 4 s, and every line is the
// same. Waits of 4 s leave room for a loaded machine, where a poll answered
// after its time-out only moves the end of a wait by a tick and the uploads
// of the two runs may take seconds apart.
TEST_F(CliRun, PollReadyEndsTheWaitsEarlyWithTheSameLines)
{
    // The two devices start out alike, so the fixed-wait and polled runs upgrade devices in the
    // same state and can print identical text.
    startSimulator({"--device", "55:18.4:1.0", "--device", "56:18.4:1.0"});
    const std::string sections = firmware("double.bi2", "--format sections --lt-version 1.2 --bg-version 1.6");
    // Times a whole upgrade call, including process start, and stores its output in `out`.
    const auto timed = [&](const std::string& args, Output& out) {
        const auto start = std::chrono::steady_clock::now();
        out = upgrade(args);
        return std::chrono::steady_clock::now() - start;
    };
    Output fixed, polled;
    const auto fixedTime = timed("--restart-wait 4 -a 55 " + sections, fixed);
    const auto polledTime = timed("--restart-wait 4 --poll-ready -a 56 " + sections, polled);
    EXPECT_EQ(fixed.status, 0) << fixed.text;
    EXPECT_EQ(fixed.lastLine(), "Upgrade finished successfully.") << fixed.text;
    EXPECT_EQ(polled.status, 0);
    EXPECT_EQ(polled.text, fixed.text);
    // The polled run must finish more than 2 s sooner than the fixed one, a margin below the
    // saving the test's comment describes.
    EXPECT_LT(polledTime + std::chrono::seconds(2), fixedTime);
}

TEST_F(CliRun, RoutedCheckThroughTwoHopsAndAPortGivenByPath)
{
    // The JSON route below shows each --router as address:interface=target: 21 is reached through
    // interface 2 of 20, and 33 through interface 7 of 21.
    startSimulator({"--device", "20:18.4:1.0", "--device", "21:18.4:1.0", "--device", "33:18.4:1.3:1.1", "--router",
                    "20:2=21", "--router", "21:7=33"});
    // -V options are hops in the given order; -a names the device behind the last one.
    Output out = upgrade("--check -V 20:2 -V 21:7 -a 33");
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_NE(out.text.find("FW/HW version : 1.3 / 1.1"), std::string::npos) << out.text;

    std::ifstream log(home + "/devsim.log");
    std::string first;
    std::getline(log, first);
    ASSERT_EQ(first.rfind("pty: ", 0), 0u) << first;
    // The same check with the port given as the pty path that the simulator logged, rather than
    // the COM1 name.
    out = upgrade("--check -p " + first.substr(5) + " -V 20:2 -V 21:7 -a 33");
    EXPECT_EQ(out.status, 0) << out.text;

    // The attached (-V20:2, -a33) and --via= forms must parse as the spaced ones do. In a route,
    // addresses are strings and interfaces are numbers.
    out = upgrade("--check --json -V20:2 --via=21:7 -a33", true);
    EXPECT_EQ(out.status, 0) << fileText(home + "/stderr.txt");
    const auto records = jsonLines(out.text);
    ASSERT_EQ(records.size(), 1u) << out.text;
    EXPECT_EQ(records[0]["route"],
              nlohmann::ordered_json::parse(R"([{"address":"20","interface":2},{"address":"21","interface":7}])"));
    EXPECT_EQ(records[0]["address"], "33");
    EXPECT_EQ(records[0]["device"],
              nlohmann::ordered_json::parse(
                  R"({"type":"18.4","version_before":"1.3","hardware":"1.1","version_after":null})"));
}

TEST_F(CliRun, JsonRecordsOfFinishedFailedAndCheckedRuns)
{
    // The fault given for 56 makes its upload fail with reason_code readback_mismatch, as checked
    // below; 55 upgrades normally.
    startSimulator({"--device", "55:18.4:1.0:2.0", "--device", "56:18.4:1.0", "--fault", "56:corrupt=5@rblock3*0"});
    std::ifstream log(home + "/devsim.log");
    std::string pty;
    std::getline(log, pty);
    const std::string file = firmware("fw.bin", "--format=32bits --version=1.5 --code-size 0x1000");
    // sha256sum prints the hash first, so its first 64 characters are the hex digest the record
    // must carry.
    const std::string sha256 = commandOutput("sha256sum " + file).substr(0, 64);
    const std::string tool = upgrade("--version").lastLine();

    // The run is bracketed by epoch seconds taken before and after, which bound each record's
    // "started".
    const long long before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The value "SN-1=A" holds an "=": the tags checked below show that a tag splits at its first
    // "=" only.
    Output out = upgrade("--json --restart-wait 2 --tag serial=SN-1=A --tag station=B3 --addresses 55,56 " + file,
                         true);
    const long long after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string human = fileText(home + "/stderr.txt");
    EXPECT_EQ(out.status, 1) << human;
    EXPECT_NE(human.find("Summary:\n55\tUpgrade finished successfully.\n56\tUpgrade failed. Analyse data failed\n"),
              std::string::npos)
        << "the human text goes to standard error:\n"
        << human;
    const auto records = jsonLines(out.text);
    // With --json, standard output carries the records only: exactly one line per device.
    ASSERT_EQ(records.size(), 2u) << "one line per device and nothing else:\n" << out.text;
    std::vector<std::string> keys;
    for (const auto& [key, value] : records[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"port", "baud", "route", "address", "file", "device", "result", "reason",
                                              "reason_code", "seconds", "started", "tool", "tags"}));
    EXPECT_EQ(tool, "rs485-upgrade 2.6.0");
    // Each start must fall at or after the one before it and at or before `after`, so the records
    // come in run order and inside the run.
    long long previousStart = before;
    for (const auto& record : records) {
        EXPECT_EQ(record["port"]["given"], "COM1");
        ASSERT_TRUE(record["port"]["device"].is_string()) << record.dump();
        // "given" keeps the name from the command line, while "device" must resolve to the
        // simulator's pty.
        EXPECT_EQ(sameFile(record["port"]["device"]), sameFile(pty.substr(5))) << record.dump();
        EXPECT_EQ(record["baud"], 115200);
        EXPECT_EQ(record["route"], nlohmann::ordered_json::array());
        EXPECT_EQ(record["file"], nlohmann::ordered_json::parse(
                                      R"({"path":")" + file +
                                      R"(","format":"32bits","version":"1.5","lt_version":null,"bg_version":null,)" +
                                      R"("sha256":")" + sha256 + R"("})"));
        EXPECT_EQ(record["tool"], tool);
        EXPECT_EQ(record["tags"], nlohmann::ordered_json::parse(R"({"serial":"SN-1=A","station":"B3"})"));
        // Each device's own start, in local time with its offset.
        ASSERT_TRUE(record["started"].is_string()) << record.dump();
        const long long started = isoSeconds(record["started"]);
        EXPECT_GE(started, previousStart) << record.dump();
        EXPECT_LE(started, after) << record.dump();
        previousStart = started;
        ASSERT_TRUE(record["seconds"].is_number()) << record.dump();
        const double seconds = record["seconds"];
        EXPECT_GT(seconds, 0);
        // Rounding to hundredths must not change the value. For example, 3.14 passes, while 3.141
        // rounds to 3.14 and fails.
        EXPECT_DOUBLE_EQ(seconds, std::round(seconds * 100) / 100) << "two decimals";
    }
    EXPECT_EQ(records[0]["address"], "55");
    EXPECT_EQ(records[0]["device"],
              nlohmann::ordered_json::parse(
                  R"({"type":"18.4","version_before":"1.0","hardware":"2.0","version_after":"1.5"})"));
    EXPECT_EQ(records[0]["result"], "finished");
    EXPECT_EQ(records[0]["reason"], nullptr);
    EXPECT_EQ(records[0]["reason_code"], nullptr);
    // The second start comes at least 1 s after the first, since the first run includes its 2 s
    // restart wait.
    EXPECT_GE(isoSeconds(records[1]["started"]), isoSeconds(records[0]["started"]) + 1) << "the second run's own start";
    EXPECT_EQ(records[1]["address"], "56");
    // 56 was given no hardware, so it reports null, and a failed run has no version_after.
    EXPECT_EQ(records[1]["device"],
              nlohmann::ordered_json::parse(
                  R"({"type":"18.4","version_before":"1.0","hardware":null,"version_after":null})"));
    EXPECT_EQ(records[1]["result"], "failed");
    EXPECT_EQ(records[1]["reason"], "Analyse data failed");
    EXPECT_EQ(records[1]["reason_code"], "readback_mismatch");

    // -qa56 bundles -q and -a 56 into one word.
    out = upgrade("--check --json -qa56", true);
    EXPECT_EQ(out.status, 0) << fileText(home + "/stderr.txt");
    const auto checked = jsonLines(out.text);
    ASSERT_EQ(checked.size(), 1u) << out.text;
    // A check without a file records "file" as null, and with no --tag the tags are an empty
    // object rather than null.
    EXPECT_EQ(checked[0]["file"], nullptr);
    EXPECT_EQ(checked[0]["result"], "check_done");
    EXPECT_EQ(checked[0]["reason"], nullptr);
    EXPECT_EQ(checked[0]["reason_code"], nullptr);
    EXPECT_EQ(checked[0]["tags"], nlohmann::ordered_json::object());
    EXPECT_EQ(checked[0]["device"]["version_before"], "1.0");
}

// One batch over a bus where each device fails in its own way: the code
// names the cause even where the operator's text is the same.
TEST_F(CliRun, ReasonCodesNameTheCauseBehindSharedTexts)
{
    struct Row {
        const char* address;
        const char* device;
        const char* fault; // null: none
        const char* reason;
        const char* reasonCode;
    };
    // Each row pairs a device and its fault with the reason text and code expected. The records
    // must come back in the order of --addresses.
    const Row rows[] = {
        {"51", "51:18.4:1.0", "51:noanswer", "No answer received.", "no_answer"},
        {"53", "53:18.4:1.0", "53:short", "Answer length not correct.", "bad_answer"},
        {"54", "54:18.4:1.0", "54:checksum", "CheckSum not valid.", "checksum"},
        {"55", "55:18.4:1.0", "55:frameerror", "Analyse data failed", "device_error"},
        {"56", "56:18.4:1.0", "56:pointer@wblock1", "Analyse data failed", "write_refused"},
        {"57", "57:18.4:1.0", "57:corrupt=5@rblock1", "Analyse data failed", "readback_mismatch"},
        {"58", "58:18.5:1.0", nullptr, "Device type or version error.", "type_mismatch"},
        {"59", "59:18.4:1.0:3.0", nullptr, "Device type or version error.", "hardware_mismatch"},
        {"5A", "5A:18.4:0.9", nullptr, "Device type or version error.", "version_too_old"},
        {"5B", "5B:18.4:1.7", nullptr, "Device type or version error.", "downgrade_refused"},
        {"5C", "5C:18.4:2.0", nullptr, "Device type or version error.", "downgrade_refused"},
        // Last: the line it closes takes the bus with it.
        {"52", "52:18.4:1.0", "52:closeline", LINE_LOST_ERROR, "line_lost"},
    };
    // Builds the simulator's arguments from the rows and a comma list of addresses in row order,
    // such as "51,53,54,…,5C,52".
    std::vector<std::string> simulator;
    std::string addresses;
    for (const Row& row : rows) {
        simulator.insert(simulator.end(), {"--device", row.device});
        if (row.fault)
            simulator.insert(simulator.end(), {"--fault", row.fault});
        addresses += std::string(addresses.empty() ? "" : ",") + row.address;
    }
    startSimulator(simulator);
    // Against this file, 5A (0.9) is below the minimum 1.0 and 59's hardware 3.0 is above 2.0. 5B
    // (1.7) and 5C (2.0) are above 1.5, and 58's type 18.5 differs from the 18.4 the maker writes
    // when no type is given.
    const std::string file = firmware("fw.bin", "--format 32bits --version 1.5 --min-version 1.0 --max-hardware 2.0");
    const Output out = upgrade("--json --restart-wait 1 --addresses " + addresses + " " + file, true);
    EXPECT_EQ(out.status, 1) << fileText(home + "/stderr.txt");
    const auto records = jsonLines(out.text);
    ASSERT_EQ(records.size(), std::size(rows)) << out.text;
    // Matching by index checks both that each device got its own cause and that the batch kept the
    // order of --addresses.
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["address"], rows[i].address);
        EXPECT_EQ(records[i]["result"], "failed") << rows[i].address;
        EXPECT_EQ(records[i]["reason"], rows[i].reason) << rows[i].address;
        EXPECT_EQ(records[i]["reason_code"], rows[i].reasonCode) << rows[i].address;
    }
}

TEST_F(CliRun, InfoShowsWhatTheFileHoldsAndTheEnginesImages)
{
    struct Case {
        const char* name;
        const char* options;
        const char* expected; // what rs485-mkfw was given
    };
    // Each case pairs the maker options with the --info keys they must show. Keys missing from
    // `expected` are not checked.
    const Case cases[] = {
        {"legacy.bin",
         "--format=legacy --device-type 18.6 --version=1.7 --min-version 1.1 --max-hardware 2.9 --code-size 1000",
         R"({"format":"legacy","file_size":1000,"device_type":"18.6","version":"1.7","min_version":"1.1",
             "max_hardware":"2.9","min_hardware":null,"image_size":1024,"flash_word":1030})"},
        {"single.bi2", "--format 32bits --version 2.1 --min-version 2.0 --min-hardware 1.0 --code-size 0x2000",
         R"({"format":"32bits","device_type":"18.4","version":"2.1","min_version":"2.0","max_hardware":null,
             "min_hardware":"1.0"})"},
        {"double.bin",
         "--format sections --device-type 18.5 --lt-version 1.2 --lt-min-version 1.1 --bg-version 1.6 "
         "--max-hardware 2.9 --min-hardware 1.0 --processor 5",
         R"({"format":"sections","lt_device_type":"18.5","lt_version":"1.2","lt_min_version":"1.1",
             "lt_max_hardware":"2.9","lt_min_hardware":"1.0","bg_device_type":"18.5","bg_version":"1.6",
             "bg_needs_lt":"1.2","bg_max_hardware":"2.9","bg_min_hardware":"1.0","processor":5})"},
    };
    for (const Case& c : cases) {
        const std::string path = firmware(c.name, c.options);
        // No port is opened: no simulator runs.
        Output out = upgrade("--info --json " + path, true);
        EXPECT_EQ(out.status, 0) << c.name << ": " << fileText(home + "/stderr.txt");
        const auto records = jsonLines(out.text);
        ASSERT_EQ(records.size(), 1u) << out.text;
        const nlohmann::ordered_json& info = records[0];
        EXPECT_EQ(info["file"], path);
        const auto expected = nlohmann::ordered_json::parse(c.expected);
        // Only the keys listed in the case are compared; other keys in the record may hold
        // anything.
        for (const auto& [key, value] : expected.items())
            EXPECT_EQ(info[key], value) << c.name << ": " << key;

        // The images an upgrade would upload, as the engine builds them.
        KWOSBinFile file;
        KWOSBinFileDescription description;
        KWOSBinFileLabels labels;
        // The engine's own reader and builders are run on the same file, so the sizes and flash
        // words that --info shows must equal what an upgrade would build.
        ASSERT_TRUE(openBinFile(path, file, description, labels)) << c.name;
        // Passes the format, the file's byte count, the little image's size and which image (1 or
        // 2), as the engine computes it.
        const auto flashWord = [&](int32_t little, int which) {
            return KWOCFwUpgraderRS485::flashCommandWord(description.m_nFileFormat, file.bytes.size(), little, which);
        };
        if (description.m_nFileFormat == FORMAT_SECTIONS) {
            KWOSSectionImages images;
            ASSERT_TRUE(buildSectionImages(file, description, images));
            // The little image's size goes into both words of a sections file; a single image
            // passes 0.
            const int32_t little = int32_t(images.little.size());
            EXPECT_EQ(info["little_image_size"], images.little.size());
            EXPECT_EQ(info["little_flash_word"], flashWord(little, 1));
            EXPECT_EQ(info["big_image_size"], images.big.size());
            EXPECT_EQ(info["big_flash_word"], flashWord(little, 2));
        } else {
            KWOImage image;
            ASSERT_TRUE(buildSingleImage(file, description, image));
            EXPECT_EQ(info["image_size"], image.size()) << c.name;
            EXPECT_EQ(info["flash_word"], flashWord(0, 1)) << c.name;
        }
    }
    // As text: one "key: value" line each, flash words in hexadecimal.
    const Output text = upgrade("--info " + home + "/double.bin", true);
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.text.find("\nprocessor: 5\nlittle_image_size: 16448\nlittle_flash_word: 0x40A6\n"),
              std::string::npos)
        << text.text;
    EXPECT_NE(text.text.find("\nbg_needs_lt: 1.2\n"), std::string::npos) << text.text;
}

TEST_F(CliRun, FailuresGiveTheReasonOnTheLastLineAndExitOne)
{
    // 57 at 1.7 is above the file's 1.5; 56 carries the same fault as in the JSON test.
    startSimulator({"--device", "55:18.4:1.0", "--device", "56:18.4:1.0", "--fault", "56:corrupt=5@rblock3*0",
                    "--device", "57:18.4:1.7"});
    const std::string file = firmware("fw.bin", "--format legacy --version 1.5 --code-size 0x1000");

    // A failed run exits 1, ends with the reason, and prints a write error report before it.
    Output out = upgrade("--restart-wait 2 -a 56 " + file);
    EXPECT_EQ(out.status, 1) << out.text;
    EXPECT_EQ(out.lastLine(), "Upgrade failed. Analyse data failed") << out.text;
    EXPECT_NE(out.text.find("Writing ERROR @ pos"), std::string::npos) << out.text;

    // A downgrade within the major version, no terminal to ask: refused.
    out = upgrade("--restart-wait 2 -a 57 " + file);
    EXPECT_EQ(out.status, 1) << out.text;
    EXPECT_NE(out.text.find("No terminal to answer: the downgrade is refused"), std::string::npos) << out.text;
    // Only the "Upgrade failed." prefix of the last line is fixed here.
    EXPECT_EQ(out.lastLine().rfind("Upgrade failed.", 0), 0u) << out.text;

    out = upgrade("--restart-wait 2 --addresses 55,56 " + file);
    EXPECT_EQ(out.status, 1) << out.text;
    const size_t summary = out.text.find("Summary:\n");
    ASSERT_NE(summary, std::string::npos) << out.text;
    // Comparing from "Summary:" to the end requires the summary to be the last thing printed, one
    // line per device in order.
    EXPECT_EQ(out.text.substr(summary),
              "Summary:\n55\tUpgrade finished successfully.\n56\tUpgrade failed. Analyse data failed\n");
}

// The station script of the README as printed, run where the line runs it:
// it never stops for a person, on a terminal or not, and its exit status
// and records say what happened to each device.
TEST_F(CliRun, StationScriptNeverAsksAndRecordsEachDevice)
{
    startSimulator({"--device", "55:18.4:1.7"});
    const std::string output = home + "/station.txt";
    // Runs the station script through sh with $0 "station": $1 is home (its working folder, where
    // fw.bin is), $2 is the program's folder (put first on PATH), $3 is the script and $4 the
    // serial. The result is its exit status, or -1 after 120 s.
    const auto station = [&](const std::string& serial, int in) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The script finds rs485-upgrade on the PATH, fw.bin in its folder.
        const std::string folder = fs::path(UPGRADE_PROGRAM).parent_path().string();
        Child script{spawn({"/bin/sh", "-c", "cd \"$1\" && PATH=\"$2:$PATH\" exec sh \"$3\" \"$4\"", "station", home,
                            folder, STATION_SCRIPT, serial},
                           in, out, out)};
        // The parent closes its copy; the script holds the output on its descriptors 1 and 2.
        close(out);
        return script.endsWithin(std::chrono::seconds(120));
    };
    // A downgrade (1.7 to 1.5), with no terminal and with one at hand:
    // refused, never asked.
    firmware("fw.bin", "--format legacy --version 1.5 --code-size 0x1000");
    int terminal = -1;
    int operatorSide = -1; // kept open: a question would wait for it
    // `terminal` is the pty's terminal side, used as the script's standard input; operatorSide is
    // the other end, left open.
    ASSERT_EQ(openpty(&operatorSide, &terminal, nullptr, nullptr, nullptr), 0);
    // The no-terminal case: standard input from /dev/null.
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The same refused run is made twice, first without a terminal and then with one, and the
    // records file gains a line each time.
    for (const int in : {none, terminal}) {
        EXPECT_EQ(station("SN1", in), 1) << fileText(output);
        // No "[y/N]" question may be printed even when standard input is a terminal.
        EXPECT_EQ(fileText(output).find("[y/N]"), std::string::npos) << fileText(output);
        EXPECT_NE(fileText(output).find("station failed (exit 1)"), std::string::npos) << fileText(output);
    }
    close(terminal);
    close(operatorSide);
    // An upgrade: done, into the same records file.
    firmware("fw.bin", "--format legacy --version 1.9 --code-size 0x1000");
    EXPECT_EQ(station("SN2", none), 0) << fileText(output);
    close(none);
    // The script's records file lies in home, its working folder. It holds every run in order: the
    // two refusals, then the upgrade.
    const std::vector<nlohmann::ordered_json> records = jsonLines(fileText(home + "/station.jsonl"));
    ASSERT_EQ(records.size(), 3u) << fileText(home + "/station.jsonl");
    for (int refused : {0, 1}) {
        EXPECT_EQ(records[refused]["result"], "failed");
        EXPECT_EQ(records[refused]["reason_code"], "downgrade_refused");
        // The station tag B3 is not given by the test, so it comes from the script.
        EXPECT_EQ(records[refused]["tags"], nlohmann::ordered_json({{"serial", "SN1"}, {"station", "B3"}}));
    }
    EXPECT_EQ(records[2]["result"], "finished");
    EXPECT_EQ(records[2]["device"]["version_after"], "1.9");
    EXPECT_EQ(records[2]["tags"]["serial"], "SN2");
}

TEST_F(CliRun, ClosedOrBrokenStandardStreamsNeitherReachTheLineNorEndTheRun)
{
    // --verbose: every report and the communication trace go to standard error.
    startSimulator({"--trace", "--device", "55:18.4:1.0"});
    const std::string file = firmware("fw.bin", "--format 32bits --version 1.5 --code-size 0x1000");
    // -v sends every report and the trace to standard error, so a wrongly opened port would
    // receive much text.
    const std::string run = "HOME=" + home + " timeout 120 " + UPGRADE_PROGRAM + " -v --restart-wait 2 " + file;

    // Closed: a port opened on descriptor 1 or 2 would get the console lines.
    const std::string closed = run + " </dev/null 1>&- 2>&-";
    EXPECT_EQ(std::system(closed.c_str()), 0) << closed;
    // Every traced frame must be an upgrade request to 55. Console text written to a port that
    // landed on 1 or 2 would show up as a frame of another form.
    std::istringstream trace(fileText(home + "/devsim.log"));
    int frames = 0;
    for (std::string line; std::getline(trace, line);) {
        if (line.rfind("-> ", 0) != 0)
            continue;
        ++frames;
        EXPECT_EQ(line.rfind("-> 55 10 ", 0), 0u) << "not a request of the upgrade: " << line;
    }
    EXPECT_GT(frames, 64) << "the upload and verification of 0x1000 bytes";

    // A pipe whose reader has gone: writes fail, the program goes on.
    const std::string broken = "set -o pipefail; { " + run + " </dev/null 3>&1 1>" + home + "/out.txt 2>&3; } | true";
    const std::string command = "bash -c '" + broken + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // Standard output still reaches its file in full although standard error is broken.
    EXPECT_NE(fileText(home + "/out.txt").find("Upgrade finished successfully.\n"), std::string::npos);
}

TEST_F(CliRun, SignalStopsTheRunClosesThePortAndReportsIt)
{
    // --trace is needed: everyRequestAnswered reads the request and answer lines of the log.
    startSimulator({"--trace", "--device", "55:18.4:1.0:2.0"});
    std::ifstream log(home + "/devsim.log");
    std::string pty;
    std::getline(log, pty);
    ASSERT_EQ(pty.rfind("pty: ", 0), 0u) << pty;
    pty = pty.substr(5);

    struct Case {
        int signal;
        int status;
        const char* name;
        const char* version; // each run after an interrupted one upgrades the device
    };
    // 130 and 143 are 128 plus the signal's number. The run after each interrupted one upgrades to
    // `version`, so the SIGTERM case finds 1.5 on the device.
    for (const Case& c : {Case{SIGINT, 130, "SIGINT", "1.5"}, Case{SIGTERM, 143, "SIGTERM", "1.6"}}) {
        // 0x8000 bytes keep the upload running long enough to be signalled in the middle.
        const std::string file = firmware(std::string("fw-") + c.version + ".bin",
                                          std::string("--format 32bits --code-size 0x8000 --version ") + c.version);
        // Removed so that the diagnostic entry checked below can only come from this run.
        std::remove(diagnosticFile().c_str());
        const std::string output = home + "/interrupted-" + c.name + ".txt";
        // The log size before this run marks where its trace begins for the request and answer
        // balance.
        const size_t traceBefore = fileText(home + "/devsim.log").size();
        const pid_t pid = startUpgrade({"--json", "--restart-wait", "2", file}, output);
        ASSERT_GT(pid, 0);
        // The signal is sent only once 10 % has been uploaded, so it lands during the upload.
        ASSERT_TRUE(waitFor([&] { return fileText(output).find("Progress 10 %") != std::string::npos; },
                            std::chrono::seconds(60)))
            << fileText(output);
        kill(pid, c.signal);
        int status = 0;
        ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10)))
            << c.name << " did not end the run";
        // The program must catch the signal and exit with its own code rather than be killed by
        // it.
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name;
        Output out{WEXITSTATUS(status), fileText(output)};
        EXPECT_EQ(out.lastLine(), "Upgrade failed. Interrupted.") << out.text;
        // The JSON record is the first line that starts with "{" after a newline. The substr below
        // cuts exactly that line.
        const size_t record = out.text.find("\n{");
        ASSERT_NE(record, std::string::npos) << out.text;
        // Start one past the newline; the length runs to the next newline. A record on the final
        // line, with no newline after it, takes the rest of the text.
        const auto interrupted = jsonLines(out.text.substr(record + 1, out.text.find('\n', record + 1) - record - 1));
        ASSERT_EQ(interrupted.size(), 1u);
        EXPECT_EQ(interrupted[0]["result"], "interrupted");
        EXPECT_EQ(interrupted[0]["reason"], "Interrupted.");
        EXPECT_EQ(interrupted[0]["reason_code"], "interrupted");
        EXPECT_EQ(interrupted[0]["device"]["version_before"], c.signal == SIGINT ? "1.0" : "1.5");
        EXPECT_NE(fileText(diagnosticFile()).find(std::string("Upgrade interrupted by ") + c.name), std::string::npos)
            << fileText(diagnosticFile());
        std::string why;
        // The port must be free to open again after the interrupted run; `why` holds the reason if
        // it is not.
        EXPECT_TRUE(platform::SerialPort::probe(pty, &why)) << c.name << ": " << why;

        // Every request of the stopped run (block writes and reads, all
        // answered) is answered before the next run opens the line.
        EXPECT_TRUE(waitFor([&] { return everyRequestAnswered(traceBefore); }, std::chrono::seconds(20)));
        // A full upgrade right after the interrupted one must succeed on the same line.
        out = upgrade("--restart-wait 2 " + file);
        EXPECT_EQ(out.status, 0) << c.name << ", the run after it:\n" << out.text;
    }
}

TEST_F(CliRun, NamesThatAreNotUtf8NeitherEndTheBatchNorBreakItsRecords)
{
    startSimulator({"--device", "55:18.4:1.0", "--device", "56:18.4:1.0"});
    const std::string latin1 = "caf\xE9"; // "café" in Latin-1
    const std::string file = firmware(latin1 + ".bin", "--format 32bits --version 1.5 --code-size 0x1000");
    // A link whose name holds the Latin-1 byte, pointing at the simulator's pty, used as the port.
    const std::string port = home + "/port-" + latin1;
    ASSERT_EQ(symlink(ptyOfSimulator().c_str(), port.c_str()), 0) << std::strerror(errno);

    // Single quotes keep the shell from splitting or changing the two names.
    Output out = upgrade("--json --restart-wait 2 -p '" + port + "' --addresses 55,56 '" + file + "'", true);
    EXPECT_EQ(out.status, 0) << fileText(home + "/stderr.txt");
    const auto records = jsonLines(out.text);
    ASSERT_EQ(records.size(), 2u) << "a record per device:\n" << out.text;
    // Each undecodable byte is written as U+FFFD, so the JSON stays valid. Both port fields show
    // the link's own name, not the pty it resolves to.
    const std::string replaced = "caf\xEF\xBF\xBD"; // U+FFFD for the byte
    for (const auto& record : records) {
        EXPECT_EQ(record["result"], "finished") << record.dump();
        EXPECT_EQ(record["file"]["path"], home + "/" + replaced + ".bin");
        EXPECT_EQ(record["port"]["given"], home + "/port-" + replaced);
        EXPECT_EQ(record["port"]["device"], home + "/port-" + replaced);
    }
    out = upgrade("--info --json '" + file + "'", true);
    EXPECT_EQ(out.status, 0) << fileText(home + "/stderr.txt");
    ASSERT_EQ(jsonLines(out.text).size(), 1u) << out.text;
    EXPECT_EQ(jsonLines(out.text)[0]["file"], home + "/" + replaced + ".bin");
}

TEST_F(CliRun, FirstSignalAnswersTheOpenDowngradeQuestionAndEndsTheRun)
{
    startSimulator({"--device", "57:18.4:1.7"});
    const std::string file = firmware("fw.bin", "--format legacy --version 1.5 --code-size 0x1000");
    int terminal = -1;
    int operatorSide = -1; // kept open: the question waits for the operator
    // The question needs a terminal on standard input, so the run gets the pty's terminal side.
    ASSERT_EQ(openpty(&operatorSide, &terminal, nullptr, nullptr, nullptr), 0);
    const std::string output = home + "/question.txt";
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Child upgrade{spawnUpgrade({"-a", "57", "--restart-wait", "2", file}, terminal, out, out)};
    // The parent closes its copies; operatorSide stays open so nothing reaches end of file, and
    // the question keeps waiting.
    close(out);
    close(terminal);
    // Waits for the prompt itself, so SIGINT arrives while the program is waiting for an answer.
    ASSERT_TRUE(waitFor([&] { return fileText(output).find("[y/N] ") != std::string::npos; }, std::chrono::seconds(30)))
        << fileText(output);
    kill(upgrade.pid, SIGINT);
    // A single SIGINT must end the run with 130 within 2 s, without a second signal.
    EXPECT_EQ(upgrade.endsWithin(std::chrono::milliseconds(2000)), 130) << "the first SIGINT ends it";
    // The status 0 is a placeholder: only the text's last line is checked.
    const Output result{0, fileText(output)};
    EXPECT_EQ(result.lastLine(), "Upgrade failed. Interrupted.") << result.text;
    std::string why;
    EXPECT_TRUE(platform::SerialPort::probe(ptyOfSimulator(), &why)) << why;
    // Closed last, so the question's input was never at end of file while the run lived.
    close(operatorSide);
}

TEST_F(CliRun, FirstSignalEndsTheRunWhileNobodyReadsTheOutput)
{
    // 0x8000 bytes keep the upload busy long enough for 40 requests before the signal.
    const std::string file = firmware("fw.bin", "--format 32bits --code-size 0x8000 --version 1.5");
    struct Case {
        const char* name;
        bool verbose;         // -v with standard error into the same pipe (2>&1)
        bool readAfterSignal; // else the reader never reads again (| sleep 40)
    };
    for (const Case& c : {Case{"read after the signal", false, true}, Case{"never read", false, false},
                          Case{"-v 2>&1, never read", true, false}}) {
        // A device of its own for each row: none of the stopped run is left on the line.
        stopSimulator();
        startSimulator({"--trace", "--device", "55:18.4:1.0:2.0"});
        int pipeEnds[2];
        // O_CLOEXEC keeps the pipe ends out of the program except as its dup2'd standard
        // descriptors. After the parent closes its write end, only the program holds one, and
        // drain sees end of file when it exits.
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        // Full before the program starts: its reader has stopped reading.
        fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        while (write(pipeEnds[1], filler.data(), filler.size()) > 0) {
        }
        // Blocking again on the shared open file description, so the program's descriptors, dup2'd
        // from it, also block on the full pipe.
        fcntl(pipeEnds[1], F_SETFL, 0);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const std::string errors = home + "/stderr.txt";
        // In the -v case standard error shares the full pipe; otherwise it goes to a file that the
        // failure message shows.
        const int err = c.verbose ? pipeEnds[1] : open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> args{"--restart-wait", "2", file};
        if (c.verbose)
            args.insert(args.begin(), "-v");
        Child upgrade{spawnUpgrade(args, in, pipeEnds[1], err)};
        close(in);
        // The parent keeps only the read end.
        close(pipeEnds[1]);
        if (!c.verbose)
            close(err);
        // The upload must go on while nothing reads the pipe: 40 requests must reach the simulator
        // within 30 s.
        ASSERT_TRUE(waitFor([&] { return requestsSeen() >= 40; }, std::chrono::seconds(30)))
            << c.name << ": the run stands still while its output is not read\n"
            << fileText(errors);
        kill(upgrade.pid, SIGINT);
        // The clock starts at the signal, so reading and waiting must both fit in 2 s.
        const auto signalled = std::chrono::steady_clock::now();
        std::string text;
        if (c.readAfterSignal)
            text = drain(pipeEnds[0], std::chrono::milliseconds(2000));
        EXPECT_EQ(upgrade.endsWithin(std::chrono::milliseconds(2000)), 130) << c.name;
        // Measured from the signal, so a read-after case cannot use up its 2 s for reading and
        // then 2 s more for waiting.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2)) << c.name;
        if (c.readAfterSignal) {
            EXPECT_EQ((Output{0, text}.lastLine()), "Upgrade failed. Interrupted.") << c.name;
        }
        // Closing the read end drops whatever the unread cases left in the pipe.
        close(pipeEnds[0]);
        std::string why;
        EXPECT_TRUE(platform::SerialPort::probe(ptyOfSimulator(), &why)) << c.name << ": " << why;
    }
}

// The entries of a diagnostic file, each without its blank line.
std::vector<std::string> diagnosticEntries(const std::string& content)
{
    // Entries start after the header line and its blank line and are separated by "\r\n\r\n". For
    // example, "A\r\nB\r\n\r\nC\r\n\r\n" after the header gives "A\r\nB" and "C". A missing header
    // gives no entries.
    std::vector<std::string> entries;
    const std::string columns = "Date Hour File Function Line Error description\r\n\r\n";
    const size_t start = content.find(columns);
    if (start == std::string::npos)
        return entries;
    for (size_t pos = start + columns.size(); pos < content.size();) {
        size_t end = content.find("\r\n\r\n", pos);
        if (end == std::string::npos)
            end = content.size();
        entries.push_back(content.substr(pos, end - pos));
        // Skips the 4-byte separator. At the end, pos reaches or passes the size and the loop
        // ends.
        pos = end + 4;
    }
    return entries;
}

// --log-file takes the entries, --no-log-file writes none; a FILE that
// cannot be written is refused before the port is opened.
TEST_F(CliRun, LogFileChoosesWhereEntriesGoOrNone)
{
    startSimulator({"--trace", "--device", "55:18.4:1.0"});
    const std::string station = home + "/station.log";
    // The entries go to the given file, which must hold an "] RSComManager" entry, and the default
    // file must not be created.
    Output out = upgrade("--check --log-file " + station);
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_NE(fileText(station).find("] RSComManager"), std::string::npos) << fileText(station);
    EXPECT_FALSE(fs::exists(diagnosticFile()));

    // With --no-log-file, -v still prints the trace, but no .log file may appear in the data
    // directory.
    out = upgrade("--check -v --no-log-file");
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_NE(out.text.find("com: -> 55 10"), std::string::npos) << "the trace still reaches the terminal";
    for (const auto& entry : fs::directory_iterator(home + "/Veltra_Data"))
        EXPECT_NE(entry.path().extension(), ".log") << entry.path();

    // The request count before the refused runs, so that none of them can have reached the device.
    const int requests = requestsSeen();
    fs::create_directory(home + "/folder.log");
    // One path whose folder does not exist and one that is a directory: neither can be written.
    const std::string unusable[] = {home + "/no-folder/station.log", home + "/folder.log"};
    for (const std::string& file : unusable) {
        out = upgrade("--check --json --log-file " + file, true);
        // Exit 2 and one record with log_file_unusable for each path.
        EXPECT_EQ(out.status, 2) << file;
        EXPECT_NE(fileText(home + "/stderr.txt").find("rs485-upgrade: Cannot write the diagnostic file " + file),
                  std::string::npos)
            << fileText(home + "/stderr.txt");
        const auto records = jsonLines(out.text);
        ASSERT_EQ(records.size(), 1u) << out.text;
        EXPECT_EQ(records[0]["reason_code"], "log_file_unusable");
    }
    // Both options together are refused as bad arguments.
    out = upgrade("--check --json --no-log-file --log-file " + station, true);
    EXPECT_EQ(out.status, 2);
    ASSERT_EQ(jsonLines(out.text).size(), 1u) << out.text;
    EXPECT_EQ(jsonLines(out.text)[0]["reason_code"], "bad_arguments");
    EXPECT_EQ(requestsSeen(), requests) << "a refused run reached the device";
    EXPECT_FALSE(fs::exists(diagnosticFile()));
}

// Two stations on two ports at once, into the one default file: every
// entry names its port and process, and every request traced under a tag
// went to that station's device.
TEST_F(CliRun, TwoStationsInOneFileAreToldApartByEveryEntry)
{
    startSimulator({"--device", "55:18.4:1.0"});
    const std::string otherLog = home + "/devsim-2.log";
    // The second simulator is a plain fork child, not a group leader, so Child's destructor falls
    // back to killing its single pid.
    Child other{fork()};
    ASSERT_GE(other.pid, 0);
    if (other.pid == 0) {
        const int out = open(otherLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        const std::string data = home + "/other-data";
        // No --link is given, so this simulator is reached through the pty path on its log's first
        // line.
        execl(DEVSIM_PROGRAM, DEVSIM_PROGRAM, "--data-dir", data.c_str(), "--restart-ms", "100", "--device",
              "56:18.4:1.0", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits for a complete first line, not just a start of one, before cutting out the pty path.
    ASSERT_TRUE(waitFor([&] { return fileText(otherLog).find('\n') != std::string::npos; }, std::chrono::seconds(10)));
    const std::string firstLine = fileText(otherLog).substr(0, fileText(otherLog).find('\n'));
    ASSERT_EQ(firstLine.rfind("pty: ", 0), 0u) << firstLine;
    const std::string otherPort = firstLine.substr(5);
    const std::string file = firmware("fw.bin", "--format 32bits --version 1.5 --code-size 0x1000");

    // Both upgrades run at once: the first on COM1, the second on the other pty, and both write
    // the one default diagnostic file.
    Child first{startUpgrade({"--restart-wait", "1", "-a", "55", file}, home + "/first.txt")};
    Child second{startUpgrade({"--restart-wait", "1", "-p", otherPort, "-a", "56", file}, home + "/second.txt")};
    // The writer tag each entry must carry: the port as given and the process id.
    const std::string tags[] = {"COM1 pid " + std::to_string(first.pid),
                                otherPort + " pid " + std::to_string(second.pid)};
    EXPECT_EQ(first.endsWithin(std::chrono::seconds(100)), 0) << fileText(home + "/first.txt");
    EXPECT_EQ(second.endsWithin(std::chrono::seconds(100)), 0) << fileText(home + "/second.txt");

    const auto entries = diagnosticEntries(fileText(diagnosticFile()));
    int requests[2] = {0, 0};
    int switches = 0, last = -1;
    for (const std::string& entry : entries) {
        // The tag must open at offset 12 of the entry and close with "] ". An entry without it
        // fails the test.
        const size_t open = entry.find(" [");
        const size_t close = entry.find("] ");
        ASSERT_TRUE(open == 12 && close != std::string::npos) << "an entry without its writer:\n" << entry;
        const std::string tag = entry.substr(open + 2, close - open - 2);
        const int station = tag == tags[0] ? 0 : tag == tags[1] ? 1 : -1;
        ASSERT_NE(station, -1) << "a writer that is neither station: " << tag;
        // Counts changes of writer between neighbouring entries. For example, stations 0, 0, 1, 1,
        // 0 give 2 switches, which shows interleaved writing.
        switches += last != -1 && station != last;
        last = station;
        const std::string traced = "\r\ncom: -> ";
        const size_t request = entry.find(traced);
        if (request == std::string::npos)
            continue;
        ++requests[station];
        // A traced request in an entry must go to that station's own device: 55 for the first, 56
        // for the second.
        EXPECT_EQ(entry.substr(request + traced.size(), 6), station == 0 ? "55 10 " : "56 10 ") << entry;
    }
    EXPECT_GT(requests[0], 64) << "the upload and verification of 0x1000 bytes";
    EXPECT_GT(requests[1], 64);
    EXPECT_GE(switches, 2) << "the stations wrote the file at the same time";
}

TEST_F(CliRun, BadInputExitsTwoWithItsMessage)
{
    // The refusal alone: no diagnostic entry of the conversion behind it.
    for (const char* args : {"-a 00", "-a 5G", "--addresses 55,5", "-V 2G:1", "--via=0:1"}) {
        const Output refused = upgrade(std::string(args) + " fw.bin");
        EXPECT_EQ(refused.status, 2) << args;
        EXPECT_EQ(refused.text.substr(0, refused.text.find('\n')), "rs485-upgrade: Invalid Main address") << args;
        EXPECT_EQ(std::count(refused.text.begin(), refused.text.end(), '\n'), 2) << args << ":\n" << refused.text;
    }
    Output out;

    // A refused file: the reader's own reason follows.
    out = upgrade(home + "/missing.bin");
    EXPECT_EQ(out.status, 2);
    EXPECT_NE(out.text.find("missing.bin: Bin file not valid. The *.bin file does not exist.\n"), std::string::npos)
        << out.text;
    {
        // The block closes the stream, so the 256 bytes are on disk before the runs read them.
        std::ofstream garbage(home + "/garbage.bin", std::ios::binary);
        garbage << std::string(256, '\x5A');
    }
    // The message is the whole output in every mode: --info --json adds no record for this file.
    for (const char* mode : {"", "--info ", "--info --json "}) {
        out = upgrade(mode + home + "/garbage.bin");
        EXPECT_EQ(out.status, 2) << mode;
        EXPECT_EQ(out.text, "rs485-upgrade: " + home +
                                "/garbage.bin: Bin file not valid. Valid signature not found in the bin file.\n")
            << mode;
    }

    // Files the image builders refuse: an upgrade refuses them as --info
    // does, before the port is opened; the device on COM1 hears nothing.
    startSimulator({"--trace", "--device", "55:18.4:1.0"});
    // Files the maker writes so that the image builders refuse them, each with the reason
    // expected.
    for (const auto& [made, reason] :
         {std::pair{"--processor 2", "Processor LPC1788 not managed yet."},
          std::pair{"--fault no-end-marker", "Big code end address not found in bin file."}}) {
        const std::string refused = firmware("refused.bi2", std::string("--format sections ") + made);
        for (const char* mode : {"", "--info "}) {
            out = upgrade(mode + refused);
            EXPECT_EQ(out.status, 2) << mode << made;
            EXPECT_NE(out.text.find("rs485-upgrade: " + refused + ": Bin file not valid. " + reason + "\n"),
                      std::string::npos)
                << out.text;
        }
    }
    // The traced log has no request at all, so no refused run opened the port.
    EXPECT_EQ(fileText(home + "/devsim.log").find("-> "), std::string::npos) << "a request reached the device";

    const std::string file = firmware("fw.bin", "--format legacy --version 1.5");
    // COM9 has no link, so the run is refused with a message naming it.
    out = upgrade("-p COM9 " + file);
    EXPECT_EQ(out.status, 2);
    EXPECT_NE(out.text.find("No serial device is COM9"), std::string::npos) << out.text;

    out = upgrade("-p /dev/rs485-no-such-port " + file);
    EXPECT_EQ(out.status, 2);
    EXPECT_NE(out.text.find("rs485-upgrade: /dev/rs485-no-such-port: no such device"), std::string::npos) << out.text;

    out = upgrade("--help");
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(out.text.find("--restart-wait S"), std::string::npos);

    // With --json each refusal writes its one record as well, with what is
    // known by then.
    struct Refusal {
        // Each refusal and the record it must write under --json.
        std::string args;
        const char* reasonCode;
        std::string reason;
        bool fileRead; // the reader took the file: its hash is known
    };
    // Overwrites refused.bi2 with the processor the builders refuse.
    const std::string notBuildable = firmware("refused.bi2", "--format sections --processor 2");
    const Refusal refusals[] = {
        {"-a 00 " + file, "bad_arguments", "Invalid Main address", false},
        {"--tag sn=1 --tag sn=2 " + file, "bad_arguments", "Tag sn is given twice", false},
        {home + "/garbage.bin", "file_refused", "Bin file not valid. Valid signature not found in the bin file.",
         false},
        {notBuildable, "file_refused", "Bin file not valid. Processor LPC1788 not managed yet.", true},
        {"-p COM9 " + file, "port_unusable",
         "No serial device is COM9 (is the adapter plugged in? see rs485-upgrade --list-ports)", true},
    };
    for (const Refusal& r : refusals) {
        out = upgrade("--json --tag line=7 " + r.args, true);
        EXPECT_EQ(out.status, 2) << r.args;
        const auto records = jsonLines(out.text);
        ASSERT_EQ(records.size(), 1u) << r.args << ":\n" << out.text;
        const auto& record = records[0];
        EXPECT_EQ(record["result"], "refused") << r.args;
        EXPECT_EQ(record["reason_code"], r.reasonCode) << r.args;
        EXPECT_EQ(record["reason"], r.reason) << r.args;
        EXPECT_EQ(record["tool"], "rs485-upgrade 2.6.0") << r.args;
        EXPECT_NE(isoSeconds(record["started"]), -1) << r.args;
        // A run refused for its arguments has tags null, even though --tag line=7 was given.
        if (std::string(r.reasonCode) == "bad_arguments") {
            EXPECT_EQ(record["tags"], nullptr) << "no option can be trusted";
            continue;
        }
        EXPECT_EQ(record["tags"], nlohmann::ordered_json::parse(R"({"line":"7"})")) << r.args;
        // The file is the last word of args. For example, "-p COM9 …/fw.bin" gives the fw.bin
        // path; for the garbage path alone, rfind gives npos, and npos + 1 wraps to 0, so the
        // whole string is taken.
        const std::string path = r.args.substr(r.args.rfind(' ') + 1);
        EXPECT_EQ(record["file"]["path"], path) << r.args;
        // The hash is recorded only when the reader accepted the file, as for the unbuildable file
        // and the unknown port. Otherwise it is null.
        EXPECT_EQ(record["file"]["sha256"],
                  r.fileRead ? nlohmann::ordered_json(commandOutput("sha256sum " + path).substr(0, 64))
                             : nlohmann::ordered_json(nullptr))
            << r.args;
    }
}

// The lines of a scan's text output that name a device: "HH\t...".
std::vector<std::string> deviceLines(const std::string& text)
{
    // A device line has a tab as its third character and a hex digit first, as in "20\t18.4\t1.0 /
    // 2.0". The second character is not checked.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 3 && line[2] == '\t' && std::isxdigit(static_cast<unsigned char>(line[0])))
            lines.push_back(line);
    return lines;
}

TEST_F(CliRun, ScanListsExactlyTheDevicesThatAnswerWithinItsTime)
{
    // 21 answers later than a scan waits, each time: its answer comes during
    // the read of 22, which must neither take it for its own nor miss 22.
    startSimulator({"--device", "20:18.4:1.0:2.0", "--device", "21:5.1:3.2", "--device", "22:18.4:1.7:1.1", "--device",
                    "33:7.9:4.1", "--router", "20:2=33", "--fault", "21:late=90*0"});
    // The whole scan of every address must take under 30 s.
    const auto started = std::chrono::steady_clock::now();
    Output out = upgrade("--scan");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_LT(seconds, 30.0) << "254 addresses at 115200";
    std::vector<std::string> found = deviceLines(out.text);
    // 21's line is dropped if present, since its late answers may or may not be caught.
    found.erase(std::remove(found.begin(), found.end(), "21\t5.1\t3.2 / NA"), found.end()); // late: may be missed
    // A simulator held back by a loaded machine past the 63 ms of a read
    // misses its address too: 22 is then looked for again right behind 21,
    // up to twice. A scan that takes 21's late answer for 22's, or loses 22
    // behind it, misses it every time.
    const std::string device22 = "22\t18.4\t1.7 / 1.1";
    // Up to two rescans of 21-22 while 22 is still missing; a line found by a rescan is added to
    // the result.
    for (int again = 0; again < 2 && std::find(found.begin(), found.end(), device22) == found.end(); ++again) {
        std::cout << "[ STALLED  ] 22 not found by a scan (" << out.lastLine() << "): 21-22 again\n";
        const Output retry = upgrade("--scan 21-22");
        if (std::vector<std::string> lines = deviceLines(retry.text);
            std::find(lines.begin(), lines.end(), device22) != lines.end())
            found.push_back(device22);
    }
    // Exactly 20 and 22 must remain: 33 behind the router is not on the line, and 21 has been
    // removed.
    EXPECT_EQ(found, (std::vector<std::string>{"20\t18.4\t1.0 / 2.0", device22})) << out.text;

    // Behind the router only what is behind it; the records of a run's form.
    out = upgrade("--scan 21-3F --via 20:2 --json --tag line=7", true);
    EXPECT_EQ(out.status, 0) << fileText(home + "/stderr.txt");
    const auto records = jsonLines(out.text);
    ASSERT_EQ(records.size(), 1u) << out.text;
    EXPECT_EQ(records[0]["route"], nlohmann::ordered_json::parse(R"([{"address":"20","interface":2}])"));
    EXPECT_EQ(records[0]["address"], "33");
    EXPECT_EQ(records[0]["device"],
              nlohmann::ordered_json::parse(R"({"type":"7.9","version":"4.1","hardware":null,"little_code":false})"));
    EXPECT_EQ(records[0]["tags"], nlohmann::ordered_json::parse(R"({"line":"7"})"));
    EXPECT_NE(isoSeconds(records[0]["started"]), -1);

    // A device behind a router is not on the line.
    out = upgrade("--scan 30-3F");
    EXPECT_EQ(out.status, 1) << out.text;
    EXPECT_TRUE(deviceLines(out.text).empty()) << out.text;

    // A signal stops the scan at once and leaves the port free.
    const std::string output = home + "/scan-interrupted.txt";
    // -v puts the trace into the output file; a request to 23 shows the scan has moved past the
    // devices.
    const pid_t pid = startUpgrade({"--scan", "-v"}, output);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        waitFor([&] { return fileText(output).find("com: -> 23 10") != std::string::npos; }, std::chrono::seconds(30)))
        << fileText(output);
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5)))
        << "SIGINT did not end the scan";
    // SIGINT must end the scan with 130 and a message saying where it stopped.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << fileText(output);
    EXPECT_NE(fileText(output).find("Scan interrupted before "), std::string::npos) << fileText(output);
    std::string why;
    EXPECT_TRUE(platform::SerialPort::probe(ptyOfSimulator(), &why)) << why;
}

TEST_F(CliRun, CheckOfSeveralDevicesInTurnAgainstTheFile)
{
    // Two devices below the file's 1.5, checked in turn against it.
    startSimulator({"--device", "55:18.4:1.0", "--device", "56:18.4:1.2"});
    const std::string file = firmware("fw.bin", "--format 32bits --version 1.5");
    Output out = upgrade("--check --addresses 55,56 --json " + file, true);
    EXPECT_EQ(out.status, 0) << fileText(home + "/stderr.txt");
    const auto records = jsonLines(out.text);
    ASSERT_EQ(records.size(), 2u) << out.text;
    EXPECT_EQ(records[0]["address"], "55");
    EXPECT_EQ(records[1]["address"], "56");
    EXPECT_EQ(records[1]["device"]["version_before"], "1.2");
    EXPECT_EQ(records[0]["result"], "check_done");
    EXPECT_EQ(records[1]["file"]["version"], "1.5");
    // Under --json the summary goes to standard error with one line per device in order.
    const std::string summary = fileText(home + "/stderr.txt");
    EXPECT_NE(summary.find("Summary:\n55\tCheck version and type read successfully.\n56\t"), std::string::npos)
        << summary;
}

} // namespace
