/*
 * Turns a stop request number into the name used in reports; unknown numbers keep their value.
 */
#include "platform/StopRequests.h"

namespace platform {

std::string stopRequestName(int request)
{
    switch (request) {
    case STOP_INTERRUPT: return "SIGINT";
    case STOP_TERMINATE: return "SIGTERM";
    case STOP_HANGUP: return "SIGHUP";
    default: return "signal " + std::to_string(request);
    }
}

} // namespace platform
