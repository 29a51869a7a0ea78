#include "diagnostics/Globalfunctions.h"
#include "diagnostics/GlobalfunctionsTesting.h"

#include "platform/Files.h"
#include "platform/NamedLock.h"
#include "platform/OutputQueue.h"
#include "platform/StandardDescriptors.h"
#include "platform/UiBridge.h"
#include "platform/Wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* BUILT_IN_DIRECTORY = "./";
constexpr const char* BUILT_IN_APPLICATION_NAME = "My KWO Application";

constexpr const char* FILE_LOCK_NAME = "LOG_FILE";
constexpr uint32_t FILE_LOCK_WAIT_MS = 5000;
// The writer of the serial threads' entries asks for the lock in slices this
// long, so that it notices soon when others took its entries.
constexpr uint32_t QUEUED_LOCK_SLICE_MS = 50;
// What a program that did not flush on its way out still gets at exit.
constexpr std::chrono::milliseconds LAST_RESORT_FLUSH{1000};
// Entries of an earlier test, at a reset.
constexpr std::chrono::milliseconds RESET_FLUSH{2000};

constexpr const char* ERROR_FILE_PART = "Error_";
constexpr const char* LOG_FILE_PART = "Log_";
constexpr const char* FILE_EXTENSION = ".log";
constexpr const char* UTF8_BOM = "\xEF\xBB\xBF";
constexpr const char* MAKER_NOTICE = "Diagnostic file of the RS485 firmware upgrade tool";
constexpr const char* COLUMN_LINE = "Date Hour File Function Line Error description\r\n\r\n";

constexpr const char* TEXT_CREATE_MUTEX_FAILED = "Unable to Create Mutex for Log File writing";
constexpr const char* TEXT_RELEASE_MUTEX_FAILED = "Unable to release Mutex for Log File writing";
constexpr const char* PREFIX_TIMEOUT = "Unable to write the log file (Mutex Timeout)\r\n\r\n";
constexpr const char* PREFIX_ABANDONED = "Unable to write the log file (Mutex Abandoned)\r\n\r\n";
constexpr const char* PREFIX_UNKNOWN = "Unable to write the log file (Mutex Unknown error)\r\n\r\n";
constexpr const char* TEXT_ENTRIES_DROPPED =
    " diagnostic entries were dropped: the diagnostic file could not be written in time";
constexpr const char* TEXT_CONSOLE_LINES_DROPPED =
    " console lines were dropped: the console could not be written in time\r\n";

// Random part of the name of a file of its own: 1000000 up to 9999999 excluded.
constexpr int OWN_FILE_NUMBER_MIN = 1000000;
constexpr int OWN_FILE_NUMBER_MAX = 9999998;
constexpr int OWN_FILE_ATTEMPTS = 100;

constexpr int ACTION_RESTART = 1;
constexpr int ACTION_EXIT = 2;

// Written by start-up before any other thread exists, read-only afterwards.
struct Settings {
    std::string directory = BUILT_IN_DIRECTORY;
    std::string applicationName = BUILT_IN_APPLICATION_NAME;
    int logOutputs = LOG_TO_CONSOLE;
    int errorOutputs = LOG_TO_CONSOLE;
    int maxLevel = 255;
    bool timeStampOnLog = false;
    bool singleFile = false;
    std::string logFile;        // empty: named after directory and application
    uint64_t rotateAtBytes = 0; // 0: never rotated
    std::string entryTag;       // empty: heads without a tag
};

Settings g_settings;

std::atomic<bool> g_consoleEnabled{true};
std::atomic<bool> g_consoleOpen{false};
std::mutex g_consoleOpening;
// A console that took nothing within a whole flush is not waited for again.
std::atomic<bool> g_consoleGivenUp{false};

std::atomic<void (*)(int)> g_entryObserver{nullptr};

thread_local bool t_serialThread = false;

// Where a queued entry goes, fixed by the settings in force when it was
// written: the writer thread never reads the settings.
struct Destination {
    std::string path;
    std::string applicationName;
    uint64_t rotateAtBytes;

    bool operator==(const Destination&) const = default;
};

