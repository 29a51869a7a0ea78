#include "cli/Console.h"

#include "diagnostics/Globalfunctions.h"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

// Once the exit flush has given up, the queue's own end waits no longer.
constexpr std::chrono::milliseconds QUEUE_END{50};

bool sameFile(int first, int second)
{
    struct stat a {};
    struct stat b {};
    return fstat(first, &a) == 0 && fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string dropNote(uint64_t dropped)
{
    return "rs485-upgrade: the output was not read in time, " + std::to_string(dropped) + " lines left out\n";
}

} // namespace

Console::Console(bool humanToStandardError) : m_humanToError(humanToStandardError)
{
    if (!sameFile(STDOUT_FILENO, STDERR_FILENO))
        m_output = platform::OutputQueue::forDescriptor(STDOUT_FILENO, dropNote,
                                                        platform::OutputQueue::DEFAULT_CAPACITY, QUEUE_END);
    m_humanOnTerminal = isatty(m_humanToError || !m_output ? STDERR_FILENO : STDOUT_FILENO) == 1;
}

Console::~Console()
{
    const auto deadline = std::chrono::steady_clock::now() + EXIT_FLUSH;
    if (m_output)
        m_output->flush(EXIT_FLUSH);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    flushDiagnostics(std::max(left, std::chrono::milliseconds(0)));
}

void Console::human(const std::string& text, bool keep)
{
    if (m_humanToError)
        writeToConsole(text, keep);
    else
        toOutput(text, keep);
}

void Console::error(const std::string& text)
{
    writeToConsole(text, true);
}

void Console::result(const std::string& text)
{
    toOutput(text, true);
}

void Console::toOutput(const std::string& text, bool keep)
{
    if (m_output)
        m_output->push(text, keep);
    else
        writeToConsole(text, keep);
}

} // namespace cli
