// rs485-upgrader: the window program. Start-up settles the data directory,
// reads the command line and configures the diagnostics before any window or
// worker thread exists, then runs the window until it closes.
#include "cmdline/CommandLine.h"
#include "diagnostics/Globalfunctions.h"
#include "platform/DataDirectory.h"
#include "platform/StandardDescriptors.h"
#include "platform/UiBridge.h"
#include "startup/StartupRules.h"
#include "ui/Aboutform.h"
#include "ui/AppIcon.h"
#include "ui/Mainform.h"
#include "ui/QtUiBridge.h"
#include "ui/StopSignals.h"

#include <QApplication>
#include <QMessageBox>

#include <chrono>
#include <exception>
#include <string>

namespace {

// Long enough for a lock held by another station for a moment.
constexpr std::chrono::milliseconds EXIT_FLUSH_LIMIT{2000};

void showException(const QString& message)
{
    QMessageBox::critical(nullptr, QString::fromLatin1(startup::APPLICATION_TITLE), message);
}

// Start-up and the window. What escapes the window is shown in its box;
// what escapes before the window exists (the data directory, the framework's
// start) reaches main's last resort.
int upgraderMain(int argc, char** argv)
{
    if (!platform::secureStandardDescriptors())
        return 1;
    const std::string dataDirectory = platform::dataDirectory();
    const startup::StartupOutputs outputs = startup::readCommandLine(argc, argv);
    startup::configureDiagnostics(outputs, dataDirectory);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("rs485-upgrader"));
    QApplication::setApplicationDisplayName(QString::fromLatin1(startup::APPLICATION_TITLE));
    QApplication::setDesktopFileName(QStringLiteral("rs485-upgrader"));
    QApplication::setWindowIcon(applicationIcon());

    // Installed before the window starts its display thread and the engine.
    QtUiBridge bridge;
    platform::UiBridge::install(&bridge);

    try {
        TFormMain formMain;
        auto* formAbout = new TFormAbout(&formMain); // hidden until asked for; owned by the window
        formMain.setAboutForm(formAbout);
        new StopSignals(&formMain); // owned by the window
        formMain.show();
        // A stop signal that came while a box of the showing was open has
        // closed the window already; a loop started now would never end.
        // Without limit otherwise: this is the UI thread's own loop, which
        // waits for no thread and serves every call the others wait for; the
        // window's closing (operator or stop signal) ends it.
        if (!formMain.isClosing())
            QApplication::exec();
    } catch (const std::exception& error) {
        showException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        showException(QString());
    }
    platform::UiBridge::install(nullptr);
    // The window and its threads are gone: what the diagnostics still queue
    // reaches the file and the console, or a file of its own, bounded.
    flushDiagnostics(EXIT_FLUSH_LIMIT);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return cmdline::runGuarded([&] { return upgraderMain(argc, argv); },
                               cmdline::reportToStandardError("rs485-upgrader"));
}
