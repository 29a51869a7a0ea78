// Route input and the start of a run: the address and interface fields, their
// checks, and the Start and Check device buttons.
#include "ui/Mainform.h"

#include "diagnostics/Globalfunctions.h"
#include "engine/FieldRules.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

namespace {

std::string text(const QLineEdit* field)
{
    return field->text().toStdString();
}

} // namespace

// ---------------------------------------------------------------------------
// Route fields

void TFormMain::colourAddressField(QLineEdit* field)
{
    QPalette palette = field->palette();
    // field_rules::address returns -1 for a rejected address and any other value counts as valid;
    // a valid field gets the application palette's Base colour back instead of keeping the red
    // from an earlier rejected entry.
    const bool valid = field_rules::address(text(field)) != -1;
    palette.setColor(QPalette::Base, valid ? QApplication::palette(field).color(QPalette::Base) : QColor(Qt::red));
    field->setPalette(palette);
}

// Recolours the first nested address field after each change, so a bad address shows red while it
// is typed and not only when Start is pressed.
void TFormMain::ENestedAdd1Change()
{
    colourAddressField(ENestedAdd1);
}

void TFormMain::ENestedAdd2Change()
{
    colourAddressField(ENestedAdd2);
}

// ---------------------------------------------------------------------------
// Start and Check device

void TFormMain::BFUStartClick()
{
    // checkDeviceOnly decides whether validateAndStart clears the memo and writes "Start
    // upgrade.", and confirmClosing lets the window close without a question while it is set.
    checkDeviceOnly = false;
    // Takes the failed mark off the state box before the next run starts.
    setStateBoxFailed(false);
    validateAndStart();
}

void TFormMain::BCheckDeviceClick()
{
    checkDeviceOnly = true;
    setStateBoxFailed(false);
    validateAndStart();
}

// Fills m_mainAddress, m_nestedAddresses and m_interfaceNumbers from the fields of the chosen
// route and reports the first invalid field. The counts it gives back are 1 address and 0
// interfaces for main direct, 2 and 1 for nested 1 through main, and 3 and 2 otherwise.
bool TFormMain::readRoute(int& addressCount, int& interfaceCount)
{
    // Resets everything first, so a failed or shorter route leaves -1 in every slot it did not
    // read. Those slots still reach startUpgrade in the addresses array.
    m_mainAddress = -1;
    m_nestedAddresses.fill(-1);
    m_interfaceNumbers.fill(-1);
    addressCount = 1;
    interfaceCount = 0;

    m_mainAddress = field_rules::address(text(EMainAdd));
    if (m_mainAddress == -1) {
        reportError("Invalid Main address");
        return false;
    }
    // Downgrade confirmation is switched on here only for the main-direct route.
    if (RBMainDirect->isChecked()) {
        if (m_upgrader)
            m_upgrader->enableDowngradeConfirmation();
        return true;
    }
    m_nestedAddresses[0] = field_rules::address(text(ENestedAdd1));
    if (m_nestedAddresses[0] == -1) {
        reportError("Invalid Nested 1 address");
        return false;
    }
    m_interfaceNumbers[0] = field_rules::interfaceNumber(text(EInterfaceNumber1));
    if (m_interfaceNumbers[0] == -1) {
        reportError("Invalid Nested 1 interface");
        return false;
    }
    addressCount = 2;
    interfaceCount = 1;
    // Any route other than main direct and nested 1 through main goes on to read the second hop.
    if (RBNested1ThroughMain->isChecked())
        return true;
    m_nestedAddresses[1] = field_rules::address(text(ENestedAdd2));
    if (m_nestedAddresses[1] == -1) {
        reportError("Invalid Nested 2 address");
        return false;
    }
    m_interfaceNumbers[1] = field_rules::interfaceNumber(text(EInterfaceNumber2));
    if (m_interfaceNumbers[1] == -1) {
        reportError("Invalid Nested 2 interface");
        return false;
    }
    addressCount = 3;
    interfaceCount = 2;
    return true;
}

// Checks run in a fixed order: port selection, port number, baud rate, then the route. Each
// failure reports the problem and returns before any control is disabled or the timer is started.
void TFormMain::validateAndStart()
{
    if (CBComPort->currentIndex() < 0) {
        reportError("Select first the comunication port");
        return;
    }
    if (m_comPort == -1) {
        reportError("Invalid Com port");
        return;
    }
    const int baudRate = field_rules::baudRate(text(EBaudRate));
    if (baudRate == -1) {
        reportError("Invalid Baudrate value");
        return;
    }
    int addressCount = 0;
    int interfaceCount = 0;
    if (!readRoute(addressCount, interfaceCount))
        return;

    // The message depends only on RBMainDirect, so both nested routes share the second text.
    const char* startFailed = RBMainDirect->isChecked()
                                  ? "startUpgrade for Main direct failed\tTFormMain::BFUStartClick"
                                  : "startUpgrade for Nested through Main failed\tTFormMain::BFUStartClick";
    if (!m_upgrader) {
        // Nothing could end a run: report and leave the controls usable.
        reportError(startFailed);
        return;
    }

    if (!checkDeviceOnly)
        MemoFUState->clear();
    setProgress(0);
    setControlsEnabled(false);
    if (!checkDeviceOnly)
        appendStateLine("Start upgrade.");
    TimerFirmwareState->start();
    // While m_runActive is set, confirmClosing asks before the window may close.
    m_runActive = true;

    // For example, main direct with main address 5 passes {5, -1, -1} and an addressCount of 1, so
    // only the first slot is used.
    int32_t addresses[3] = {m_mainAddress, m_nestedAddresses[0], m_nestedAddresses[1]};
    // An empty m_binFile is passed as null, which is the case, for instance, for a device check
    // without a loaded file.
    const KWOSBinFile* file = m_binFile.empty() ? nullptr : &m_binFile;
    if (!m_upgrader->startUpgrade(m_comPort, baudRate, addresses, addressCount, m_interfaceNumbers.data(),
                                  interfaceCount, file)) {
        reportError(startFailed);
        // A refusal without a final event would leave the window locked.
        setControlsEnabled(true);
        m_runActive = false;
    }
}

// Every control that can change or start a run is in this list. The run disables them all, and a
// refused start enables them again.
void TFormMain::setControlsEnabled(bool enabled)
{
    for (QWidget* control : std::initializer_list<QWidget*>{
             BFUStart, BFUOpenFileBin, BCheckDevice, BWakeUp, CBComPort, RBMainDirect, RBNested1ThroughMain,
             RBNested2ThroughMain, EBaudRate, EMainAdd, ENestedAdd1, ENestedAdd2, EInterfaceNumber1, EInterfaceNumber2})
        control->setEnabled(enabled);
}
