// Throughput of a whole upload and verification through the real engine and
// serial stack, against the simulated bus paced at the line's baud rate with
// no device turnaround. Prints figures; asserts nothing.
//
//   rs485-bench-upload            64 KiB and 256 KiB at 115200, 921600 and 2000000 baud
//   rs485-bench-upload --quick    64 KiB only
//   rs485-bench-upload --quick --baud 115200 --diag off    one configuration
//
// The bus and the line pacer run in a child process, so the CPU time measured
// here is the tool's alone.
#include "LinePacer.h"

#include "cmdline/CommandLine.h"
#include "diagnostics/Globalfunctions.h"
#include "engine/Fwupgraderrs485.h"
#include "fwfile/FirmwareLayout.h"
#include "platform/MainLoop.h"
#include "sim/SimulatedBus.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* NAME = "rs485-bench-upload";
constexpr int PORT = 1;
// Address of the single simulated device and the only entry of the upgrade's route.
constexpr uint8_t TARGET = 0x55;
constexpr double TIME_SCALE = 0.01; // the restart waits, which are not measured
// Used for the bound, wire bytes times 10 over the baud rate; e.g. 100000 bytes at 115200 baud
// give 8.68 s.
constexpr int BITS_PER_BYTE = 10;
// Both texts must equal the engine's messages character for character. The marks taken on them
// bound what is timed, so the connection and restart waits outside them are not measured.
constexpr const char* UPLOAD_STARTS = "Uploading bin file...";
constexpr const char* VERIFICATION_ENDS = "Upload verification successfull.";

// CPU time of this process only. The bus and the pacer run in the child, so their work stays out
// of the figures.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Firmware {
    KWOSBinFile file;
    KWOSBinFileDescription description;
    size_t imageSize = 0;
};

// A legacy file whose upload image is exactly `imageSize` bytes.
bool makeFirmware(size_t imageSize, Firmware& fw)
{
    // The image built from a file can differ in size from the code size asked for. Up to 256 code
    // sizes are therefore tried downward until the image is exactly imageSize; for 65536 that is
    // 65536, 65535, down to 65281.
    for (size_t codeSize = imageSize; codeSize > imageSize - 256; --codeSize) {
        mkfw::Options o;
        o.format = mkfw::Format::Legacy;
        o.version = {1, 5};
        o.minVersion = {1, 0};
        o.codeSize = uint32_t(codeSize);
        const mkfw::Result made = mkfw::layOut(o);
        KWOSBinFileLabels labels;
        // A layout or load that fails only skips this code size.
        if (!made.error.empty() || !loadBinFileBytes(made.bytes, "bench.bin", fw.file, fw.description, labels))
            continue;
        KWOImage image;
        if (buildSingleImage(fw.file, fw.description, image) && image.size() == imageSize) {
            fw.imageSize = image.size();
            return true;
        }
    }
    return false;
}

// The moments of a run that bound the upload and the verification.
class TimingOwner final : public KWOIUpgraderOwner {
public:
    // counters is the shared mapping that the child's pacer writes.
    explicit TimingOwner(LineCounters& counters) : m_counters(counters) {}

    // The lock pairs this with ended(), which the test in runUntil reads.
    void fwUpgraderEvent(int code, int, const std::string& text, bool) override
    {
        std::lock_guard guard(m_lock);
        if (code == EVENT_MESSAGE && (text == UPLOAD_STARTS || text == VERIFICATION_ENDS)) {
            Mark& mark = text == UPLOAD_STARTS ? start : end;
            mark.wall = Clock::now();
            mark.cpu = cpuSeconds();
            // Wire bytes so far in both directions. These counts are not reset at the marks, so
            // end minus start gives the bytes of the upload and the verification.
            mark.bytes = m_counters.requestBytes + m_counters.answerBytes;
            mark.seen = true;
            // Turnaround counts restart at the start mark, so only the measured span counts.
            // Clearing lastAnswerNs also makes the pacer skip the gap before the first request
            // that follows.
            if (text == UPLOAD_STARTS) {
                m_counters.turnarounds = 0;
                m_counters.turnaroundNs = 0;
                for (auto& bucket : m_counters.turnaroundBuckets)
                    bucket = 0;
                m_counters.lastAnswerNs = 0;
            } else {
                // Copied at the end mark, so turnarounds after the verification are left out.
                turnarounds = m_counters.turnarounds;
                turnaroundNs = m_counters.turnaroundNs;
                for (int i = 0; i < LineCounters::BUCKETS; ++i)
                    buckets[size_t(i)] = m_counters.turnaroundBuckets[i];
            }
        }
        // Any of these codes ends the wait in upgrade; a later one of them overwrites the earlier.
        if (code == EVENT_FINISHED || code == EVENT_FAILED || code == EVENT_CHECK_DONE)
            finalCode = code;
    }
    bool isCheckDeviceOnly() const override { return false; }
    bool ended()
    {
        std::lock_guard guard(m_lock);
        return finalCode >= 0;
    }

