// The main window without a device: layout, port list, file loading, the
// display of engine events and the About box.
#include "WindowFixture.h"

#include "platform/SerialPort.h"
#include "sim/Pty.h"
#include "startup/StartupRules.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QMenuBar>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QUrl>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace uitest;

namespace {

// One row of the expected layout: the object name the control is looked up by, its position, its
// size and its start text. The size is compared only when width is positive, so a zero height on
// its own is never read.
struct Placement {
    const char* name;
    const char* text;             // caption or start text; null: not checked
    int left, top, width, height; // width/height 0: not checked
};

// Positions are relative to the group box or the tab page.
const Placement LAYOUT[] = {
    {"LComPort", "Port :", 37, 25, 0, 0},
    {"CBComPort", nullptr, 145, 22, 106, 21},
    {"LBaudRate", "BaudRate (bits/sec) :", 37, 54, 0, 0},
    {"EBaudRate", "115200", 145, 49, 106, 24},
    {"LMainAdd", "Main add : 0x", 307, 24, 0, 0},
    {"EMainAdd", "55", 403, 20, 37, 24},
    {"LNestedAdd1", "Nested add 1 : 0x", 307, 60, 0, 0},
    {"ENestedAdd1", "55", 403, 55, 37, 24},
    {"LInterfaceNumber1", "Interface number 1 :", 466, 60, 0, 0},
    {"EInterfaceNumber1", "0", 569, 55, 37, 24},
    {"LNestedAdd2", "Nested add 2 : 0x", 307, 95, 0, 0},
    {"ENestedAdd2", "55", 403, 90, 37, 24},
    {"LInterfaceNumber2", "Interface number 2 :", 466, 95, 0, 0},
    {"EInterfaceNumber2", "0", 569, 90, 37, 24},
    {"RBMainDirect", "Main Direct", 19, 7, 0, 0},
    {"RBNested1ThroughMain", "Nested 1x through Main", 19, 38, 0, 0},
    {"RBNested2ThroughMain", "Nested 2x through Main", 19, 69, 0, 0},
    {"BWakeUp", "WakeUp", 184, 7, 118, 37},
    {"BCheckDevice", "Check device", 19, 115, 97, 43},
    {"LType", "Type/Model :", 122, 120, 0, 0},
    {"LTypeVal", "--.--", 213, 120, 0, 0},
    {"LOldVersion", "FW/HW version :", 122, 139, 0, 0},
    {"LOldVersionVal", "--.-- / --.--", 213, 140, 0, 0},
    {"BFUOpenFileBin", "Load *.bin file...", 19, 171, 97, 43},
    {"LFUFileName", "Name :", 122, 171, 0, 0},
    {"LFUFileNameVal", "---", 162, 171, 0, 0},
    {"LFUFileLength", "Length :", 122, 186, 0, 0},
    {"LFUFileLengthVal", "0 Bytes", 163, 186, 0, 0},
    {"LFUVersionNew", "New FW version :", 122, 201, 0, 0},
    {"LFUVersionNewVal", "--.--", 213, 201, 0, 0},
    {"LFUVersionNewVal2", "--.--", 213, 218, 0, 0},
    {"BFUStart", "Start", 19, 268, 214, 44},
    {"MemoFUState", "", 347, 10, 330, 282},
    {"PBFUProgress", nullptr, 347, 296, 330, 16},
};

// Gives the text a user sees in a widget by trying label, line edit, button and plain text edit in
// turn. Any other type yields an empty string, which is why the rows for the combo box and the
// progress bar carry a null text and are never compared.
QString textOf(QWidget* widget)
{
    if (auto* l = qobject_cast<QLabel*>(widget))
        return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(widget))
        return e->text();
    if (auto* b = qobject_cast<QAbstractButton*>(widget))
        return b->text();
    // The state box is a plain text edit, so its row's expected "" means the box starts with no
    // lines.
    if (auto* m = qobject_cast<QPlainTextEdit*>(widget))
        return m->toPlainText();
    return {};
}

// Controls the layout test expects hidden at start. Every other row of LAYOUT must be visible,
// including the main address label and field, which are left out of this list on purpose.
const QStringList ROUTING_CONTROLS = {"LNestedAdd1",          "ENestedAdd1",          "LInterfaceNumber1",
                                      "EInterfaceNumber1",    "LNestedAdd2",          "ENestedAdd2",
                                      "LInterfaceNumber2",    "EInterfaceNumber2",    "RBMainDirect",
                                      "RBNested1ThroughMain", "RBNested2ThroughMain", "BWakeUp"};

using MainWindow = WindowTest;