// The file lock and both queues outlive every other static object: threads
// may still write while the program ends, and the queues' own threads use
// them until the process is gone.
struct Outputs {
    std::mutex fileLockCreation;
    std::shared_ptr<platform::NamedLock> fileLock;
    std::mutex destinationsLock;
    std::vector<Destination> destinations;
    std::unique_ptr<platform::OutputQueue> file;    // entries of serial threads
    std::unique_ptr<platform::OutputQueue> console; // standard error, every thread
};

Outputs& outputs();

bool writeAllChecked(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const long n = platform::writeDescriptor(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// With no window (no bridge installed) a box would block nobody's attention:
// its text goes to standard error instead.
struct HeldBox {
    std::string text;
    std::string caption;
    platform::MessageIcon icon;
};

thread_local int t_boxesHeld = 0;
// Made while boxes are held and gone when they are shown: a thread_local of
// a type with a destructor is not safe on every runtime (mingw's runs it on
// freed storage), a pointer is.
thread_local std::vector<HeldBox>* t_heldBoxes = nullptr;

void showMessageBox(const std::string& text, const std::string& caption, platform::MessageIcon icon)
{
    if (t_boxesHeld > 0) {
        if (!t_heldBoxes)
            t_heldBoxes = new std::vector<HeldBox>;
        t_heldBoxes->push_back({text, caption, icon});
        return;
    }
    if (platform::UiBridge* ui = platform::UiBridge::current()) {
        ui->messageBox(text, caption, icon);
        return;
    }
    outputs().console->push(caption + ": " + text + "\n", /*keep=*/true);
}

void showWarning(const std::string& text)
{
    showMessageBox(text, g_settings.applicationName, platform::MessageIcon::Warning);
}

// One reading of the clock, for every head of one entry.
struct EntryTime {
    std::tm local{};
    int milliseconds = 0;

    static EntryTime now()
    {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        EntryTime time;
        time.milliseconds = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
        time.local = platform::localTime(seconds);
        return time;
    }
};

// The head of an entry in the file: with the writer's tag when there is one.
std::string fileEntryHead(const EntryTime& time, const char* file, int line, const char* function)
{
    return formatEntryHead(time.local, time.milliseconds, file, line, function, g_settings.entryTag);
}

std::string filePath(bool isError)
{
    if (!g_settings.logFile.empty())
        return g_settings.logFile;
    std::string path = g_settings.directory;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += (g_settings.singleFile || isError) ? ERROR_FILE_PART : LOG_FILE_PART;
    path += g_settings.applicationName + FILE_EXTENSION;
    return path;
}

std::string fileHeader(bool isError, const std::string& applicationName)
{
    return std::string(isError ? "Error Log File\t\t" : "Log File\t\t") + applicationName + "\t\t" + MAKER_NOTICE +
           "\r\n\r\n" + COLUMN_LINE;
}

// The lock object is made on the first file write; a failure is retried on the next.
std::shared_ptr<platform::NamedLock> fileLock()
{
    Outputs& o = outputs();
    std::lock_guard<std::mutex> guard(o.fileLockCreation);
    if (!o.fileLock) {
        auto lock = std::make_shared<platform::NamedLock>(FILE_LOCK_NAME, g_settings.directory);
        if (!lock->ok())
            return nullptr;
        o.fileLock = std::move(lock);
    }
    return o.fileLock;
}

uint32_t destinationOf(bool isError)
{
    Destination wanted{filePath(isError), g_settings.applicationName, g_settings.rotateAtBytes};
    Outputs& o = outputs();
    std::lock_guard<std::mutex> guard(o.destinationsLock);
    auto found = std::find(o.destinations.begin(), o.destinations.end(), wanted);
    if (found != o.destinations.end())
        return static_cast<uint32_t>(found - o.destinations.begin());
    o.destinations.push_back(std::move(wanted));
    return static_cast<uint32_t>(o.destinations.size() - 1);
}

Destination destinationAt(uint32_t number)
{
    Outputs& o = outputs();
    std::lock_guard<std::mutex> guard(o.destinationsLock);
    return o.destinations.at(number);
}

// An entry as the file queue holds it: the number of its destination, its
// kind (which file header it starts a file with), then its text.
constexpr size_t ENTRY_HEAD_SIZE = sizeof(uint32_t) + 1;
constexpr char KIND_ERROR = 'E';
constexpr char KIND_LOG = 'L';

struct Entry {
    uint32_t destination;
    bool isError;
    std::string_view text;
};

std::string packEntry(uint32_t destination, bool isError, const std::string& text)
{
    std::string packed(ENTRY_HEAD_SIZE, '\0');
    std::memcpy(packed.data(), &destination, sizeof destination);
    packed[sizeof destination] = isError ? KIND_ERROR : KIND_LOG;
    return packed + text;
}

Entry unpackEntry(const std::string& packed)
{
    Entry entry{};
    std::memcpy(&entry.destination, packed.data(), sizeof entry.destination);
    entry.isError = packed[sizeof entry.destination] == KIND_ERROR;
    entry.text = std::string_view(packed).substr(ENTRY_HEAD_SIZE);
    return entry;
}

int randomOwnFileNumber()
{
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(OWN_FILE_NUMBER_MIN, OWN_FILE_NUMBER_MAX)(engine);
}

struct OpenedFile {
    int fd = -1;
    bool created = false;
};

OpenedFile openShared(const std::string& path)
{
    bool exists = false;
    const int fd = platform::openForAppend(path, /*createNew=*/true, &exists);
    if (fd >= 0)
        return {fd, true};
    if (!exists)
        return {};
    return {platform::openForAppend(path, /*createNew=*/false), false};
}

// After a failed wait the text goes to a file nobody else can be writing:
// O_EXCL makes sure the random name is not already taken.
OpenedFile openOwn(const Destination& destination)
{
    std::string stem = destination.path;
    const std::string extension = FILE_EXTENSION;
    if (stem.size() >= extension.size() &&
        stem.compare(stem.size() - extension.size(), extension.size(), extension) == 0)
        stem.resize(stem.size() - extension.size());
    for (int attempt = 0; attempt < OWN_FILE_ATTEMPTS; ++attempt) {
        const std::string path = stem + "_" + std::to_string(randomOwnFileNumber()) + FILE_EXTENSION;
        bool exists = false;
        const int fd = platform::openForAppend(path, /*createNew=*/true, &exists);
        if (fd >= 0)
            return {fd, true};
        if (!exists)
            return {};
    }
    return {};
}

// Called under the "LOG_FILE" lock only, and every writer of every process
// opens, appends and closes under it: nobody has the file open while it is
// renamed, so no entry is cut or lost. A file that cannot be renamed keeps
// growing rather than losing what comes.
void rotateIfFull(const Destination& destination, uint64_t adding)
{
    if (destination.rotateAtBytes == 0)
        return;
    const int64_t size = platform::regularFileSize(destination.path);
    if (size <= 0)
        return;
    if (static_cast<uint64_t>(size) + adding <= destination.rotateAtBytes)
        return;
    platform::renameFile(destination.path, rotatedLogFile(destination.path));
}

// Writes packed entries in their order, each run of one destination with
// one open; prefix: after a failed wait, into files of their own behind it.
// Without a prefix the caller holds the lock. True when the file of the last
// entry could be opened.
bool writeEntries(const std::vector<std::string>& entries, const char* prefix)
{
    bool opened = true;
    for (size_t first = 0; first < entries.size();) {
        const Entry lead = unpackEntry(entries[first]);
        size_t end = first + 1;
        while (end < entries.size() && unpackEntry(entries[end]).destination == lead.destination)
            ++end;
        const Destination destination = destinationAt(lead.destination);
        if (!prefix) {
            uint64_t adding = 0;
            for (size_t i = first; i < end; ++i)
                adding += unpackEntry(entries[i]).text.size();
            rotateIfFull(destination, adding);
        }
        const OpenedFile file = prefix ? openOwn(destination) : openShared(destination.path);
        opened = file.fd >= 0;
        if (opened) {
            std::string content;
            if (platform::descriptorSize(file.fd) == 0)
                content = UTF8_BOM;
            if (file.created)
                content += fileHeader(lead.isError, destination.applicationName);
            if (prefix)
                content += prefix;
            for (size_t i = first; i < end; ++i)
                content += unpackEntry(entries[i]).text;
            writeAllChecked(file.fd, content);
            platform::closeDescriptor(file.fd);
        }
        first = end;
    }
    return opened;
}

const char* failedWaitPrefix(uint32_t waitResult)
{
    switch (waitResult) {
    case platform::WAIT_TIMEOUT: return PREFIX_TIMEOUT;
    case platform::WAIT_ABANDONED: return PREFIX_ABANDONED;
    default: return PREFIX_UNKNOWN;
    }
}

bool performAction(int action)
{
    if (action == ACTION_RESTART)
        return restartWindows();
    if (action == ACTION_EXIT)
        std::exit(0);
    return true;
}

} // namespace

std::string formatEntryHead(const std::tm& localTime, int milliseconds, const char* file, int line,
                            const char* function, const std::string& tag)
{
    char time[32];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d:%03d", localTime.tm_hour, localTime.tm_min, localTime.tm_sec,
                  milliseconds);
    return std::string(time) + (tag.empty() ? "" : " [" + tag + "]") + " " + (file ? file : "-") + " " +
           std::to_string(line) + " " + (function ? function : "-") + "\r\n";
}