    // seen stays false when the message never arrived, and upgrade then treats the run as failed.
    struct Mark {
        Clock::time_point wall;
        double cpu = 0;
        uint64_t bytes = 0;
        bool seen = false;
    };
    Mark start, end;
    int finalCode = -1;
    uint64_t turnarounds = 0;
    uint64_t turnaroundNs = 0;
    std::array<uint64_t, LineCounters::BUCKETS> buckets{};

private:
    LineCounters& m_counters;
    std::mutex m_lock;
};

// A default Figures, with wall 0, is what a failed run returns, and the caller prints it as "run
// failed".
struct Figures {
    double wall = 0;  // seconds
    double bound = 0; // seconds
    double cpu = 0;   // seconds
    uint64_t bytes = 0;
    bool ok = false;
    uint64_t turnarounds = 0;
    double turnaroundMean = 0; // ms
    std::array<uint64_t, LineCounters::BUCKETS> buckets{};
};

// The upper edge (ms) of the bucket below which `share` of the turnarounds lie.
double turnaroundPercentile(const Figures& f, double share)
{
    // Walks the cumulative count; e.g. buckets 3, 5, 2 of 10 turnarounds with share 0.5: 3 is
    // under 5, 8 is not, so the result is the second bucket's edge, 1.0 ms. With no turnarounds
    // the first bucket already meets the target and 0.5 ms is returned.
    uint64_t seen = 0;
    for (int i = 0; i < LineCounters::BUCKETS; ++i) {
        seen += f.buckets[size_t(i)];
        if (double(seen) >= share * double(f.turnarounds))
            return double(i + 1) * double(LineCounters::BUCKET_NS) / 1e6;
    }
    return double(LineCounters::BUCKETS) * double(LineCounters::BUCKET_NS) / 1e6;
}

// The child: the simulated bus and the pacer, until the parent closes `control`.
[[noreturn]] void serveLine(unsigned baud, LineCounters& counters, int pathOut, int control)
{
    // Runs in the forked child. Pacing uses the same baud as the pacer, with no device turnaround
    // and the same time scale as the parent's main loop.
    sim::BusOptions options;
    options.pace = true;
    options.paceBaud = baud;
    options.turnaround = 0us;
    options.restartTime = 2000ms;
    options.timeScale = TIME_SCALE;
    sim::SimulatedBus bus(options);
    sim::DeviceConfig device;
    device.address = TARGET;
    device.type = {18, 4};
    device.bigVersion = {1, 3};
    device.littleVersion = {1, 1};
    bus.addDevice(device);
    std::string path;
    std::unique_ptr<LinePacer> pacer;
    // On either failure the path stays empty, and the newline alone tells the parent that nothing
    // started.
    if (!bus.start()) {
        std::fprintf(stderr, "%s: simulator: %s\n", NAME, bus.lastError().c_str());
    } else {
        pacer = std::make_unique<LinePacer>(baud, counters);
        if (pacer->start(bus.slavePath()))
            path = pacer->toolPath();
        else
            std::fprintf(stderr, "%s: pacer: %s\n", NAME, pacer->lastError().c_str());
    }
    path += "\n";
    (void)!::write(pathOut, path.data(), path.size());
    ::close(pathOut);
    char byte;
    // Blocks until the parent closes its end of the control pipe or exits, either of which gives
    // end of file here.
    while (::read(control, &byte, 1) > 0) {
    }
    // The pacer is destroyed before the bus stops, because it holds the bus's terminal open.
    pacer.reset();
    bus.stop();
    // _exit neither flushes stdio nor runs the exit handlers inherited through fork, so buffered
    // output is flushed first.
    std::fflush(nullptr);
    _exit(0);
}