// Checks the main window's frame before the table rows: title, client area, fixed border, the
// group box and the tab page, and a menu bar holding a single About entry.
TEST_F(MainWindow, EveryControlSitsAtItsPlaceWithItsStartText)
{
    openWindow();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("RS485 Firmware upgrader"));
    QWidget* client = form->centralWidget();
    // The size is that of the central widget, so it excludes the menu bar and the window frame.
    EXPECT_EQ(client->size(), QSize(718, 511));
    // Equal minimum and maximum sizes mean the operator cannot resize the window.
    EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "fixed border";
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    auto* group = control<QGroupBox>("GBCommunication");
    EXPECT_EQ(group->title(), QStringLiteral("Communication"));
    EXPECT_EQ(group->geometry(), QRect(10, 13, 695, 129));
    EXPECT_TRUE(group->font().bold());
    auto* pages = control<QTabWidget>("PCFirmware");
    EXPECT_EQ(pages->geometry(), QRect(10, 148, 695, 353));
    ASSERT_EQ(pages->count(), 1);
    EXPECT_EQ(pages->tabText(0), QStringLiteral("Firmware upgrade"));
    const QList<QAction*> menu = form->menuBar()->actions();
    ASSERT_EQ(menu.size(), 1);
    EXPECT_EQ(menu.front()->text(), QStringLiteral("About"));

    // ASSERT rather than EXPECT on a missing control stops the test, because every following check
    // would dereference the null pointer.
    for (const Placement& p : LAYOUT) {
        auto* widget = control<QWidget>(p.name);
        ASSERT_NE(widget, nullptr) << p.name;
        // Positions are those inside the parent named in LAYOUT's comment, not window coordinates.
        EXPECT_EQ(widget->pos(), QPoint(p.left, p.top)) << p.name;
        if (p.width > 0) {
            EXPECT_EQ(widget->size(), QSize(p.width, p.height)) << p.name;
        }
        if (p.text) {
            EXPECT_EQ(textOf(widget), QString::fromUtf8(p.text)) << p.name;
        }
        // Fails only for a bold label. The group box is bold (checked above), and its labels must
        // not carry that bold font.
        EXPECT_FALSE(widget->font().bold() && qobject_cast<QLabel*>(widget)) << p.name;
        // Routing controls must be hidden and all others visible, so a newly added control needs a
        // row here and, if hidden, a place in ROUTING_CONTROLS.
        const bool routing = ROUTING_CONTROLS.contains(QString::fromLatin1(p.name));
        EXPECT_EQ(widget->isVisible(), !routing) << p.name;
    }
    EXPECT_TRUE(control<QRadioButton>("RBMainDirect")->isChecked());
    // Start stays disabled until a valid file is loaded; the file-loading test below shows it
    // turning on.
    EXPECT_FALSE(button("BFUStart")->isEnabled());
    EXPECT_TRUE(button("BFUStart")->font().bold());
    EXPECT_EQ(button("BFUStart")->font().pointSize(), 20);
    EXPECT_TRUE(stateBox()->isReadOnly());
    // The bar's range is 0 to 100, which the event test relies on when it clamps out-of-range
    // progress values.
    EXPECT_EQ(progress()->minimum(), 0);
    EXPECT_EQ(progress()->maximum(), 100);
    EXPECT_FALSE(control<QComboBox>("CBComPort")->isEditable());
}

