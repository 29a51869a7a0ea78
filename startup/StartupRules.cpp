/*
 * Turns the executable's arguments into two output masks, errors to the console and log entries to
 * the file, each adjusted by the two known options. It then passes both masks, with the data
 * directory, to the error and log configuration.
 */
#include "startup/StartupRules.h"

#include "diagnostics/Globalfunctions.h"

#include <cstring>

namespace startup {

namespace {
constexpr int MAX_LOG_LEVEL = 255;
}

StartupOutputs readCommandLine(int argc, const char* const* argv)
{
    // Log entries start in the file so that -NoLogFile has something to remove.
    StartupOutputs outputs{LOG_TO_CONSOLE, LOG_TO_FILE};
    for (int i = 1; i < argc; ++i) {
        // A null entry is compared as an empty string, so it falls to the bad-argument branch.
        const char* argument = argv[i] ? argv[i] : "";
        // Unknown arguments are reported without stopping the loop. A repeated known option sets
        // or clears the same bit again.
        if (std::strcmp(argument, OPTION_DEBUG_MSG) == 0)
            outputs.errorOutputs |= LOG_TO_MESSAGEBOX;
        else if (std::strcmp(argument, OPTION_NO_LOG_FILE) == 0)
            outputs.logOutputs &= ~LOG_TO_FILE;
        else
            reportError(std::string("Bad executable argument\t") + argument);
    }
    return outputs;
}

void configureDiagnostics(const StartupOutputs& outputs, const std::string& dataDirectory)
{
    configureErrors(outputs.errorOutputs, dataDirectory, APPLICATION_NAME);
    configureLog(outputs.logOutputs, MAX_LOG_LEVEL, false, true, APPLICATION_NAME);
}

} // namespace startup