bool writeLog(const char* file, int line, const char* function, int outputs, int level, int action,
              const std::string& text)
{
    if (level > g_settings.maxLevel)
        return true;
    if (auto* observer = g_entryObserver.load())
        observer(level);
    const bool isError = level == LOG_LEVEL_ERROR;
    if (outputs == LOG_OUTPUTS_BY_LEVEL)
        outputs = isError ? g_settings.errorOutputs : g_settings.logOutputs;
    // A tagged file entry always has a head: the trace lines of processes
    // that share the file would otherwise belong to nobody.
    const bool headed = isError || g_settings.timeStampOnLog;
    const bool tagged = !g_settings.entryTag.empty() && (outputs & LOG_TO_FILE);
    const EntryTime time = headed || tagged ? EntryTime::now() : EntryTime{};
    const std::string head = headed ? formatEntryHead(time.local, time.milliseconds, file, line, function) : "";

    if (outputs & LOG_TO_FILE)
        appendToLogFile((tagged ? fileEntryHead(time, file, line, function) : head) + text + "\r\n\r\n", isError);
    if (outputs & LOG_TO_CONSOLE)
        writeToConsole(head + (isError ? "error:" : "") + text + "\r\n");
    if (outputs & LOG_TO_MESSAGEBOX)
        showMessageBox(head + text, g_settings.applicationName + (isError ? " error" : ""),
                       platform::MessageIcon::None);
    return performAction(action);
}