// Seeds this application's error and log files, plus an unrelated error file, all with a marker
// line, then opens the window. The error file is expected to be fresh, the log file gone, and the
// unrelated file untouched. So the cleanup matches this application's names and not every error
// log.
TEST_F(MainWindow, TheConstructorDeletesThePreviousRunsDiagnosticFiles)
{
    const std::string name = startup::APPLICATION_NAME;
    const std::string error = dataDirectory() + "/Error_" + name + ".log";
    const std::string log = dataDirectory() + "/Log_" + name + ".log";
    const std::string other = dataDirectory() + "/Error_other.log";
    for (const std::string& path : {error, log, other})
        std::ofstream(path) << "previous run\n";
    openWindow(); // showing it reports "Invalid Com port" into a fresh file
    // The marker line must be gone even though the file exists again, holding the report written
    // when the window was shown.
    EXPECT_EQ(diagnosticFile().find("previous run"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_TRUE(std::filesystem::exists(other));
    // The unrelated file is removed by the test itself because the window leaves it in place.
    std::filesystem::remove(other);
}

// With no linked ports, the list is empty and showing the window reports an invalid port exactly
// once. Check device then refuses with its own message and starts nothing.
TEST_F(MainWindow, WithoutPortsStartAndCheckAskForOne)
{
    openWindow();
    EXPECT_EQ(control<QComboBox>("CBComPort")->count(), 0);
    EXPECT_EQ(reported("Invalid Com port"), 1);
    button("BCheckDevice")->click();
    EXPECT_EQ(reported("Select first the comunication port"), 1);
    // Either state passes, as long as the refusal does not leave the window locked with Start
    // usable.
    EXPECT_TRUE(controlsUnlocked() || !button("BFUStart")->isEnabled());
    EXPECT_TRUE(button("BCheckDevice")->isEnabled());
}

// Five links, of which only two may be listed. COM03 and COM12 open freely. COM05 is held open by
// another port. COM07 points at a path that does not exist. COM21 opens, but its number lies past
// the range the window scans.
TEST_F(MainWindow, ThePortListShowsOnlyPortsThatOpen)
{
    sim::Pty free3, free12, held5;
    std::string error;
    ASSERT_TRUE(free3.open(error) && free12.open(error) && held5.open(error)) << error;
    // The same terminal backs COM03 and COM21, so COM21's absence comes from its number and not
    // from its line.
    LinkedPort com3(3, free3.slavePath()), com12(12, free12.slavePath()), com5(5, held5.slavePath());
    LinkedPort com7(7, "/dev/rs485-ui-test-absent");
    LinkedPort com21(21, free3.slavePath()); // beyond the list
    platform::SerialPort holder;
    // holder keeps COM05's terminal open for the whole test, so the window's probe of it fails.
    ASSERT_TRUE(holder.open(held5.slavePath())) << holder.errorText();

    openWindow();
    auto* ports = control<QComboBox>("CBComPort");
    QStringList entries;
    for (int i = 0; i < ports->count(); ++i)
        entries << ports->itemText(i);
    // Entries are sorted by number and padded to two digits. For example, port 3 shows as "COM03".
    EXPECT_EQ(entries, QStringList({"COM03", "COM12"}));
    EXPECT_EQ(ports->currentText(), QStringLiteral("COM03"));
    // comPort() gives the number behind the selected entry: index 0 is 3, and after switching to
    // index 1 it is 12.
    EXPECT_EQ(form->comPort(), 3);
    ports->setCurrentIndex(1);
    EXPECT_EQ(form->comPort(), 12);
    // With at least one usable port, no invalid-port report is made.
    EXPECT_EQ(reported("Invalid Com port"), 0);
}

// Both nested address fields get the same text each round and must both show a red base when the
// text is invalid, or their normal base otherwise.
TEST_F(MainWindow, NestedAddressFieldsTurnRedWhileInvalid)
{
    openWindow();
    auto* nested1 = edit("ENestedAdd1");
    auto* nested2 = edit("ENestedAdd2");
    // The normal colour is captured while the field holds its start text "55", which is valid.
    const QColor normal = nested1->palette().color(QPalette::Base);
    const struct {
        const char* text;
        bool valid;
    } cases[] = {{"00", false}, {"5", false}, {"G1", false}, {"0a", true}, {"FF", true}, {"555", false}, {"55", true}};
    for (const auto& c : cases) {
        nested1->setText(QString::fromLatin1(c.text));
        nested2->setText(QString::fromLatin1(c.text));
        for (QLineEdit* field : {nested1, nested2})
            EXPECT_EQ(field->palette().color(QPalette::Base), c.valid ? normal : QColor(Qt::red)) << c.text;
    }
    // The main address field is not coloured.
    edit("EMainAdd")->setText(QStringLiteral("G1"));
    // Even an invalid main address keeps the normal base colour; it is refused later, when a run
    // is started.
    EXPECT_EQ(edit("EMainAdd")->palette().color(QPalette::Base), normal);
}

// Each routing button resets the baud rate to 115200, whatever the field held. The order also
// makes the last click switch back to Main Direct.
TEST_F(MainWindow, RoutingButtonsPutTheBaudRateBack)
{
    openWindow();
    for (const char* name : {"RBNested1ThroughMain", "RBNested2ThroughMain", "RBMainDirect"}) {
        edit("EBaudRate")->setText(QStringLiteral("9600"));
        control<QRadioButton>(name)->click();
        EXPECT_EQ(edit("EBaudRate")->text(), QStringLiteral("115200")) << name;
    }
}

// Returns size bytes of filler with the header copied at offset 16. size must be at least 34 so
// that the 18 header bytes fit.
std::vector<uint8_t> legacyFile(size_t size, uint8_t minor)
{
    // 16 bytes of code before the header, "Veltra" at 16: type 18.4, firmware
    // 1.<minor> under hardware 2.9, minimum firmware 1.0.
    std::vector<uint8_t> bytes(size, 0x11);
    const uint8_t header[] = {'V',  'e',  'l',  't',  'r',   'a',  0x00, 0x12, 0x00,
                              0x04, 0x02, 0x09, 0x01, minor, 0x00, 0x01, 0x00, 0x00};
    std::copy(std::begin(header), std::end(header), bytes.begin() + 16);
    return bytes;
}

// A valid 1000-byte file fills the name, the length ("1000 Bytes") and the new version. With a
// minor of 5 the version shows "1.5", and the second version label stays empty.
TEST_F(MainWindow, LoadingAFileFillsTheLabelsAndARejectedOneLeavesNothingToStart)
{
    openWindow();
    const std::string good = writeFile("good.bin", legacyFile(1000, 5));
    loadThroughDialog(good);
    EXPECT_EQ(label("LFUFileNameVal")->text(), QStringLiteral("good.bin"));
    EXPECT_EQ(label("LFUFileLengthVal")->text(), QStringLiteral("1000 Bytes"));
    EXPECT_EQ(label("LFUVersionNewVal")->text(), QStringLiteral("1.5"));
    EXPECT_EQ(label("LFUVersionNewVal2")->text(), QString());
    EXPECT_TRUE(button("BFUStart")->isEnabled());
    EXPECT_EQ(reported("Bin file not valid."), 0);

    // Wrong extension, then no signature: each rejection disables Start.
    for (const auto& [name, bytes] : {std::pair<std::string, std::vector<uint8_t>>{"good.BIN", legacyFile(1000, 5)},
                                      {"empty.bi2", std::vector<uint8_t>(64, 0)}}) {
        // Good.bin is reloaded first, so each bad file is seen turning an enabled Start off rather
        // than finding it already off.
        loadThroughDialog(good);
        ASSERT_TRUE(button("BFUStart")->isEnabled());
        // Counts this caller's report before the bad load, so each rejection must add exactly one.
        const int before = reported("Bin file not valid.\tTFormMain::BFUOpenFileBinClick");
        loadThroughDialog(writeFile(name, bytes));
        EXPECT_FALSE(button("BFUStart")->isEnabled()) << name;
        EXPECT_EQ(reported("Bin file not valid.\tTFormMain::BFUOpenFileBinClick"), before + 1) << name;
    }
    // Each rejection also reports its own reason once. "good.BIN" fails on its extension although
    // its content is valid, so the extension check is case-sensitive. "empty.bi2" gets past the
    // extension and fails on its 64 zero bytes.
    EXPECT_EQ(reported("Wrong file extension.\tTFormMain::openBinFile"), 1);
    EXPECT_EQ(reported("Valid signature not found in the bin file.\tTFormMain::openBinFile"), 1);

    // Cancelling the dialog changes nothing.
    answerNextModal([](QWidget* modal) {
        qobject_cast<QDialog*>(modal)->reject();
        return true;
    });
    button("BFUOpenFileBin")->click();
    EXPECT_FALSE(button("BFUStart")->isEnabled());
}

// Feeds events directly with the last argument true. Messages add lines, while type and version
// events only fill their labels, so the box ends with exactly two lines.
TEST_F(MainWindow, EventsShowAsTheirCodesSay)
{
    openWindow();
    form->fwUpgraderEvent(EVENT_MESSAGE, -1, "first line", true);
    form->fwUpgraderEvent(EVENT_DEVICE_TYPE, -1, "18.4", true);
    form->fwUpgraderEvent(EVENT_DEVICE_VERSION, -1, "L 2.3 / 1.5", true);
    EXPECT_EQ(label("LTypeVal")->text(), QStringLiteral("18.4"));
    EXPECT_EQ(label("LOldVersionVal")->text(), QStringLiteral("L 2.3 / 1.5"));
    const struct {
        int value;
        int shown;
    } progressCases[] = {{0, 0}, {100, 100}, {42, 42}, {150, 100}, {-5, 0}};
    for (const auto& c : progressCases) {
        form->fwUpgraderEvent(EVENT_PROGRESS, c.value, "0", true);
        EXPECT_EQ(progress()->value(), c.shown) << c.value;
    }
    form->fwUpgraderEvent(EVENT_PROGRESS, 60, "0", true);
    // A finished event puts the bar back to 0 from 60 and adds the success line.
    form->fwUpgraderEvent(EVENT_FINISHED, 0, "0", true);
    EXPECT_EQ(progress()->value(), 0);
    EXPECT_EQ(stateLines(), QStringList({"first line", "Upgrade finished successfully."}));
    EXPECT_EQ(form->lastEventCode(), EVENT_FINISHED);

    const QColor normal = stateBox()->palette().color(QPalette::Base);
    form->fwUpgraderEvent(EVENT_MESSAGE, -1, "the reason", true);
    // A failed event adds its own line after the reason, turns the box to (255, 80, 80) and
    // reports the failure once, tagged with the handler's name.
    form->fwUpgraderEvent(EVENT_FAILED, -1, "0", true);
    EXPECT_EQ(stateLines().mid(2), QStringList({"the reason", "Upgrade failed."}));
    EXPECT_EQ(stateBox()->palette().color(QPalette::Base), QColor(255, 80, 80));
    EXPECT_EQ(reported("Upgrade failed.\tTFormMain::fwUpgraderEvent"), 1);
    // Check device gives the colour back even when it then refuses to start.
    button("BCheckDevice")->click();
    EXPECT_EQ(stateBox()->palette().color(QPalette::Base), normal);
    EXPECT_EQ(stateLines().size(), 4) << "only Start clears the text";
}

// A second thread plays the engine and raises events with the last argument false. After each
// message returns, it reads the state box on the UI thread through the bridge. The line count must
// already be i + 1, proving the raiser was held until the line was shown.
TEST_F(MainWindow, RelayedEventsArriveOneAtATimeInOrderWhileTheRaiserWaits)
{
    openWindow();
    constexpr int COUNT = 40;
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread engineThread([&] {
        for (int i = 0; i < COUNT; ++i) {
            form->fwUpgraderEvent(EVENT_MESSAGE, -1, "line " + std::to_string(i), false);
            // Returned: the line must already be in the state box.
            int lines = 0;
            // runAndWait runs the block count on the UI thread, so the thread never reads the
            // widget directly.
            bridge().runAndWait([&] { lines = stateBox()->blockCount(); });
            if (lines != i + 1)
                ++mismatches;
            form->fwUpgraderEvent(EVENT_PROGRESS, i, "0", false);
        }
        // Code 7 is not one of the named event codes; the checks below show how the window treats
        // it.
        form->fwUpgraderEvent(7, -1, "0", false);
        done = true;
    });
    // While the test waits here, the UI thread must keep showing events, because each relayed
    // event holds the engine thread until it is displayed.
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    engineThread.join();
    EXPECT_EQ(mismatches.load(), 0);
    QStringList expected;
    for (int i = 0; i < COUNT; ++i)
        expected << QStringLiteral("line %1").arg(i);
    EXPECT_EQ(stateLines(), expected);
    EXPECT_EQ(progress()->value(), 0) << "code 7 ends like code 4";
    // lastEventCode records the raw code, even one the window does not name.
    EXPECT_EQ(form->lastEventCode(), 7);
}

// After the window is closed, a relayed finished event must return without being shown. Neither
// the last code nor the state box may change.
TEST_F(MainWindow, AfterClosingRelayedEventsAreDroppedAndTheRaiserIsNotHeld)
{
    openWindow();
    form->close();
    std::atomic<bool> returned{false};
    std::thread engineThread([&] {
        form->fwUpgraderEvent(EVENT_FINISHED, 0, "0", false);
        returned = true;
    });
    // If the raiser waited for the UI thread here, the join would block the test forever instead
    // of failing it.
    engineThread.join(); // no event loop runs here: it must come back by itself
    EXPECT_TRUE(returned.load());
    EXPECT_NE(form->lastEventCode(), EVENT_FINISHED);
    EXPECT_FALSE(stateBox()->toPlainText().contains(QStringLiteral("Upgrade finished")));
}

// The About box exists from the start but is hidden, not modal, and a fixed 311 by 137.
TEST_F(MainWindow, TheAboutBoxFollowsTheMainWindow)
{
    openWindow();
    EXPECT_FALSE(about->isVisible());
    EXPECT_EQ(about->windowTitle(), QStringLiteral("About RS485 Firmware upgrader"));
    EXPECT_EQ(child<QLabel>(about, "LApplicationTitle")->text(), QStringLiteral("Veltra - RS485 Firmware upgrader"));
    EXPECT_EQ(child<QLabel>(about, "LVersionVal")->text(), QStringLiteral("02.06"));
    EXPECT_EQ(about->size(), QSize(311, 137));
    EXPECT_FALSE(about->isModal());

    QAction* menuAbout = form->menuBar()->actions().front();
    // At each of two places, the box must open 50 pixels right of and below the main window's
    // top-left frame corner. At (100, 80), for example, it opens at (150, 130).
    for (const QPoint& mainAt : {QPoint(100, 80), QPoint(260, 190)}) {
        // Hiding the box first makes each trigger show it anew, so its position is taken from the
        // main window's current place.
        about->hide();
        form->move(mainAt);
        // Moves are confirmed by waiting for the frame to report the new corner before the menu is
        // used.
        ASSERT_TRUE(waitUntil([&] { return form->frameGeometry().topLeft() == mainAt; }, 2000));
        menuAbout->trigger();
        EXPECT_TRUE(about->isVisible());
        EXPECT_EQ(about->frameGeometry().topLeft(), mainAt + QPoint(50, 50));
        // Repeated triggers reuse one About child and do not create a new box each time.
        EXPECT_EQ(form->findChildren<TFormAbout*>().size(), 1) << "the same box every time";
    }
    // The main window stays usable while the box shows.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Every caption, value and button of a window fits its control at the font the
// control really uses, with room to the next control of its row.
void expectTextsFit(QWidget* window)
{
    // For each label with text: the text must fit its width at the label's own font. The label
    // must not overlap a direct sibling, and any sibling to its right on the same row must start
    // at least 3 pixels after the text ends. Empty labels are skipped.
    for (QLabel* text : window->findChildren<QLabel*>()) {
        const QString name = text->objectName();
        if (text->text().isEmpty())
            continue;
        EXPECT_LE(QFontMetrics(text->font()).horizontalAdvance(text->text()), text->width())
            << name.toStdString() << " '" << text->text().toStdString() << "' in "
            << QFontInfo(text->font()).family().toStdString();
        // The right edge is measured from the text, not from the label's box, so a wide label
        // whose text is short passes the gap check.
        const int textRight = text->x() + QFontMetrics(text->font()).horizontalAdvance(text->text());
        for (QWidget* other : text->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // Windows among the children, such as the About box, are not part of the parent's
            // layout and are skipped.
            if (other == text || other->isWindow())
                continue;
            EXPECT_FALSE(text->geometry().intersects(other->geometry()))
                << name.toStdString() << " over " << other->objectName().toStdString();
            // Two widgets share a row when their vertical spans overlap. A label at y 20 with
            // height 16 and an edit at y 25 with height 24 qualify, because 25 < 36 and 49 > 20.
            const bool sameRow = other->y() < text->y() + text->height() && other->y() + other->height() > text->y();
            if (sameRow && other->x() > text->x()) {
                EXPECT_LE(textRight + 3, other->x())
                    << name.toStdString() << " runs into " << other->objectName().toStdString();
            }
        }
    }
    // A radio button must be at least as wide as its size hint, which includes the indicator, and
    // must not overlap any sibling.
    for (QRadioButton* radio : window->findChildren<QRadioButton*>()) {
        EXPECT_LE(radio->sizeHint().width(), radio->width()) << radio->objectName().toStdString();
        for (QWidget* other : radio->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            EXPECT_FALSE(other != radio && radio->geometry().intersects(other->geometry()))
                << radio->objectName().toStdString() << " over " << other->objectName().toStdString();
    }
    // Push buttons need the text plus the style's margin and frame on both sides. With a margin of
    // 6 and a frame of 2, the inset is 8, so 60 pixels of text need a width of at least 76.
    for (QPushButton* push : window->findChildren<QPushButton*>()) {
        const QStyle* style = push->style();
        const int inset = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, push) +
                          style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, push);
        EXPECT_LE(QFontMetrics(push->font()).horizontalAdvance(push->text()) + 2 * inset, push->width())
            << push->objectName().toStdString();
    }
}

// Checks the installed font families only when they are present, then runs the fit checks on both
// windows. After that, long values are loaded to show they are cut with their full text kept as a
// tooltip.
TEST_F(MainWindow, EveryTextFitsItsControlAtTheFontInUse)
{
    openWindow();
    // The fonts set up installs: Tahoma from fonts-wine, URW Gothic for Start.
    if (std::filesystem::exists("/usr/share/wine/fonts/tahoma.ttf")) {
        EXPECT_EQ(QFontInfo(label("LFUFileLength")->font()).family(), QStringLiteral("Tahoma"));
    }
    if (QFontDatabase::hasFamily(QStringLiteral("URW Gothic"))) {
        EXPECT_TRUE(QFontInfo(button("BFUStart")->font()).family().startsWith(QStringLiteral("URW Gothic")));
    }
    expectTextsFit(form.get());
    expectTextsFit(about);

    // Long values: cut, the whole text kept as tooltip.
    const std::string folder = homeDirectory() + "/a-folder-with-a-rather-long-name";
    std::filesystem::create_directories(folder);
    const std::string name = "sensor-firmware-for-the-type-18.4-of-the-second-production-line-1.5.bin";
    const std::string path = folder + "/" + name;
    // The content is copied from a valid short file, so only the long path differs from the
    // earlier loads.
    std::filesystem::copy_file(writeFile("short.bin", legacyFile(1000, 5)), path,
                               std::filesystem::copy_options::overwrite_existing);
    loadThroughDialog(path);
    form->fwUpgraderEvent(EVENT_DEVICE_TYPE, -1, std::string(60, 'T'), true);
    auto* fileName = label("LFUFileNameVal");
    // The name keeps its start and end with an ellipsis character between, so it is cut in the
    // middle and the version and extension stay visible.
    EXPECT_TRUE(fileName->text().startsWith(QStringLiteral("sensor-")) &&
                fileName->text().endsWith(QStringLiteral("1.5.bin")) && fileName->text().contains(QChar(0x2026)))
        << fileName->text().toStdString();
    // The tooltip holds the full path, not just the file name.
    EXPECT_EQ(fileName->toolTip(), QString::fromStdString(path));
    EXPECT_EQ(label("LTypeVal")->toolTip(), QString(60, QLatin1Char('T')));
    // The fit checks run again with the long values in place, so cutting must keep them inside
    // their labels.
    expectTextsFit(form.get());
    // A short name again is shown whole.
    loadThroughDialog(writeFile("good.bin", legacyFile(1000, 5)));
    // The same label, given a short name, shows it whole without an ellipsis.
    EXPECT_EQ(fileName->text(), QStringLiteral("good.bin"));
}

// Uses the last screen so that, with several screens, the window must follow the pointer rather
// than open on the first one.
TEST_F(MainWindow, OpensCentredOnTheScreenWithThePointer)
{
    QScreen* screen = QGuiApplication::screens().back();
    const QRect area = screen->availableGeometry();
    QCursor::setPos(area.center());
    // The cursor move is confirmed by waiting until the screen under the pointer is the chosen
    // one.
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::screenAt(QCursor::pos()) == screen; }, 2000));
    openWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // Centring is judged on the frame against the screen's available area, with 2 pixels of
    // tolerance for rounding.
    const QPoint offset = form->frameGeometry().center() - area.center();
    EXPECT_LE(std::abs(offset.x()), 2) << offset.x() << " on " << screen->name().toStdString();
    EXPECT_LE(std::abs(offset.y()), 2) << offset.y();
    // Shown again after the operator moved it: it stays where it was put.
    form->move(area.topLeft() + QPoint(20, 30));
    ASSERT_TRUE(waitUntil([&] { return form->frameGeometry().topLeft() == area.topLeft() + QPoint(20, 30); }, 2000));
    // Hiding and showing again must not centre the window anew, so it stays where the operator put
    // it.
    form->hide();
    form->show();
    EXPECT_EQ(form->frameGeometry().topLeft(), area.topLeft() + QPoint(20, 30));
}

