/*
 * Builds the About box's mail link and its placement: mailLink joins MAIL_ADDRESS with the
 * percent-encoded program title, and FormShowPosition moves the main window's corner by
 * OFFSET_FROM_MAIN.
 */
#include "window/About.h"

#include "startup/StartupRules.h"

#include <cstdio>

namespace window::about {

namespace {

// Unreserved characters stay, everything else becomes %XX of its bytes.
std::string percentEncoded(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
            continue;
        }
        // Holds '%', two uppercase hex digits and the terminator, so a space (0x20) becomes "%20"
        // and "RS485 Firmware" becomes "RS485%20Firmware".
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        out += escaped;
    }
    return out;
}

} // namespace

std::string mailLink()
{
    return std::string("mailto:") + MAIL_ADDRESS + "?subject=" + percentEncoded(startup::APPLICATION_TITLE);
}

Position FormShowPosition(int mainLeft, int mainTop)
{
    return {mainLeft + OFFSET_FROM_MAIN, mainTop + OFFSET_FROM_MAIN};
}

} // namespace window::about
