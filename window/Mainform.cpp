// The main window's logic: its construction, the show, the port list and
// the About menu item.
#include "window/Mainform.h"

#include "comm/ComT.h"
#include "diagnostics/Globalfunctions.h"
#include "engine/FieldRules.h"
#include "platform/DataDirectory.h"
#include "startup/StartupRules.h"

#include <cstdlib>
#include <filesystem>

namespace {

// COM numbers the port list offers.
constexpr int LAST_LISTED_PORT = 20;

} // namespace

namespace window {

Mainform::Mainform(MainformView& view, platform::PortMap portMap) : m_view(view), m_portMap(std::move(portMap))
{
    m_binFilePath.clear();
    // A new window is not closing, whatever an earlier one did.
    m_view.setBoxesClosing(false);

    deletePreviousDiagnosticFiles();

    m_wakeUpPort.reset();
    m_comPort = -1;

    bool ok = false;
    m_upgrader = std::make_unique<KWOCFwUpgraderRS485>(&ok, this, m_portMap);
    if (!ok) {
        m_upgrader.reset();
        reportError("Failed to create KWOCFwUpgrader object !\tTFormMain::TFormMain");
    }
    if (m_upgrader)
        m_upgrader->enableDowngradeConfirmation();

    m_binFile = KWOSBinFile();
    m_mainAddress = -1;
    m_nestedAddresses.fill(-1);
    m_interfaceNumbers.fill(-1);
    m_lastEventCode = EVENT_CHECK_DONE;

    bool displayError = true;
    m_display = std::make_unique<KWOCThreadFWDisplay>(*this, false, &displayError);
    if (displayError) {
        reportError("Initialization of application failed\rThis application will be closed.");
        std::exit(0);
    }
}

Mainform::~Mainform()
{
    shutDown();
    // A closing from inside a relayed event's box left the display thread
    // for now; the box has returned by the time the window is destroyed.
    stopDisplayThread();
}

void Mainform::deletePreviousDiagnosticFiles()
{
    const std::filesystem::path directory = platform::dataDirectory();
    for (const char* prefix : {"Error_", "Log_"}) {
        std::error_code error;
        const auto file = directory / (std::string(prefix) + startup::APPLICATION_NAME + ".log");
        if (std::filesystem::exists(file, error))
            std::filesystem::remove(file, error);
    }
}

// ---------------------------------------------------------------------------
// Show, ports and the About item

void Mainform::FormShow()
{
    for (Control control : ROUTING_CONTROLS)
        m_view.setVisible(control, routingControlsVisible);

    std::vector<std::string> entries;
    // Only ports that open now: absent ones and those another program holds are left out.
    for (const platform::PortEntry& entry : m_portMap.list(LAST_LISTED_PORT, true))
        entries.push_back(field_rules::entryOfComPort(entry.number));
    m_view.setEntries(Control::CBComPort, entries);
    CBComPortChange();
}

void Mainform::CBComPortChange()
{
    m_comPort = field_rules::comPortOfEntry(m_view.text(Control::CBComPort));
    if (m_comPort == -1)
        reportError("Invalid Com port");
}

void Mainform::MenuAboutClick()
{
    m_view.showAbout();
}

} // namespace window