// Each field must have its label as buddy, where it has one, and the expected accessible name. For
// labelled fields the name is the caption without " :", so "Main add : 0x" becomes "Main add 0x".
// Fields with no label and buttons get their own names.
TEST_F(MainWindow, FieldsAreNamedByTheirLabelsForScreenReaders)
{
    openWindow();
    const struct {
        const char* field;
        const char* label; // null: no label, only a name
        const char* name;
    } rows[] = {
        {"CBComPort", "LComPort", "Port"},
        {"EBaudRate", "LBaudRate", "BaudRate (bits/sec)"},
        {"EMainAdd", "LMainAdd", "Main add 0x"},
        {"ENestedAdd1", "LNestedAdd1", "Nested add 1 0x"},
        {"EInterfaceNumber1", "LInterfaceNumber1", "Interface number 1"},
        {"ENestedAdd2", "LNestedAdd2", "Nested add 2 0x"},
        {"EInterfaceNumber2", "LInterfaceNumber2", "Interface number 2"},
        {"MemoFUState", nullptr, "Upgrade state"},
        {"PBFUProgress", nullptr, "Upgrade progress"},
        {"BCheckDevice", nullptr, "Check device"},
        {"BFUOpenFileBin", nullptr, "Load *.bin file..."},
        {"BFUStart", nullptr, "Start"},
    };
    for (const auto& row : rows) {
        auto* field = control<QWidget>(row.field);
        if (row.label) {
            EXPECT_EQ(label(row.label)->buddy(), field) << row.field;
        }
        // ASSERT because a widget without an accessible interface would be dereferenced on the
        // next line.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
        ASSERT_NE(accessible, nullptr) << row.field;
        EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8(row.name)) << row.field;
    }
    // The mail image carries the address as its accessible name.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(child<QLabel>(about, "ImageMail"))->text(QAccessible::Name),
              TFormAbout::mailAddress());
}

