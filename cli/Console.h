#pragma once
// Where rs485-upgrade's text goes, never waiting for its reader: the engine's
// threads print through here, and a terminal or pipe that is not read must
// cost lines, not a serial thread. Standard output has a queue of its own;
// standard error is the diagnostics' console, so the operator's lines keep
// their order with the communication trace. When both are the same file
// (2>&1), everything goes through the console: one queue, one order.
#include "platform/OutputQueue.h"

#include <chrono>
#include <memory>
#include <string>

namespace cli {

class Console {
public:
    // humanToStandardError: --json, where standard output holds only records.
    explicit Console(bool humanToStandardError);
    // Delivers what it can within EXIT_FLUSH, then leaves a reader that does
    // not read behind: the program ends all the same.
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Text for the operator. keep: never dropped (final lines, the summary,
    // the question); step and progress lines may be.
    void human(const std::string& text, bool keep = false);
    // A message of the program itself: standard error, kept.
    void error(const std::string& text);
    // A JSON record or what --info shows: standard output, kept.
    void result(const std::string& text);
    // The operator's text reaches a terminal: the progress is drawn in place.
    bool humanOnTerminal() const { return m_humanOnTerminal; }

    static constexpr std::chrono::milliseconds EXIT_FLUSH{1000};

private:
    void toOutput(const std::string& text, bool keep);

    std::unique_ptr<platform::OutputQueue> m_output; // null: standard output is standard error's file
    const bool m_humanToError;
    bool m_humanOnTerminal = false;
};

} // namespace cli
