/*
 * Holds only data. The group box and the page are placed in a client area of fixed size by
 * GROUP_COMMUNICATION and PAGE_CONTROL. Each entry of PLACES gives one control's kind, initial
 * text and geometry inside one of those containers. Walking PLACES in order gives the window's
 * keyboard order.
 */
#pragma once
// The main window's layout in pixels at 96 dpi, for every toolkit that draws
// it: where each control sits in its container (the group box
// "Communication", the page "Firmware upgrade" or the client area) and the
// size it is given; a width and height of 0 mean "as large as its text".
#include "window/MainformView.h"

#include <array>

namespace window::layout {

// The containers fit inside this area with margins: the group box ends at x 10+695=705, 13 pixels
// short of 718, and the page ends at y 148+353=501, 10 pixels short of 511.
constexpr int CLIENT_WIDTH = 718;
constexpr int CLIENT_HEIGHT = 511;

enum class Container { Client, Group, Page };

// In PLACES only labels and radio buttons have width and height 0. Edits, the combo box, push
// buttons, the memo and the progress bar all have explicit sizes. No entry uses Container::Client.
enum class Kind { Label, Edit, ComboBox, RadioButton, PushButton, Memo, ProgressBar };

struct Place {
    const char* name;
    Kind kind;
    Container container;
    // The caption of a label, button or radio button, or the initial content of an edit. An empty
    // text leaves the combo box, memo or progress bar blank.
    const char* text;
    // In PLACES the Start button ends at 268+44=312 and the progress bar at 296+16=312, so their
    // bottoms line up. The memo ends at 292, 4 pixels above the bar.
    int left, top, width, height;
};

struct Box {
    int left, top, width, height;
};
// The group box spans y 13 to 142 and the page starts at 148, leaving a 6-pixel gap. Both are 695
// wide at left 10.
constexpr Box GROUP_COMMUNICATION{10, 13, 695, 129};
constexpr Box PAGE_CONTROL{10, 148, 695, 353};
constexpr const char* GROUP_CAPTION = "Communication";
constexpr const char* PAGE_CAPTION = "Firmware upgrade";

// In the operator's keyboard order; labels where they stand before their field.
inline constexpr std::array PLACES{
    Place{"LComPort", Kind::Label, Container::Group, "Port :", 37, 25, 0, 0},
    Place{"CBComPort", Kind::ComboBox, Container::Group, "", 145, 22, 106, 21},
    Place{"LBaudRate", Kind::Label, Container::Group, "BaudRate (bits/sec) :", 37, 54, 0, 0},
    Place{"EBaudRate", Kind::Edit, Container::Group, "115200", 145, 49, 106, 24},
    Place{"LMainAdd", Kind::Label, Container::Group, "Main add : 0x", 307, 24, 0, 0},
    Place{"EMainAdd", Kind::Edit, Container::Group, "55", 403, 20, 37, 24},
    Place{"LNestedAdd1", Kind::Label, Container::Group, "Nested add 1 : 0x", 307, 60, 0, 0},
    Place{"ENestedAdd1", Kind::Edit, Container::Group, "55", 403, 55, 37, 24},
    Place{"LInterfaceNumber1", Kind::Label, Container::Group, "Interface number 1 :", 466, 60, 0, 0},
    Place{"EInterfaceNumber1", Kind::Edit, Container::Group, "0", 569, 55, 37, 24},
    Place{"LNestedAdd2", Kind::Label, Container::Group, "Nested add 2 : 0x", 307, 95, 0, 0},
    Place{"ENestedAdd2", Kind::Edit, Container::Group, "55", 403, 90, 37, 24},
    Place{"LInterfaceNumber2", Kind::Label, Container::Group, "Interface number 2 :", 466, 95, 0, 0},
    Place{"EInterfaceNumber2", Kind::Edit, Container::Group, "0", 569, 90, 37, 24},
    Place{"RBMainDirect", Kind::RadioButton, Container::Page, "Main Direct", 19, 7, 0, 0},
    Place{"RBNested1ThroughMain", Kind::RadioButton, Container::Page, "Nested 1x through Main", 19, 38, 0, 0},
    Place{"RBNested2ThroughMain", Kind::RadioButton, Container::Page, "Nested 2x through Main", 19, 69, 0, 0},
    Place{"BWakeUp", Kind::PushButton, Container::Page, "WakeUp", 184, 7, 118, 37},
    Place{"BCheckDevice", Kind::PushButton, Container::Page, "Check device", 19, 115, 97, 43},
    Place{"LType", Kind::Label, Container::Page, "Type/Model :", 122, 120, 0, 0},
    Place{"LTypeVal", Kind::Label, Container::Page, "--.--", 213, 120, 0, 0},
    Place{"LOldVersion", Kind::Label, Container::Page, "FW/HW version :", 122, 139, 0, 0},
    Place{"LOldVersionVal", Kind::Label, Container::Page, "--.-- / --.--", 213, 140, 0, 0},
    Place{"BFUOpenFileBin", Kind::PushButton, Container::Page, "Load *.bin file...", 19, 171, 97, 43},
    Place{"LFUFileName", Kind::Label, Container::Page, "Name :", 122, 171, 0, 0},
    Place{"LFUFileNameVal", Kind::Label, Container::Page, "---", 162, 171, 0, 0},
    Place{"LFUFileLength", Kind::Label, Container::Page, "Length :", 122, 186, 0, 0},
    Place{"LFUFileLengthVal", Kind::Label, Container::Page, "0 Bytes", 163, 186, 0, 0},
    Place{"LFUVersionNew", Kind::Label, Container::Page, "New FW version :", 122, 201, 0, 0},
    Place{"LFUVersionNewVal", Kind::Label, Container::Page, "--.--", 213, 201, 0, 0},
    Place{"LFUVersionNewVal2", Kind::Label, Container::Page, "--.--", 213, 218, 0, 0},
    Place{"BFUStart", Kind::PushButton, Container::Page, "Start", 19, 268, 214, 44},
    Place{"MemoFUState", Kind::Memo, Container::Page, "", 347, 10, 330, 282},
    Place{"PBFUProgress", Kind::ProgressBar, Container::Page, "", 347, 296, 330, 16},
};

} // namespace window::layout