// First checks openDialogFolder(last, program folder, home) on its own, then the real dialog
// through the window. A folder named sub.bin inside "other" checks that only files count.
TEST_F(MainWindow, TheFileDialogOpensWhereTheOperatorLeftIt)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::path(homeDirectory()) / "folders";
    for (const char* folder : {"bin", "bi2", "other", "upper", "last"})
        fs::create_directories(root / folder);
    for (const char* file : {"bin/a.bin", "bi2/a.bi2", "other/a.txt", "upper/A.BIN"})
        std::ofstream(root / file) << "x";
    fs::create_directories(root / "other/sub.bin"); // a folder, not a file
    const std::string home = homeDirectory();
    const struct {
        const char* last;
        const char* program;
        std::string expected;
    } rows[] = {
        {"", "bin", (root / "bin").string()},
        {"", "bi2", (root / "bi2").string()},
        {"", "other", home},
        {"", "upper", home},
        {"", "missing", home},
        {"last", "bin", (root / "last").string()},
    };
    for (const auto& row : rows) {
        // An empty row.last means no remembered folder, passed as an empty string.
        const std::string last = *row.last ? (root / row.last).string() : std::string();
        EXPECT_EQ(TFormMain::openDialogFolder(last, (root / row.program).string(), home), row.expected)
            << row.last << " / " << row.program;
    }

    // The dialog itself: home at first (no firmware beside this program),
    // then the folder of the file chosen last, also a rejected one.
    openWindow();
    QStringList opened;
    // Answers the next modal only if it is a file dialog. It records the folder the dialog opened
    // in, selects the path and accepts; any other modal gets false.
    const auto openAndChoose = [&](const std::string& path) {
        answerNextModal([&, path](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog)
                return false;
            // Canonical paths let differently written forms of the same folder compare equal.
            opened << QDir(dialog->directory()).canonicalPath();
            dialog->selectFile(QString::fromStdString(path));
            static_cast<QDialog*>(dialog)->accept();
            return true;
        });
        button("BFUOpenFileBin")->click();
    };
    openAndChoose(writeFile("good.bin", legacyFile(1000, 5)));
    // The rejected file lies in "last", so the third opening must use the folder of a file the
    // window refused.
    const fs::path rejected = root / "last" / "rejected.bin";
    std::ofstream(rejected) << "not firmware";
    openAndChoose(rejected.string());
    openAndChoose(writeFile("good.bin", legacyFile(1000, 5)));
    ASSERT_EQ(opened.size(), 3);
    EXPECT_EQ(opened[0], QDir(QString::fromStdString(home)).canonicalPath());
    // The second opening equals home because it follows the folder of the file chosen first.
    EXPECT_EQ(opened[1], QDir(QString::fromStdString(home)).canonicalPath());
    EXPECT_EQ(opened[2], QDir(QString::fromStdString((root / "last").string())).canonicalPath());
    // Guards the comparisons above: the home Qt reports must be the fixture's home.
    EXPECT_EQ(QDir::homePath(), QString::fromStdString(home));
}