void holdMessageBoxes()
{
    ++t_boxesHeld;
}

void releaseMessageBoxes()
{
    if (t_boxesHeld == 0 || --t_boxesHeld > 0)
        return;
    const std::unique_ptr<std::vector<HeldBox>> boxes(t_heldBoxes);
    t_heldBoxes = nullptr;
    if (!boxes)
        return;
    for (const HeldBox& box : *boxes)
        showMessageBox(box.text, box.caption, box.icon);
}

bool reportError(const std::string& text, int action)
{
    return writeLog("-", 0, "-", LOG_OUTPUTS_BY_LEVEL, LOG_LEVEL_ERROR, action, text);
}

void reportWaitResult(const char* file, int line, const char* function, int outputs, uint32_t waitResult,
                      const std::string& objectName)
{
    std::string message;
    switch (waitResult) {
    case platform::WAIT_OBJECT_0: return;
    case platform::WAIT_TIMEOUT: message = "Event " + objectName + " Timeout reached"; break;
    case platform::WAIT_ABANDONED: message = "Event " + objectName + " Abandoned"; break;
    case platform::WAIT_FAILED: message = "Wait on Event " + objectName + " failed"; break;
    default: message = "Event " + objectName + " Unknown error"; break;
    }
    writeLog(file, line, function, outputs, LOG_LEVEL_ERROR, 0, message);
}

void reportWaitResult(uint32_t waitResult, const std::string& objectName)
{
    reportWaitResult("-", 0, "-", LOG_OUTPUTS_BY_LEVEL, waitResult, objectName);
}

