#pragma once
// The one reporting service of the program: every error and log entry goes
// through writeLog, to the diagnostic file, the debug console (standard
// error) and/or a message box, by the bits of `outputs`.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

// Destinations (bit set).
constexpr int LOG_TO_FILE = 1;
constexpr int LOG_TO_CONSOLE = 2;
constexpr int LOG_TO_MESSAGEBOX = 4;
// Outputs value meaning "as the level decides" (error outputs or log outputs).
constexpr int LOG_OUTPUTS_BY_LEVEL = 255;
// Level of an error; any other level is a log entry.
constexpr int LOG_LEVEL_ERROR = -1;

bool writeLog(const char* file, int line, const char* function, int outputs, int level, int action,
              const std::string& text);
bool reportError(const std::string& text, int action = 0);
void reportWaitResult(const char* file, int line, const char* function, int outputs, uint32_t waitResult,
                      const std::string& objectName);
void reportWaitResult(uint32_t waitResult, const std::string& objectName);

void configureLog(int outputs, int maxLevel, bool timeStampOnLog, bool singleFile, const std::string& applicationName);
void configureErrors(int outputs, const std::string& directory, const std::string& applicationName);

// The diagnostic file of a program that may run for a whole production line
// in one data directory (rs485-upgrade). Path: where the file entries go
// (empty: the file that directory and application name give). Rotation: a
// file that would grow past rotateAtBytes is first renamed to rotatedLogFile
// of its path (replacing the previous one), under the "LOG_FILE" lock, so
// that the trace of a device that failed is still there after the next
// devices ran, and no entry of another process is lost or cut; 0: never
// rotated (the window, which starts its files afresh).
void configureLogFile(const std::string& path, uint64_t rotateAtBytes);
// Who writes the entries (a port and a process id), put into the head of
// every file entry after its time, so that processes sharing one file can be
// told apart; every file entry then has a head. Empty: none (the window).
void configureEntryTag(const std::string& tag);
// Bound of the diagnostic files of rs485-upgrade: at most twice this on disk.
constexpr uint64_t LOG_FILE_ROTATION_BYTES = 4 * 1024 * 1024;
// "name.log" -> "name.1.log"; a name without ".log" gets ".1" appended.
std::string rotatedLogFile(const std::string& path);

// Marks the calling thread as a serial thread (a port worker, a command
// manager): from then on its file entries go through a bounded queue to a
// writer thread of their own, in order with everyone else's, so that it never
// waits on the diagnostic file (another program may hold its lock for long).
// Called first thing in the thread's body; lasts as long as the thread.
void markSerialThread();

// On a serial thread the text is queued (false when the queue was full and
// dropped it); on any other thread it is written at once, after what serial
// threads have queued.
bool appendToLogFile(const std::string& text, bool isError);
// Console output is queued and written by a thread of its own, so a reader
// of standard error that stopped reading holds no thread: it costs lines,
// which are counted and noted.
void writeToConsole(const std::string& text);
// keep: the text is never dropped, however far the console's reader is behind
// (a final line, an answer to the operator).
void writeToConsole(const std::string& text, bool keep);
// Waits at most `limit` until what was written so far to the diagnostic file
// and the console has been delivered; true when it has. The programs call it
// on their way out: file entries that the lock still kept from the file then
// go to a file of their own (the time-out prefix first), so that nothing
// queued is lost without trace.
bool flushDiagnostics(std::chrono::milliseconds limit);
// This program never restarts the computer: always false.
bool restartWindows();

// Entries written by this thread while it holds a lock that the UI thread
// may wait for show their message box only once the lock is released: a box
// waits for the UI thread, so a box under such a lock would make both
// threads wait for each other. File and console get the entry at once.
// Calls nest; the boxes follow in their order at the outermost release.
void holdMessageBoxes();
void releaseMessageBoxes();

class MessageBoxesHeld {
public:
    MessageBoxesHeld() { holdMessageBoxes(); }
    ~MessageBoxesHeld() { releaseMessageBoxes(); }
    MessageBoxesHeld(const MessageBoxesHeld&) = delete;
    MessageBoxesHeld& operator=(const MessageBoxesHeld&) = delete;
};

// Head of an entry: "hh:mm:ss:mmm file line function\r\n" (24-hour local
// time, milliseconds as three digits), with a tag "hh:mm:ss:mmm [tag] file
// line function\r\n". writeLog builds it from one reading of the clock.
std::string formatEntryHead(const std::tm& localTime, int milliseconds, const char* file, int line,
                            const char* function, const std::string& tag = {});
