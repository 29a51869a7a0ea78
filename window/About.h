#pragma once
// What the About box shows and opens, whatever draws it: its version, the
// maker's addresses, the mail its picture starts and where it is placed.
#include <string>

namespace window::about {

// The version the About box shows.
constexpr const char* APPLICATION_VERSION = "02.06";
constexpr const char* WEB_ADDRESS = "https://www.example.com/";
constexpr const char* MAIL_ADDRESS = "support@example.com";
constexpr const char* WINDOW_TITLE = "About RS485 Firmware upgrader";
// Right of and below the main window's top-left corner, each time it is shown.
constexpr int OFFSET_FROM_MAIN = 50;

// The link ImageMailClick opens: a new mail to the support address, its
// subject the program's title (percent-encoded, as a mailto link needs).
std::string mailLink();

struct Position {
    int left = 0;
    int top = 0;
};
// FormShow: where the box goes for a main window whose frame starts there.
Position FormShowPosition(int mainLeft, int mainTop);

} // namespace window::about