// The simulated line in a child process for as long as this object lives;
// path() is empty when it did not start.
class LineChild {
public:
    LineChild(unsigned baud, LineCounters& counters)
    {
        int pathPipe[2], controlPipe[2];
        if (::pipe(pathPipe) != 0)
            return;
        if (::pipe(controlPipe) != 0) {
            ::close(pathPipe[0]);
            ::close(pathPipe[1]);
            return;
        }
        // Flushed before fork so that output still buffered here is not written a second time by
        // the child.
        std::fflush(nullptr);
        m_child = ::fork();
        // serveLine never returns, so only the parent gets past this branch.
        if (m_child == 0) {
            ::close(pathPipe[0]);
            ::close(controlPipe[1]);
            serveLine(baud, counters, pathPipe[1], controlPipe[0]);
        }
        ::close(pathPipe[1]);
        ::close(controlPipe[0]);
        m_control = controlPipe[1];
        // Reads byte by byte up to the newline. The parent has closed its write end, so a child
        // that ends without writing gives end of file and an empty path. A failed fork leaves
        // m_child at -1 and skips the read.
        char c;
        while (m_child > 0 && ::read(pathPipe[0], &c, 1) == 1 && c != '\n')
            m_path += c;
        ::close(pathPipe[0]);
    }
    // Closing the control pipe ends the child.
    ~LineChild()
    {
        ::close(m_control);
        // Reaps the child after it has torn down its bus, so the next LineChild starts with the
        // previous line gone.
        if (m_child > 0)
            ::waitpid(m_child, nullptr, 0);
    }
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    const std::string& path() const { return m_path; }

private:
    pid_t m_child = -1;
    int m_control = -1;
    std::string m_path;
};

class Bench {
public:
    // The main loop, scaled like the simulator, is installed as the UI bridge for the Bench's
    // lifetime and driven by runUntil in upgrade.
    explicit Bench(std::string data) : m_data(std::move(data)), m_loop(TIME_SCALE)
    {
        platform::UiBridge::install(&m_loop);
        // A shared anonymous mapping stays the same memory across fork, so counts added by the
        // child's pacer are read here. If the mapping fails, m_counters stays null and every run
        // returns no figures.
        void* shared = mmap(nullptr, sizeof(LineCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        m_counters = shared == MAP_FAILED ? nullptr : new (shared) LineCounters;
    }
    ~Bench()
    {
        platform::UiBridge::install(nullptr);
        if (m_counters)
            munmap(m_counters, sizeof(LineCounters));
    }

    Figures run(const Firmware& fw, unsigned baud, bool diagnosticFile)
    {
        Figures f;
        if (!m_counters)
            return f;
        configureErrors(LOG_TO_CONSOLE, m_data, NAME);
        configureLog(diagnosticFile ? LOG_TO_FILE : 0, 255, false, true, NAME);
        // Reset before the fork, so the child starts from zero as well.
        m_counters->reset();
        // Lives until run returns, so the child is stopped only after upgrade is done.
        const LineChild line(baud, *m_counters);
        if (!line.path().empty())
            f = upgrade(fw, baud, line.path());
        return f;
    }

    // CPU time per second of wall time of an engine holding the port open, no run.
    double idlePortCpu(unsigned baud, double seconds)
    {
        if (!m_counters)
            return -1;
        const LineChild line(baud, *m_counters);
        double result = -1;
        if (!line.path().empty() && linkPort(line.path())) {
            TimingOwner owner(*m_counters);
            bool ok = false;
            KWOCFwUpgraderRS485 engine(&ok, &owner, portMap());
            engine.m_nComPort = PORT;
            engine.m_nBaudRate = int32_t(baud);
            if (ok && engine.connectToDevice()) {
                std::this_thread::sleep_for(200ms); // the worker settles
                const double cpu0 = cpuSeconds();
                const auto wall0 = Clock::now();
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                // A fraction of one core; e.g. 0.004 is 4 ms of CPU per second.
                result = (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - wall0).count();
                engine.closeConnection();
            }
        }
        return result;
    }

    uintmax_t diagnosticFileSize() const
    {
        uintmax_t total = 0;
        // Only .log files are summed. Each run removes them first, so the total belongs to one
        // run.
        for (const auto& entry : std::filesystem::directory_iterator(m_data))
            if (entry.is_regular_file() && entry.path().extension() == ".log")
                total += entry.file_size();
        return total;
    }
    void removeDiagnosticFiles() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_data))
            if (entry.is_regular_file() && entry.path().extension() == ".log")
                std::filesystem::remove(entry.path());
    }

