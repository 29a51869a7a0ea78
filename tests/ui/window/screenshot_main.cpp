// ui_screenshot OUTDIR [SUFFIX]: pictures of the window for people to look at:
// idle, during an upgrade of a simulated device, after a failed run, and the
// About box (window-idle, window-upgrading, window-failed, about; SUFFIX goes
// before ".png"). Run under a display (xvfb-run); QT_SCALE_FACTOR=2 gives the
// pictures of a high-density screen.
#include "fwfile/FirmwareLayout.h"
#include "platform/UiBridge.h"
#include "sim/SimulatedBus.h"
#include "ui/Aboutform.h"
#include "ui/AppIcon.h"
#include "ui/Mainform.h"
#include "ui/QtUiBridge.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

// Engine and bus timers run at one hundredth of their time, as in the window tests.
constexpr double TIME_SCALE = 0.01;
// Every wait for progress or a final event gives up after one minute of real time.
constexpr int RUN_LIMIT_MS = 60000;
constexpr uint8_t GOOD_DEVICE = 0x55;
constexpr uint8_t FAILING_DEVICE = 0x56; // reads one block back wrong

// Grabbed as it is drawn now: grab() paints the widget itself, so a picture
// taken during the run shows that moment.
bool save(QWidget& window, const std::string& path)
{
    // A failed write is reported and counted; a written picture's path goes to stdout, one per
    // line.
    if (!window.grab().save(QString::fromStdString(path))) {
        std::cerr << "ui_screenshot: cannot write " << path << "\n";
        return false;
    }
    std::cout << path << "\n";
    return true;
}

std::string writeFirmware(const std::string& home)
{
    // Matches the simulated devices made by device(): same type {18, 4}, their version 1.0 equals
    // minVersion, their hardware 2.0 is under maxHardware 2.9, and 1.5 is newer than 1.0.
    mkfw::Options options;
    options.format = mkfw::Format::Legacy;
    options.deviceType = {18, 4};
    options.version = {1, 5};
    options.minVersion = {1, 0};
    options.maxHardware = mkfw::Version{2, 9};
    // Large enough for the upload to be caught half-way.
    options.codeSize = 0x8000;
    const mkfw::Result file = mkfw::layOut(options);
    const std::string folder = home + "/firmware";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/sensor-fw-1.5.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
    return path;
}

sim::DeviceConfig device(uint8_t address)
{
    sim::DeviceConfig config;
    config.address = address;
    config.type = {18, 4};
    config.bigVersion = {1, 0};
    config.hardware = sim::Version{2, 0};
    return config;
}

bool runEnded(const TFormMain& form, int code)
{
    // Waits for one exact code: a run that ends with another final event is only noticed when the
    // minute runs out.
    return QTest::qWaitFor([&] { return form.lastEventCode() == code; }, RUN_LIMIT_MS);
}

} // namespace

int main(int argc, char** argv)
{
    // Exit code 2 marks wrong usage, 1 a failed setup or picture.
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: ui_screenshot OUTDIR [SUFFIX]\n";
        return 2;
    }
    // Made absolute so the picture paths stay right whatever the process does with its working
    // directory.
    const std::string outDir = std::filesystem::absolute(argv[1]).string();
    const std::string suffix = argc == 3 ? argv[2] : "";
    const auto picture = [&](const char* name) { return outDir + "/" + name + suffix + ".png"; };
    // A temporary HOME is set before QApplication and the window exist, so the window's data
    // directory lands inside it.
    std::string home = (std::filesystem::temp_directory_path() / "rs485-shot-XXXXXX").string();
    if (!mkdtemp(home.data()))
        return 1;
    setenv("HOME", home.c_str(), 1);
    std::filesystem::create_directories(home + "/Veltra_Data/ports");

    // Qt sees only the program name, so OUTDIR and SUFFIX are not taken as Qt options; qtArgc
    // outlives the application as Qt requires.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QApplication::setWindowIcon(applicationIcon());
    QtUiBridge bridge;
    bridge.setTimeScaleForTests(TIME_SCALE);
    platform::UiBridge::install(&bridge);

    sim::BusOptions options;
    options.timeScale = TIME_SCALE;
    sim::SimulatedBus bus(options);
    bus.addDevice(device(GOOD_DEVICE));
    bus.addDevice(device(FAILING_DEVICE));
    // The failing device corrupts a block it reads back, starting with block 40.
    sim::Fault fault;
    fault.kind = sim::FaultKind::CorruptReadBack;
    fault.trigger = sim::FaultTrigger::readBlock(40);
    fault.param = 21;
    // Without a working bus no picture would show a run, so the program stops here.
    if (!bus.addFault(FAILING_DEVICE, fault) || !bus.start()) {
        std::cerr << "ui_screenshot: " << bus.lastError() << "\n";
        return 1;
    }
    // The link makes the bus's pseudo-terminal appear as COM1 in the window's port list.
    std::filesystem::create_symlink(bus.slavePath(), home + "/Veltra_Data/ports/COM1");
    const std::string firmware = writeFirmware(home);

    // Each step adds to ok but the program goes on, so every picture that can still be taken is
    // taken.
    bool ok = true;
    {
        TFormMain form;
        auto* about = new TFormAbout(&form);
        form.setAboutForm(about);
        form.show();
        ok = QTest::qWaitForWindowExposed(&form) && ok;
        ok = save(form, picture("window-idle")) && ok;

        // Through the dialog, as an operator would.
        QTimer answer;
        // Polls every 10 ms for the file dialog that the open click shows modally, and stops once
        // it has accepted it.
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                answer.stop();
                dialog->selectFile(QString::fromStdString(firmware));
                static_cast<QDialog*>(dialog)->accept();
            }
        });
        answer.start(10);
        // click() returns only after the dialog has been accepted inside its own event loop.
        form.findChild<QPushButton*>(QStringLiteral("BFUOpenFileBin"))->click();
        form.findChild<QPushButton*>(QStringLiteral("BFUStart"))->click();
        auto* progress = form.findChild<QProgressBar*>(QStringLiteral("PBFUProgress"));
        // The large codeSize keeps the upload running long enough for the bar to be caught at 40
        // or more.
        if (!QTest::qWaitFor([&] { return progress->value() >= 40; }, RUN_LIMIT_MS)) {
            std::cerr << "ui_screenshot: the simulated upload did not get under way\n";
            ok = false;
        }
        ok = save(form, picture("window-upgrading")) && ok;
        if (!runEnded(form, EVENT_FINISHED)) {
            std::cerr << "ui_screenshot: the simulated upgrade did not finish\n";
            ok = false;
        }

        // Addresses are typed as two hex digits, so "56" selects FAILING_DEVICE, 0x56.
        form.findChild<QLineEdit*>(QStringLiteral("EMainAdd"))->setText(QStringLiteral("56"));
        form.findChild<QPushButton*>(QStringLiteral("BFUStart"))->click();
        if (!runEnded(form, EVENT_FAILED)) {
            std::cerr << "ui_screenshot: the run on the failing device did not fail\n";
            ok = false;
        }
        ok = save(form, picture("window-failed")) && ok;

        // The first action of the menu bar is expected to show the About box;
        // qWaitForWindowExposed fails if it does not appear.
        form.menuBar()->actions().front()->trigger();
        ok = QTest::qWaitForWindowExposed(about) && ok;
        ok = save(*about, picture("about")) && ok;
    }
    platform::UiBridge::install(nullptr);
    bus.stop();
    // Removes the temporary home with its port link and firmware file.
    std::filesystem::remove_all(home);
    return ok ? 0 : 1;
}