// Receives what the About box asks the desktop to open.
class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    // URLs the handler received, in arrival order.
    QList<QUrl> opened;
public slots:
    // Must be a slot, because the desktop services call it by the name "open" given at
    // registration.
    void open(const QUrl& url) { opened << url; }
};

// Redirects https and mailto to the catcher so no real browser or mail program starts. F1 opens
// the box with focus on the web address. Return opens the web address, Tab moves to the mail
// image, keypad Enter opens the mail link, and Escape closes the box.
TEST_F(MainWindow, TheAboutBoxAndItsLinksWorkFromTheKeyboard)
{
    openWindow();
    UrlCatcher catcher;
    for (const char* scheme : {"https", "mailto"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTest::keyClick(form->windowHandle(), Qt::Key_F1);
    ASSERT_TRUE(waitUntil([&] { return about->isVisible() && QApplication::activeWindow() == about; }, 5000));
    ASSERT_EQ(QApplication::focusWidget(), child<QLabel>(about, "LWebAddress"));
    QTest::keyClick(about->windowHandle(), Qt::Key_Return);
    QTest::keyClick(about->windowHandle(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), child<QLabel>(about, "ImageMail"));
    QTest::keyClick(about->windowHandle(), Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(about->windowHandle(), Qt::Key_Escape);
    // The handlers are removed before any ASSERT below, so an early return cannot leave them
    // pointing at the destroyed local catcher.
    for (const char* scheme : {"https", "mailto"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    ASSERT_EQ(catcher.opened.size(), 2);
    EXPECT_EQ(catcher.opened[0], QUrl(TFormAbout::webAddress()));
    EXPECT_EQ(catcher.opened[1].scheme(), QStringLiteral("mailto"));
    // The address is the mailto URL's path, so the comparison holds whatever query the link may
    // carry.
    EXPECT_EQ(catcher.opened[1].path(), TFormAbout::mailAddress());
    EXPECT_TRUE(waitUntil([&] { return !about->isVisible(); }, 2000)) << "Escape closes it";
}

} // namespace

#include "test_mainform.moc"