private:
    // The two further paths point into the empty none directory made at start.
    platform::PortMap portMap() const { return platform::PortMap(m_data, m_data + "/none", m_data + "/none"); }

    bool linkPort(const std::string& path)
    {
        const std::string link = m_data + "/ports/COM" + std::to_string(PORT);
        std::error_code ignored;
        // A link left by an earlier run is removed first. Any error here, such as an absent link,
        // is overwritten by the next call, which clears the code on success, so the result
        // reflects create_symlink alone.
        std::filesystem::remove(link, ignored);
        std::filesystem::create_symlink(path, link, ignored);
        return !ignored;
    }

    Figures upgrade(const Firmware& fw, unsigned baud, const std::string& path)
    {
        Figures f;
        if (!linkPort(path))
            return f;
        TimingOwner owner(*m_counters);
        bool ok = false;
        KWOCFwUpgraderRS485 engine(&ok, &owner, portMap());
        if (!ok)
            return f;
        engine.m_File = fw.description;
        const int32_t route[] = {TARGET};
        const int32_t noInterface = 0;
        // runUntil returns after one of the three final events or after 600 s; either way the
        // connection is closed next.
        if (engine.startUpgrade(PORT, int(baud), route, 1, &noInterface, 0, &fw.file))
            m_loop.runUntil([&] { return owner.ended(); }, 600s);
        engine.closeConnection();
        if (!owner.start.seen || !owner.end.seen) {
            std::fprintf(stderr, "%s: the run did not reach the end of the verification (final event %d)\n", NAME,
                         owner.finalCode);
            return f;
        }
        f.wall = std::chrono::duration<double>(owner.end.wall - owner.start.wall).count();
        f.cpu = owner.end.cpu - owner.start.cpu;
        f.bytes = owner.end.bytes - owner.start.bytes;
        // e.g. 200000 wire bytes at 921600 baud give a bound of 2.17 s; the printed efficiency is
        // bound over wall.
        f.bound = double(f.bytes) * BITS_PER_BYTE / double(baud);
        // Figures are kept even when the last event is not EVENT_FINISHED, so such a run is
        // printed and still counted as a failure.
        f.ok = owner.finalCode == EVENT_FINISHED;
        f.turnarounds = owner.turnarounds;
        // Mean in milliseconds, or 0 when no turnaround was seen.
        f.turnaroundMean = owner.turnarounds ? double(owner.turnaroundNs) / double(owner.turnarounds) / 1e6 : 0;
        f.buckets = owner.buckets;
        if (!f.ok)
            std::fprintf(stderr, "%s: the run ended with event %d after the verification\n", NAME, owner.finalCode);
        return f;
    }

    std::string m_data;
    platform::MainLoop m_loop;
    LineCounters* m_counters = nullptr;
};

