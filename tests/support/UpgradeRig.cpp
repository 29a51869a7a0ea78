/*
 * Builds the whole-upgrade rig: a simulated bus, a port-map link to its slave path, an engine
 * driven through a time-scaled main loop, and a recording owner. start must come before run. run
 * begins an upgrade, pumps the loop until a final event arrives, and then closes the connection.
 * Helpers count threads and descriptors from /proc, read resident memory, build firmware through
 * mkfw and send diagnostics to a per-process directory.
 */
#include "support/UpgradeRig.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace rig {

int entriesOf(const char* directory)
{
    std::error_code ec;
    int n = 0;
    // Errors stop the count instead of throwing, so a directory that cannot be opened counts as 0
    // entries.
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

Resources resources()
{
    // Each entry under /proc/self/task is one thread of this process, and each entry under
    // /proc/self/fd is one open descriptor, including the one the iterator holds while counting.
    return {entriesOf("/proc/self/task"), entriesOf("/proc/self/fd")};
}

void startSanitizerThread()
{
    // Runs once per process: it starts and joins one short thread, then waits up to 5 s for that
    // thread's task entry to vanish, so later thread counts do not include it.
    static const bool started = [] {
        std::atomic<pid_t> tid{0};
        std::thread([&] { tid = gettid(); }).join();
        const std::string entry = "/proc/self/task/" + std::to_string(tid.load());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }();
    (void)started;
}

std::string describe(const Resources& r)
{
    return std::to_string(r.threads) + " threads, " + std::to_string(r.descriptors) + " descriptors";
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::string useDiagnosticDirectory(const std::string& name)
{
    const std::string directory = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
    std::filesystem::create_directories(directory);
    ::setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
    configureLog(0, 1, false, false, name);
    configureErrors(LOG_TO_FILE, directory, name);
    return directory + "/Error_" + name + ".log";
}

std::string fileText(const std::string& path)
{
    // Flushes pending diagnostics first, waiting up to 10 s, so the text includes what was
    // reported before the call.
    flushDiagnostics(std::chrono::seconds(10));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Firmware makeFirmware(const mkfw::Options& options)
{
    const mkfw::Result made = mkfw::layOut(options);
    EXPECT_TRUE(made.error.empty()) << made.error;
    Firmware fw;
    KWOSBinFileLabels labels;
    EXPECT_TRUE(loadBinFileBytes(made.bytes, "firmware.bin", fw.file, fw.description, labels));
    return fw;
}

mkfw::Options legacyOptions(uint32_t codeSize)
{
    mkfw::Options o;
    o.format = mkfw::Format::Legacy;
    o.version = {1, 5};
    o.minVersion = {1, 0};
    o.codeSize = codeSize;
    return o;
}

mkfw::Options bits32Options(uint32_t codeSize)
{
    mkfw::Options o = legacyOptions(codeSize);
    o.format = mkfw::Format::Bits32;
    return o;
}

mkfw::Options sectionOptions()
{
    mkfw::Options o;
    o.format = mkfw::Format::Sections;
    o.ltVersion = {1, 2};
    o.ltMinVersion = {1, 0};
    o.bgVersion = {1, 5};
    return o;
}

std::vector<size_t> imageBlocks(const Firmware& fw)
{
    if (fw.description.m_nFileFormat == FORMAT_SECTIONS) {
        KWOSSectionImages images;
        EXPECT_TRUE(buildSectionImages(fw.file, fw.description, images));
        // Counts whole 64-byte blocks, one entry per image: the little image then the big one for
        // sections, and a single image for the other formats.
        return {images.little.size() / 64, images.big.size() / 64};
    }
    KWOImage image;
    EXPECT_TRUE(buildSingleImage(fw.file, fw.description, image));
    return {image.size() / 64};
}

sim::DeviceConfig device(uint8_t address, sim::Version big)
{
    sim::DeviceConfig c;
    c.address = address;
    c.type = {18, 4};
    c.bigVersion = big;
    c.littleVersion = {1, 1};
    return c;
}

std::string describe(const std::vector<Event>& events)
{
    std::string text;
    for (const Event& e : events)
        text += std::to_string(e.code) + " " + std::to_string(e.value) + " \"" + e.text + "\" " +
                (e.direct ? "direct" : "relayed") + "\n";
    return text;
}

void Owner::fwUpgraderEvent(int code, int value, const std::string& text, bool direct)
{
    // onFinal runs before the event reaches the record.
    if (enginetest::isFinal(code) && onFinal)
        onFinal();
    m_record.fwUpgraderEvent(code, value, text, direct);
}

Rig::Rig(double timeScale, std::chrono::milliseconds restartTime)
    : loop(timeScale), bus(busOptions(timeScale, restartTime))
{
    startSanitizerThread();
    platform::UiBridge::install(&loop);
    static std::atomic<int> counter{0};
    m_dataDirectory = ::testing::TempDir() + "/upgrade-rig-" + std::to_string(getpid()) + "-" +
                      std::to_string(counter++);
    std::filesystem::create_directories(m_dataDirectory + "/ports");
    std::filesystem::create_directories(m_dataDirectory + "/none");
}

Rig::~Rig()
{
    // The engine goes first, then the bus, and only then is the loop uninstalled as the UI bridge,
    // so the engine never outlives either of them.
    engine.reset();
    bus.stop();
    platform::UiBridge::install(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(m_dataDirectory, ignored);
}

bool Rig::start(int32_t answerTimeoutMs)
{
    if (!bus.start()) {
        ADD_FAILURE() << bus.lastError();
        return false;
    }
    linkPort(bus.slavePath());
    return makeEngine(answerTimeoutMs);
}

void Rig::linkPort(const std::string& path)
{
    const std::string link = m_dataDirectory + "/ports/COM" + std::to_string(PORT);
    std::error_code ignored;
    // Removes any earlier link first, because create_symlink fails when the name already exists;
    // this lets linkPort be called again with a new path.
    std::filesystem::remove(link, ignored);
    std::filesystem::create_symlink(path, link);
}

bool Rig::makeEngine(int32_t answerTimeoutMs)
{
    bool ok = false;
    const std::string none = m_dataDirectory + "/none";
    // Both other port-map paths point at the empty directory created in the constructor.
    engine = std::make_unique<KWOCFwUpgraderRS485>(&ok, &owner, platform::PortMap(m_dataDirectory, none, none));
    engine->m_nResponseTimeout = answerTimeoutMs;
    EXPECT_TRUE(ok);
    return ok;
}

bool Rig::begin(const Firmware& fw, const Route& route)
{
    engine->m_File = fw.description;
    // A route with no interfaces still passes a valid pointer, to m_noInterface, with a count of
    // 0.
    return engine->startUpgrade(PORT, baudRate, route.addresses.data(), int(route.addresses.size()),
                                route.interfaces.empty() ? &m_noInterface : route.interfaces.data(),
                                int(route.interfaces.size()), &fw.file);
}

bool Rig::awaitEnd(std::chrono::milliseconds within)
{
    return loop.runUntil([this] { return owner.ended(); }, within);
}

bool Rig::run(const Firmware& fw, const Route& route, std::chrono::milliseconds within)
{
    const bool started = begin(fw, route);
    EXPECT_TRUE(awaitEnd(within)) << describe(owner.events());
    // The connection is closed even when the wait timed out; the return value only reports whether
    // the upgrade began.
    engine->closeConnection();
    return started;
}

Resources Rig::settle(const Resources& expected, std::chrono::milliseconds within)
{
    Resources now = resources();
    // Pumps the loop while polling, so work posted to the UI thread can finish. Returns the last
    // counts even when they never matched.
    loop.runUntil(
        [&] {
            now = resources();
            return now == expected;
        },
        within);
    return now;
}

sim::BusOptions Rig::busOptions(double timeScale, std::chrono::milliseconds restartTime)
{
    sim::BusOptions options;
    options.restartTime = restartTime;
    options.timeScale = timeScale;
    return options;
}

} // namespace rig
