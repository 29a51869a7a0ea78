// rs485-upgrade: the command-line twin of the window, for scripts, production
// lines and machines without a display.
#include "cli/CliOptions.h"
#include "cli/Console.h"
#include "cli/Interrupts.h"
#include "cli/Report.h"
#include "cli/Scan.h"
#include "cli/Session.h"
#include "cli/Texts.h"
#include "cmdline/CommandLine.h"
#include "diagnostics/Globalfunctions.h"
#include "engine/BinFile.h"
#include "engine/Fwupgraderrs485.h"
#include "platform/DataDirectory.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/PortMap.h"
#include "platform/SerialPort.h"
#include "platform/StandardDescriptors.h"
#include "platform/StopRequests.h"
#include "startup/StartupRules.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_RUN_FAILED = 1;
constexpr int EXIT_BAD_INPUT = 2;

// Every COM number that maps to a device, in-use ones marked, as tab-separated
// columns: number, device, stable name ("-" when none), state.
int listPorts()
{
    const platform::PortMap ports;
    const std::vector<platform::PortEntry> entries = ports.list(platform::PortMap::LAST_PORT, false);
    if (entries.empty()) {
        std::printf("No serial port found (none %s and none linked in %s/ports).\n",
                    platform::PortMap::automaticSource().c_str(), ports.dataDirectory().c_str());
        return 0;
    }
    for (const platform::PortEntry& entry : entries) {
        std::string reason;
        platform::SerialPort::Status status = platform::SerialPort::Status::Ok;
        platform::SerialPort::probe(entry.device, &reason, &status);
        std::string state = "free";
        if (status == platform::SerialPort::Status::InUse)
            state = "in use";
        else if (status != platform::SerialPort::Status::Ok)
            state = "unusable: " + reason;
        std::printf("COM%d\t%s\t%s\t%s\n", entry.number, entry.device.c_str(),
                    entry.stableName.empty() ? "-" : entry.stableName.c_str(), state.c_str());
    }
    return 0;
}