// Configured before the program starts other threads: the output threads
// start here, so they are there from the first moment on.
void configureLog(int outputs, int maxLevel, bool timeStampOnLog, bool singleFile, const std::string& applicationName)
{
    ::outputs();
    g_settings.logOutputs = outputs;
    g_settings.maxLevel = maxLevel;
    g_settings.timeStampOnLog = timeStampOnLog;
    g_settings.singleFile = singleFile;
    g_settings.applicationName = applicationName;
}

void configureErrors(int outputs, const std::string& directory, const std::string& applicationName)
{
    ::outputs();
    g_settings.errorOutputs = outputs;
    g_settings.directory = directory;
    g_settings.applicationName = applicationName;
}

void configureLogFile(const std::string& path, uint64_t rotateAtBytes)
{
    ::outputs();
    g_settings.logFile = path;
    g_settings.rotateAtBytes = rotateAtBytes;
}

void configureEntryTag(const std::string& tag)
{
    g_settings.entryTag = tag;
}

std::string rotatedLogFile(const std::string& path)
{
    const std::string extension = FILE_EXTENSION;
    if (path.size() > extension.size() &&
        path.compare(path.size() - extension.size(), extension.size(), extension) == 0)
        return path.substr(0, path.size() - extension.size()) + ".1" + extension;
    return path + ".1";
}

void markSerialThread()
{
    t_serialThread = true;
}

namespace {

void queueConsoleLine(std::string line)
{
    if (g_consoleEnabled.load())
        outputs().console->push(std::move(line));
}

// Stands for the entries a full queue dropped, in their place in the file,
// and says so on the console at once.
std::string fileDropNote(uint64_t dropped)
{
    const EntryTime time = EntryTime::now();
    const std::string text = std::to_string(dropped) + TEXT_ENTRIES_DROPPED;
    queueConsoleLine(formatEntryHead(time.local, time.milliseconds, "-", 0, "-") + "error:" + text + "\r\n");
    return packEntry(destinationOf(true), true, fileEntryHead(time, "-", 0, "-") + text + "\r\n\r\n");
}

bool queueEntry(const std::string& text, bool isError)
{
    return outputs().file->push(packEntry(destinationOf(isError), isError, text));
}

// The writer of the serial threads' entries. It waits for the lock as long
// as it takes, in slices, and only then takes the entries, so that a direct
// writer, who takes them under the lock too, keeps one order with it. A lock
// held elsewhere for long costs what the queue cannot hold, never a stray
// file per entry. Unbounded wait, safe: nobody waits for this thread without
// a limit (a flush is bounded), and it holds nothing while it waits.
void writeQueuedEntries(const platform::OutputQueue::Take& take, const bool& stopping)
{
    const std::shared_ptr<platform::NamedLock> lock = fileLock();
    if (!lock) {
        take(); // as for a direct write: not written, and said so
        showWarning(TEXT_CREATE_MUTEX_FAILED);
        return;
    }
    uint32_t waitResult = platform::WAIT_TIMEOUT;
    for (;;) {
        waitResult = lock->acquire(QUEUED_LOCK_SLICE_MS);
        if (waitResult == platform::WAIT_OBJECT_0 || waitResult == platform::WAIT_ABANDONED)
            break;
        if (stopping || outputs().file->waiting() == 0)
            return;                               // taken by a direct writer or the last flush
        if (waitResult != platform::WAIT_TIMEOUT) // failed at once: not a spin
            std::this_thread::sleep_for(std::chrono::milliseconds(QUEUED_LOCK_SLICE_MS));
    }
    // An abandoned lock is held all the same; only the entries go elsewhere.
    writeEntries(take(), waitResult == platform::WAIT_ABANDONED ? PREFIX_ABANDONED : nullptr);
    lock->release();
    // Shown once the lock is given back: a box may take its time.
    if (const std::string problem = lock->takeProblem(); !problem.empty())
        showWarning(problem);
}

std::string consoleDropNote(uint64_t dropped)
{
    return std::to_string(dropped) + TEXT_CONSOLE_LINES_DROPPED;
}

Outputs& outputs()
{
    // Never destroyed (see Outputs); a program that did not flush on its way
    // out is flushed at exit, bounded.
    static Outputs* const made = [] {
        auto* o = new Outputs;
        o->file = platform::OutputQueue::draining(writeQueuedEntries, fileDropNote);
        o->console = platform::OutputQueue::forDescriptor(platform::STANDARD_ERROR, consoleDropNote);
        std::atexit([] { flushDiagnostics(LAST_RESORT_FLUSH); });
        return o;
    }();
    return *made;
}

bool appendUnderLock(platform::NamedLock& lock, const std::string& text, bool isError)
{
    const uint32_t waitResult = lock.acquire(FILE_LOCK_WAIT_MS);
    // An abandoned lock is held all the same; only its entries go elsewhere.
    const bool held = waitResult == platform::WAIT_OBJECT_0 || waitResult == platform::WAIT_ABANDONED;
    const bool waited = waitResult == platform::WAIT_OBJECT_0;

    // What serial threads queued leaves the queue only under the lock, so
    // written first it keeps the file in the order the entries were made.
    std::vector<std::string> entries;
    if (held)
        entries = outputs().file->take();
    entries.push_back(packEntry(destinationOf(isError), isError, text));
    if (!writeEntries(entries, waited ? nullptr : failedWaitPrefix(waitResult))) {
        if (held)
            lock.release();
        return false;
    }
    // Without the lock there is nothing to release; the failure is still shown.
    if (!held || !lock.release()) {
        showWarning(TEXT_RELEASE_MUTEX_FAILED);
        return false;
    }
    return waited;
}

} // namespace

