/*
 * Sends three kinds of text: operator lines, the program's own error messages, and results (JSON
 * records or --info output). Standard output gets an OutputQueue unless it is the same file as
 * standard error. Standard error, and standard output when the two share a file, is written
 * through writeToConsole. The destructor gives the queue and then the diagnostics one shared
 * EXIT_FLUSH budget.
 */
#include "cli/Console.h"

#include "diagnostics/Globalfunctions.h"

#include "platform/Files.h"
#include "platform/StopRequests.h"

#include <algorithm>

namespace cli {
namespace {

// Once the exit flush has given up, the queue's own end waits no longer.
constexpr std::chrono::milliseconds QUEUE_END{50};

// The line the queue writes in place of the lines it dropped, with their count.
std::string dropNote(uint64_t dropped)
{
    return "rs485-upgrade: the output was not read in time, " + std::to_string(dropped) + " lines left out\n";
}

} // namespace

Console::Console(bool humanToStandardError) : m_humanToError(humanToStandardError)
{
    // When both streams are one file, m_output stays null, so every kind of text goes through
    // writeToConsole in a single order.
    if (!platform::sameFile(platform::STANDARD_OUTPUT, platform::STANDARD_ERROR))
        m_output = platform::OutputQueue::forDescriptor(platform::STANDARD_OUTPUT, dropNote,
                                                        platform::OutputQueue::DEFAULT_CAPACITY, QUEUE_END);
    // Checks the stream the operator's text actually reaches: standard error with --json or
    // without a queue, otherwise standard output.
    m_humanOnTerminal = platform::isTerminal(m_humanToError || !m_output ? platform::STANDARD_ERROR
                                                                         : platform::STANDARD_OUTPUT);
}

Console::~Console()
{
    const auto deadline = std::chrono::steady_clock::now() + EXIT_FLUSH;
    if (m_output)
        m_output->flush(EXIT_FLUSH);
    // Whatever time the queue left of the one-second budget goes to the diagnostics, clamped to
    // zero when the queue used it all.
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