// Everything of the program; main only keeps exceptions from leaving it.
int benchMain(int argc, char** argv)
{
    bool quick = false;
    // 0 keeps every baud rate, and atoi gives 0 for a value that is not a number.
    unsigned onlyBaud = 0;
    // -1 runs both settings; --diag gives 1 for "on" and 0 for any other word.
    int onlyDiag = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--baud") == 0 && i + 1 < argc)
            onlyBaud = unsigned(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--diag") == 0 && i + 1 < argc)
            onlyDiag = std::strcmp(argv[++i], "on") == 0;
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--baud N] [--diag on|off]\n", NAME);
            return 2;
        }
    }
    char dirTemplate[] = "/tmp/rs485-bench-upload-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string data = dirTemplate;
    // The diagnostic file's lock is shared by every process of the user: a
    // lock of its own keeps other programs' logging out of the figures.
    setenv("XDG_RUNTIME_DIR", data.c_str(), 1);
    // ports holds the COM link that linkPort replaces for each run; none stays empty.
    std::filesystem::create_directories(data + "/ports");
    std::filesystem::create_directories(data + "/none");

    std::vector<size_t> sizes = {64 * 1024};
    if (!quick)
        sizes.push_back(256 * 1024);
    // 2000000: the top speed of common RS485 transceivers.
    std::vector<unsigned> bauds = {115200, 921600, 2000000};
    if (onlyBaud)
        bauds = {onlyBaud};

    std::printf("%s: upload + verification of a single image, simulated device paced at the baud rate,\n"
                "no turnaround; bound = every request and answer byte at %d bits a byte\n\n",
                NAME, BITS_PER_BYTE);
    std::printf("%-8s %-7s %-5s %9s %9s %6s %9s %6s %10s\n", "image", "baud", "diag", "wall s", "bound s", "eff",
                "cpu s", "cpu %", "wire bytes");
    double wallOn115200 = 0, boundOn115200 = 0;
    int failures = 0;
    {
        Bench bench(data);
        for (size_t size : sizes) {
            Firmware fw;
            if (!makeFirmware(size, fw)) {
                std::fprintf(stderr, "%s: no firmware file of a %zu-byte image\n", NAME, size);
                return 1;
            }
            for (unsigned baud : bauds) {
                // Each size and baud runs with the diagnostic file on, then off, unless --diag
                // picks one setting.
                for (bool diagnosticFile : {true, false}) {
                    if (onlyDiag >= 0 && diagnosticFile != bool(onlyDiag))
                        continue;
                    // Clearing the .log files first makes the size printed below belong to this
                    // run alone.
                    bench.removeDiagnosticFiles();
                    const Figures f = bench.run(fw, baud, diagnosticFile);
                    // A run that printed figures but did not end with EVENT_FINISHED still counts
                    // here.
                    failures += !f.ok;
                    if (f.wall <= 0) {
                        std::printf("%-8s %-7u %-5s run failed\n", (std::to_string(size / 1024) + " KiB").c_str(), baud,
                                    diagnosticFile ? "on" : "off");
                        continue;
                    }
                    std::printf("%-8s %-7u %-5s %9.3f %9.3f %6.3f %9.3f %6.1f %10llu\n",
                                (std::to_string(size / 1024) + " KiB").c_str(), baud, diagnosticFile ? "on" : "off",
                                f.wall, f.bound, f.bound / f.wall, f.cpu, 100.0 * f.cpu / f.wall,
                                static_cast<unsigned long long>(f.bytes));
                    std::printf(
                        "%-8s tool turnaround over %llu exchanges: mean %.2f ms, 50 %% under %.1f ms, 90 %% under "
                        "%.1f ms\n",
                        "", static_cast<unsigned long long>(f.turnarounds), f.turnaroundMean,
                        turnaroundPercentile(f, 0.5), turnaroundPercentile(f, 0.9));
                    std::printf("%-8s turnarounds by 0.5 ms:", "");
                    for (uint64_t count : f.buckets)
                        std::printf(" %llu", static_cast<unsigned long long>(count));
                    std::printf("\n");
                    if (diagnosticFile)
                        std::printf("%-8s diagnostic file: %.1f MiB\n", "",
                                    double(bench.diagnosticFileSize()) / 1048576);
                    std::fflush(stdout);
                    // Summed over the sizes, so the final efficiency is total bound over total
                    // wall; e.g. 6/8 s and 24/30 s give 30 / 38 = 0.79.
                    if (baud == 115200 && diagnosticFile) {
                        wallOn115200 += f.wall;
                        boundOn115200 += f.bound;
                    }
                }
            }
        }
        // The same arguments the serial bench uses to keep traces out of its measurements, here
        // for the idle figures.
        configureLog(0, 0, false, false, NAME);
        for (unsigned baud : bauds) {
            // A fraction of a core: times 1000 gives ms per second, and times 100 a percentage.
            const double idle = bench.idlePortCpu(baud, 3.0);
            std::printf("\nCPU of an open idle port at %u baud (read period 2 ms): %.2f ms per second (%.2f %% of a "
                        "core)",
                        baud, idle * 1000.0, idle * 100.0);
        }
        std::printf("\n\n");
    }
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
    if (failures)
        std::printf("%d run(s) did not finish with EVENT_FINISHED\n", failures);
    if (wallOn115200 > 0)
        std::printf("efficiency %.2f at 115200 baud, diagnostic file on\n", boundOn115200 / wallOn115200);
    else
        std::printf("efficiency at 115200 baud, diagnostic file on: not measured in this run\n");
    // The exit status is 1 when any run failed, even if every figure was printed.
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    return cmdline::runGuarded([&] { return benchMain(argc, argv); },
                               cmdline::reportToStandardError("rs485-bench-upload"));
}