bool appendToLogFile(const std::string& text, bool isError)
{
    if (t_serialThread)
        return queueEntry(text, isError);
    const std::shared_ptr<platform::NamedLock> lock = fileLock();
    if (!lock) {
        showWarning(TEXT_CREATE_MUTEX_FAILED);
        return false;
    }
    const bool written = appendUnderLock(*lock, text, isError);
    // Shown once the lock is given back: a box may take its time.
    if (const std::string problem = lock->takeProblem(); !problem.empty())
        showWarning(problem);
    return written;
}

void writeToConsole(const std::string& text)
{
    writeToConsole(text, false);
}

void writeToConsole(const std::string& text, bool keep)
{
    if (!g_consoleEnabled.load())
        return;
    if (!g_consoleOpen.load()) {
        int failure = 0;
        {
            std::lock_guard<std::mutex> guard(g_consoleOpening);
            if (!g_consoleEnabled.load())
                return;
            if (!g_consoleOpen.load()) {
                if (const int error = platform::descriptorError(platform::STANDARD_ERROR); error != 0) {
                    failure = error;
                    g_consoleEnabled.store(false);
                } else {
                    g_consoleOpen.store(true);
                }
            }
        }
        if (failure != 0) {
            char code[16];
            std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(failure));
            showWarning(std::string("Unable to open output console (error 0x") + code + ")");
            return;
        }
    }
    outputs().console->push(text, keep);
}

bool flushDiagnostics(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Outputs& o = outputs();
    const bool written = o.file->flush(limit);
    if (!written) {
        // The lock is still held elsewhere: what it kept from the file goes
        // where a direct write goes after its time-out.
        const std::vector<std::string> left = o.file->take();
        if (!left.empty())
            writeEntries(left, PREFIX_TIMEOUT);
    }
    const auto remaining = std::max(std::chrono::steady_clock::duration::zero(),
                                    deadline - std::chrono::steady_clock::now());
    const bool shown = o.console->flush(g_consoleGivenUp.load()
                                            ? std::chrono::milliseconds(0)
                                            : std::chrono::duration_cast<std::chrono::milliseconds>(remaining));
    if (!shown)
        g_consoleGivenUp.store(true);
    return written && shown;
}

bool restartWindows()
{
    return false;
}

void setEntryObserverForTesting(void (*observer)(int))
{
    g_entryObserver.store(observer);
}

bool flushConsoleForTesting(std::chrono::milliseconds limit)
{
    return outputs().console->flush(limit);
}

void resetDiagnosticsForTesting()
{
    Outputs& o = outputs();
    o.file->flush(RESET_FLUSH);
    o.file->take();
    o.console->flush(RESET_FLUSH);
    g_settings = Settings{};
    g_consoleEnabled.store(true);
    g_consoleOpen.store(false);
    g_consoleGivenUp.store(false);
    std::lock_guard<std::mutex> guard(o.fileLockCreation);
    o.fileLock.reset();
}
