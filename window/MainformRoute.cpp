// Route input and the start of a run: the address and interface fields, their
// checks, and the Start and Check device buttons.
#include "window/Mainform.h"

#include "diagnostics/Globalfunctions.h"
#include "engine/FieldRules.h"

namespace window {

// ---------------------------------------------------------------------------
// Route fields

void Mainform::colourAddressField(Control field)
{
    // The field is marked red while field_rules::address returns -1 for its current text, and the
    // mark clears on the next change that parses.
    m_view.setMarked(field, field_rules::address(m_view.text(field)) == -1);
}

void Mainform::ENestedAdd1Change()
{
    colourAddressField(Control::ENestedAdd1);
}

void Mainform::ENestedAdd2Change()
{
    colourAddressField(Control::ENestedAdd2);
}

void Mainform::RBMainDirectClick()
{
    // Choosing either route button puts DEFAULT_BAUD_RATE back into the baud rate field and
    // overwrites whatever the operator typed there.
    m_view.setText(Control::EBaudRate, DEFAULT_BAUD_RATE);
}

void Mainform::RBNested1ThroughMainClick()
{
    m_view.setText(Control::EBaudRate, DEFAULT_BAUD_RATE);
}

// ---------------------------------------------------------------------------
// Start and Check device

void Mainform::BFUStartClick()
{
    // validateAndStart reads this flag: with it false, the state box is emptied and a "Start
    // upgrade." line is written before the run starts.
    checkDeviceOnly = false;
    // Clears the failure colour that an earlier run may have left on the state box.
    m_view.setMarked(Control::MemoFUState, false);
    validateAndStart();
}

void Mainform::BCheckDeviceClick()
{
    checkDeviceOnly = true;
    m_view.setMarked(Control::MemoFUState, false);
    validateAndStart();
}

bool Mainform::readRoute(int& addressCount, int& interfaceCount)
{
    // Every route slot is reset first, so a shorter route never hands startUpgrade addresses or
    // interfaces left over from a longer one.
    m_mainAddress = -1;
    m_nestedAddresses.fill(-1);
    m_interfaceNumbers.fill(-1);
    // The counts start at the Main-only route (one address, no interface) and grow to 2/1 and then
    // 3/2 only after each hop's fields parse.
    addressCount = 1;
    interfaceCount = 0;

    m_mainAddress = field_rules::address(m_view.text(Control::EMainAdd));
    if (m_mainAddress == -1) {
        reportError("Invalid Main address");
        return false;
    }
    // Main direct returns after the Main address and leaves the nested fields unread, so invalid
    // text in them cannot block it. Only this route asks an upgrader, when one exists, to enable
    // its downgrade confirmation.
    if (m_view.isChecked(Control::RBMainDirect)) {
        if (m_upgrader)
            m_upgrader->enableDowngradeConfirmation();
        return true;
    }
    m_nestedAddresses[0] = field_rules::address(m_view.text(Control::ENestedAdd1));
    if (m_nestedAddresses[0] == -1) {
        reportError("Invalid Nested 1 address");
        return false;
    }
    m_interfaceNumbers[0] = field_rules::interfaceNumber(m_view.text(Control::EInterfaceNumber1));
    if (m_interfaceNumbers[0] == -1) {
        reportError("Invalid Nested 1 interface");
        return false;
    }
    addressCount = 2;
    interfaceCount = 1;
    // Only Nested 1 through Main stops here with two addresses and one interface. Any other
    // checked route falls through and reads the second hop.
    if (m_view.isChecked(Control::RBNested1ThroughMain))
        return true;
    m_nestedAddresses[1] = field_rules::address(m_view.text(Control::ENestedAdd2));
    if (m_nestedAddresses[1] == -1) {
        reportError("Invalid Nested 2 address");
        return false;
    }
    m_interfaceNumbers[1] = field_rules::interfaceNumber(m_view.text(Control::EInterfaceNumber2));
    if (m_interfaceNumbers[1] == -1) {
        reportError("Invalid Nested 2 interface");
        return false;
    }
    addressCount = 3;
    interfaceCount = 2;
    return true;
}

void Mainform::validateAndStart()
{
    // The order of the checks decides which single error is reported: port selection, port number,
    // baud rate, then the route from Main outward. The first failure returns with the controls
    // still enabled.
    if (m_view.selectedIndex(Control::CBComPort) < 0) {
        reportError("Select first the comunication port");
        return;
    }
    if (m_comPort == -1) {
        reportError("Invalid Com port");
        return;
    }
    const int baudRate = field_rules::baudRate(m_view.text(Control::EBaudRate));
    if (baudRate == -1) {
        reportError("Invalid Baudrate value");
        return;
    }
    int addressCount = 0;
    int interfaceCount = 0;
    if (!readRoute(addressCount, interfaceCount))
        return;

    // The text depends only on whether Main direct is checked, so both nested routes report the
    // nested text.
    const char* startFailed = m_view.isChecked(Control::RBMainDirect)
                                  ? "startUpgrade for Main direct failed\tTFormMain::BFUStartClick"
                                  : "startUpgrade for Nested through Main failed\tTFormMain::BFUStartClick";
    if (!m_upgrader) {
        // Nothing could end a run: report and leave the controls usable.
        reportError(startFailed);
        return;
    }

    if (!checkDeviceOnly)
        m_view.setText(Control::MemoFUState, "");
    setProgress(0);
    setControlsEnabled(false);
    if (!checkDeviceOnly)
        m_view.appendLine("Start upgrade.");
    m_view.startTimer(Timer::TimerFirmwareState, FIRMWARE_STATE_PERIOD_MS);
    m_runActive = true;

    // Unused slots hold -1 from readRoute, and addressCount tells startUpgrade how many are real.
    // For example, Nested 1 passes {main, nested1, -1} with a count of 2.
    int32_t addresses[3] = {m_mainAddress, m_nestedAddresses[0], m_nestedAddresses[1]};
    // With no file loaded, startUpgrade receives null rather than a pointer to an empty file.
    const KWOSBinFile* file = m_binFile.empty() ? nullptr : &m_binFile;
    if (!m_upgrader->startUpgrade(m_comPort, baudRate, addresses, addressCount, m_interfaceNumbers.data(),
                                  interfaceCount, file)) {
        reportError(startFailed);
        // A refusal without a final event would leave the window locked.
        setControlsEnabled(true);
        m_runActive = false;
    }
}

void Mainform::setControlsEnabled(bool enabled)
{
    // Each control in RUN_CONTROLS is switched together, both when a run starts and when a refused
    // start gives them back.
    for (Control control : RUN_CONTROLS)
        m_view.setEnabled(control, enabled);
}

} // namespace window