// The downgrade question, answered by the options or on the terminal.
bool answerDowngrade(const cli::Options& options, cli::Console& console, const cli::Interrupts& interrupts,
                     const std::string& question)
{
    if (options.downgrade != cli::Downgrade::Ask)
        return options.downgrade == cli::Downgrade::Accept;
    if (!platform::isTerminal(0)) {
        if (!options.quiet)
            console.human(question + " No terminal to answer: the downgrade is refused (use --yes to accept it).\n",
                          true);
        return false;
    }
    console.human(question + " [y/N] ", true);
    const std::string answer = platform::readTerminalLine(interrupts.requests());
    if (interrupts.signal() != 0)
        console.human("\n", true); // the final line starts a line of its own
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// The port must exist and be free before a run: the port's own message and
// exit 2 rather than a failed run.
bool portUsable(const cli::Options& options, int& comNumber, std::string& device, std::string& why)
{
    comNumber = cli::comNumberOf(options.port);
    device = options.port;
    std::string name;
    if (comNumber != 0) {
        device = platform::PortMap().resolve(comNumber);
        if (device.empty()) {
            why = "No serial device is COM" + std::to_string(comNumber) +
                  " (is the adapter plugged in? see rs485-upgrade --list-ports)";
            return false;
        }
        name = options.port + ": ";
    } else {
        comNumber = 1; // the path is pinned as COM 1 for this run
    }
    // Set up as the run will set it: a rate the driver cannot make (it would
    // quietly use another) is refused here, with the rate it offered.
    platform::SerialPort port;
    if (!port.open(device, /*lowLatency=*/false) ||
        !port.configure(static_cast<uint32_t>(options.baudRate), static_cast<uint32_t>(STOP_BITS))) {
        why = name + port.errorText();
        return false;
    }
    if (!port.close()) {
        why = name + port.errorText();
        return false;
    }
    return true;
}

// The devices of one invocation, kept outside the run so that the last
// resort can still write the record of the device at hand and the summary
// of those done.
struct Batch {
    std::optional<KWOSBinFileDescription> file; // none: no FILE, or not read
    std::string sha256;                         // of the bytes the reader read; empty: none
    std::string device;                         // the port's device, once resolved
    int current = -1;                           // the device at hand, -1: none
    int failures = 0;
    std::vector<std::string> summary; // "HH\t" + final line, per device done

    cli::FileFacts fileFacts() const { return {file ? &*file : nullptr, sha256}; }
};

// The one record of a run refused before any device was addressed (exit 2).
void refusalRecord(cli::Console& console, const cli::Options& options, const Batch& batch, const std::string& reason,
                   const char* reasonCode)
{
    // --info writes the file's description, never a run's record.
    if (!options.json || options.mode == cli::Mode::Info)
        return;
    const cli::FileFacts facts = batch.fileFacts();
    cli::RunRecord record;
    record.portDevice = batch.device;
    record.target = options.severalTargets || options.mode == cli::Mode::Scan ? -1 : options.targets.front();
    record.file = options.file.empty() ? nullptr : &facts;
    record.result = "refused";
    record.reason = reason;
    record.reasonCode = reasonCode;
    record.started = std::chrono::system_clock::now();
    console.result(cli::jsonLine(cli::runRecord(options, record)));
}

// The end of one device's run: its JSON line, its final line, its summary
// line.
void endOfDevice(cli::Console& console, const cli::Options& options, Batch& batch, const cli::RunResult& result)
{
    const int target = batch.current;
    batch.current = -1;
    if (options.json) {
        const cli::FileFacts facts = batch.fileFacts();
        cli::RunRecord record;
        record.portDevice = batch.device;
        record.target = target;
        record.file = batch.file ? &facts : nullptr;
        record.device = result.device;
        record.result = result.interruptedBy != 0             ? "interrupted"
                        : result.finalEvent == EVENT_FINISHED ? "finished"
                        : result.finalEvent == EVENT_FAILED   ? "failed"
                                                              : "check_done";
        record.reason = result.reason;
        if (result.interruptedBy != 0)
            record.reasonCode = cli::REASON_INTERRUPTED;
        else if (result.finalEvent == EVENT_FAILED)
            record.reasonCode = cli::reasonCodeOf(result.failure);
        record.seconds = result.seconds;
        record.started = result.started;
        console.result(cli::jsonLine(cli::runRecord(options, record)));
    }
    if (!result.alreadyShown)
        console.human(result.finalLine + "\n", true);
    if (result.finalEvent == EVENT_FAILED && result.interruptedBy == 0)
        ++batch.failures;
    char address[8];
    std::snprintf(address, sizeof address, "%02X", target);
    batch.summary.push_back(std::string(address) + "\t" + result.finalLine);
}

void printSummary(cli::Console& console, const cli::Options& options, const Batch& batch)
{
    if (!options.severalTargets)
        return;
    std::string text = "Summary:\n";
    for (const std::string& line : batch.summary)
        text += line + "\n";
    console.human(text, true);
}

// Runs every target in turn with one engine, as the window keeps one.
int runTargets(platform::MainLoop& loop, const cli::Options& options, const KWOSBinFile& file,
               const KWOSBinFileDescription& description, int comNumber, const cli::Interrupts& interrupts,
               cli::Console& console, Batch& batch)
{
    loop.setAskHandler([&](const std::string& text) { return answerDowngrade(options, console, interrupts, text); });
    cli::Session session(loop, options, console);
    if (!session.ok()) {
        console.error("rs485-upgrade: the upgrade engine could not be created\n");
        return EXIT_BAD_INPUT;
    }
    session.engine().setFileDescription(description);
    session.setInterrupt(&interrupts.signal());
    for (int target : options.targets) {
        if (options.severalTargets && !options.quiet) {
            char heading[32];
            std::snprintf(heading, sizeof heading, "--- Device %02X\n", target);
            console.human(heading, true);
        }
        batch.current = target;
        const cli::RunResult result = session.run(comNumber, target, file);
        endOfDevice(console, options, batch, result);
        if (result.interruptedBy != 0) {
            printSummary(console, options, batch);
            return cli::Interrupts::exitCode(result.interruptedBy);
        }
    }
    printSummary(console, options, batch);
    return batch.failures ? EXIT_RUN_FAILED : 0;
}

// What escaped the run: reported, the device at hand failed with a record of
// its own, the summary of what was done; exit 1. The port is closed by then:
// the session that held it is gone.
int lastResort(cli::Console& console, const cli::Options& options, Batch& batch, const std::string& what)
{
    const std::string reason = "Internal error: " + what;
    reportError(reason + "\tmain");
    console.error("rs485-upgrade: " + reason + "\n");
    if (batch.current != -1) {
        cli::RunResult result;
        result.finalEvent = EVENT_FAILED;
        result.finalLine = std::string(cli::FAILED_LINE) + " " + reason;
        result.reason = reason;
        result.started = std::chrono::system_clock::now();
        endOfDevice(console, options, batch, result);
    }
    printSummary(console, options, batch);
    return EXIT_RUN_FAILED;
}

// The diagnostics of the window: its data directory and diagnostic file,
// or the file of --log-file, or none. Errors reach the terminal only with
// --verbose, since every error an operator must see also comes as an engine
// message; with --verbose the communication trace goes there as well.
//
// The file is rotated at a size rather than started afresh per run as the
// window does: on a production line the trace of the device that failed
// must still be there after the next devices ran, and the window and other
// stations' processes may be writing the same file. Each entry names its
// port and process, since several stations may share the file.
void configureDiagnostics(const cli::Options& options)
{
    const int console = options.verbose ? LOG_TO_CONSOLE : 0;
    const int file = options.noLogFile ? 0 : LOG_TO_FILE;
    startup::configureDiagnostics({file | console, file | console}, platform::dataDirectory());
    configureLogFile(options.logFile, LOG_FILE_ROTATION_BYTES);
    const std::string port = options.mode == cli::Mode::Info ? "-" : options.port;
    configureEntryTag(port + " pid " + std::to_string(platform::processId()));
}

// Why a file is refused, in the words of the reader or builder that refused it.
std::string refusedFileText(const KWOSFileVerdict& verdict)
{
    std::string why = cli::FILE_REJECTED;
    if (const std::string reason = cli::oneLine(verdict.refusal); !reason.empty() && reason != why)
        why += " " + reason;
    return why;
}

int run(const cli::Options& options, cli::Interrupts& interrupts, cli::Console& console, Batch& batch)
{
    if (!options.logFile.empty()) {
        if (const std::string problem = platform::appendProblem(options.logFile); !problem.empty()) {
            const std::string why = "Cannot write the diagnostic file " + options.logFile + ": " + problem;
            console.error("rs485-upgrade: " + why + "\n");
            refusalRecord(console, options, batch, why, cli::REASON_LOG_FILE_UNUSABLE);
            return EXIT_BAD_INPUT;
        }
    }
    platform::MainLoop loop;
    platform::UiBridge::install(&loop);
    configureDiagnostics(options);
    // A box of the diagnostics, asked for on any thread, goes to the console
    // queue on this one: no serial thread ever writes a descriptor itself.
    loop.setMessageHandler([&console](const std::string& text, const std::string& caption) {
        console.error(caption + ": " + text + "\n");
    });

    KWOSBinFile file;
    KWOSBinFileDescription description;
    if (!options.file.empty()) {
        KWOSBinFileLabels labels;
        if (const KWOSFileVerdict read = openBinFile(options.file, file, description, labels); !read) {
            console.error("rs485-upgrade: " + options.file + ": " + refusedFileText(read) + "\n");
            refusalRecord(console, options, batch, refusedFileText(read), cli::REASON_FILE_REFUSED);
            return EXIT_BAD_INPUT;
        }
        // From the bytes the reader holds: what was judged is what is named.
        batch.sha256 = cli::sha256Hex(file.bytes);
        batch.file = description;
        if (!options.quiet && options.mode != cli::Mode::Info)
            console.human("File : " + labels.fileName + ", " + labels.fileLength + ", version " + labels.version +
                          (labels.version2.empty() ? "" : " ") + labels.version2 + "\n");
    }
    // An upgrade's file is judged by the image builders too, before any port
    // is opened: a file they refuse never reaches a device. A check uploads
    // nothing, a scan reads no file.
    if (options.mode != cli::Mode::Check && options.mode != cli::Mode::Scan) {
        nlohmann::ordered_json info;
        if (const KWOSFileVerdict built = cli::fileInfo(options.file, file, description, info); !built) {
            console.error("rs485-upgrade: " + options.file + ": " + refusedFileText(built) + "\n");
            refusalRecord(console, options, batch, refusedFileText(built), cli::REASON_FILE_REFUSED);
            return EXIT_BAD_INPUT;
        }
        if (options.mode == cli::Mode::Info) {
            console.result(options.json ? cli::jsonLine(info) : cli::infoText(info));
            return 0;
        }
    }
    int comNumber = 0;
    std::string why;
    if (!portUsable(options, comNumber, batch.device, why)) {
        console.error("rs485-upgrade: " + why + "\n");
        refusalRecord(console, options, batch, why, cli::REASON_PORT_UNUSABLE);
        return EXIT_BAD_INPUT;
    }
    if (options.mode == cli::Mode::Scan)
        return cli::runScan(options, comNumber, batch.device, interrupts, console, [&](const std::string& why) {
            refusalRecord(console, options, batch, why, cli::REASON_PORT_UNUSABLE);
        });
    // The loop sleeps until woken: the first signal wakes it.
    const cli::Interrupts::Waker waker(interrupts, [&loop] { loop.wake(); });
    return runTargets(loop, options, file, description, comNumber, interrupts, console, batch);
}

// Everything after the arguments, with the output of a run.
int runMain(const cli::Options& options)
{
    // Before any other thread exists, so that only its own thread takes them.
    cli::Interrupts interrupts;
    if (!interrupts.ok()) {
        std::fprintf(stderr, "rs485-upgrade: signals cannot be watched: %s\n", std::strerror(errno));
        return EXIT_BAD_INPUT;
    }
    // Flushed with a bound when it ends, after everything that prints.
    cli::Console console(options.json);
    Batch batch;
    return cmdline::runGuarded([&] { return run(options, interrupts, console, batch); },
                               [&](const std::string& what) { lastResort(console, options, batch, what); },
                               EXIT_RUN_FAILED);
}

int upgradeMain(int argc, char** argv)
{
    if (!platform::secureStandardDescriptors())
        return 1;
    std::vector<std::string> args = platform::programArguments(argc, argv);
    if (!args.empty())
        args.erase(args.begin());
    const cli::ParseResult parsed = cli::parseArguments(args);
    if (!parsed.ok) {
        std::fprintf(stderr, "rs485-upgrade: %s\nTry 'rs485-upgrade --help'.\n", parsed.error.c_str());
        // No Console yet: this one line is all there is to write.
        if (cli::asksForJson(args))
            std::fputs(
                cli::jsonLine(cli::refusedArgumentsRecord(parsed.error, std::chrono::system_clock::now())).c_str(),
                stdout);
        return EXIT_BAD_INPUT;
    }
    const cli::Options& options = parsed.options;
    switch (options.mode) {
    case cli::Mode::Help: std::fputs(cli::usageText().c_str(), stdout); return 0;
    case cli::Mode::Version: std::printf("%s\n", cli::VERSION_TEXT); return 0;
    case cli::Mode::ListPorts: return listPorts();
    default: return runMain(options);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return cmdline::runGuarded([&] { return upgradeMain(argc, argv); },
                               cmdline::reportToStandardError("rs485-upgrade"));
}
