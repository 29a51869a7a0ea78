// TFormMain as the view of window::Mainform: the controls by their names,
// their texts and states, the timers, the file dialog, the closing question
// and the About box.
#include "ui/Aboutform.h"
#include "ui/Fonts.h"
#include "ui/Mainform.h"
#include "ui/QtUiBridge.h"

#include "startup/StartupRules.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>

using window::Control;

namespace {

// A label's whole text, which its shown text may shorten to fit.
constexpr const char* FULL_TEXT = "fullText";

// Converts from UTF-8 through QString::fromStdString.
QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// Maps each window::Control to its widget and returns null for a value outside the listed cases.
// setEnabled, setVisible, setToolTip, updateNow and setMarked use the result directly, so they
// expect a listed control.
QWidget* TFormMain::widget(Control control) const
{
    switch (control) {
    case Control::CBComPort: return CBComPort;
    case Control::EBaudRate: return EBaudRate;
    case Control::LMainAdd: return LMainAdd;
    case Control::EMainAdd: return EMainAdd;
    case Control::LNestedAdd1: return LNestedAdd1;
    case Control::ENestedAdd1: return ENestedAdd1;
    case Control::LInterfaceNumber1: return LInterfaceNumber1;
    case Control::EInterfaceNumber1: return EInterfaceNumber1;
    case Control::LNestedAdd2: return LNestedAdd2;
    case Control::ENestedAdd2: return ENestedAdd2;
    case Control::LInterfaceNumber2: return LInterfaceNumber2;
    case Control::EInterfaceNumber2: return EInterfaceNumber2;
    case Control::RBMainDirect: return RBMainDirect;
    case Control::RBNested1ThroughMain: return RBNested1ThroughMain;
    case Control::RBNested2ThroughMain: return RBNested2ThroughMain;
    case Control::BWakeUp: return BWakeUp;
    case Control::BCheckDevice: return BCheckDevice;
    case Control::LTypeVal: return LTypeVal;
    case Control::LOldVersionVal: return LOldVersionVal;
    case Control::BFUOpenFileBin: return BFUOpenFileBin;
    case Control::LFUFileNameVal: return LFUFileNameVal;
    case Control::LFUFileLengthVal: return LFUFileLengthVal;
    case Control::LFUVersionNewVal: return LFUVersionNewVal;
    case Control::LFUVersionNewVal2: return LFUVersionNewVal2;
    case Control::BFUStart: return BFUStart;
    case Control::MemoFUState: return MemoFUState;
    case Control::PBFUProgress: return PBFUProgress;
    }
    return nullptr;
}

QTimer* TFormMain::timer(window::Timer timer) const
{
    // Any value other than TimerFirmwareState gives TimerWakeUp.
    return timer == window::Timer::TimerFirmwareState ? TimerFirmwareState : TimerWakeUp;
}

// Tries the widget types in turn and returns an empty string for a type not handled here, such as
// the progress bar. For a label it returns the FULL_TEXT property that setLabel stores, so the
// text read back is the whole text even when the shown one is shortened.
std::string TFormMain::text(Control control) const
{
    QWidget* target = widget(control);
    if (auto* field = qobject_cast<QLineEdit*>(target))
        return field->text().toStdString();
    if (auto* list = qobject_cast<QComboBox*>(target))
        return list->currentText().toStdString();
    // Push buttons and radio buttons are both QAbstractButton, so one branch serves both.
    if (auto* pushed = qobject_cast<QAbstractButton*>(target))
        return pushed->text().toStdString();
    if (auto* caption = qobject_cast<QLabel*>(target)) {
        const QVariant full = caption->property(FULL_TEXT);
        return (full.isValid() ? full.toString() : caption->text()).toStdString();
    }
    if (auto* memo = qobject_cast<QPlainTextEdit*>(target))
        return memo->toPlainText().toStdString();
    return {};
}

// Combo boxes and the progress bar have no branch, so setting their text does nothing.
void TFormMain::setText(Control control, const std::string& text)
{
    QWidget* target = widget(control);
    if (auto* field = qobject_cast<QLineEdit*>(target))
        field->setText(qt(text));
    else if (auto* pushed = qobject_cast<QAbstractButton*>(target))
        pushed->setText(qt(text));
    else if (auto* caption = qobject_cast<QLabel*>(target))
        setLabel(caption, text);
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(target))
        memo->setPlainText(qt(text));
}

// Keeps the whole text in FULL_TEXT before fitLabel shortens what is shown. The file name is
// shortened in its middle so that both the start of the path and the file's own name stay visible;
// every other label is cut at its end.
void TFormMain::setLabel(QLabel* label, const std::string& text)
{
    label->setProperty(FULL_TEXT, qt(text));
    fitLabel(label, qt(text), label == LFUFileNameVal ? Overflow::ElideMiddle : Overflow::ElideRight);
}

void TFormMain::setEnabled(Control control, bool enabled)
{
    widget(control)->setEnabled(enabled);
}

void TFormMain::setVisible(Control control, bool visible)
{
    widget(control)->setVisible(visible);
}

bool TFormMain::isChecked(Control control) const
{
    auto* pushed = qobject_cast<QAbstractButton*>(widget(control));
    return pushed && pushed->isChecked();
}

void TFormMain::setToolTip(Control control, const std::string& text)
{
    widget(control)->setToolTip(qt(text));
}

// Unmarking restores the application palette's Base colour. Marking uses the FAILED_* colour for
// the state memo and plain red for every other control.
void TFormMain::setMarked(Control control, bool marked)
{
    QWidget* target = widget(control);
    const QColor normal = QApplication::palette(target).color(QPalette::Base);
    const QColor mark = control == Control::MemoFUState ? QColor(FAILED_RED, FAILED_GREEN, FAILED_BLUE)
                                                        : QColor(Qt::red);
    QPalette palette = target->palette();
    palette.setColor(QPalette::Base, marked ? mark : normal);
    target->setPalette(palette);
}

void TFormMain::updateNow(Control control)
{
    // repaint paints at once instead of waiting for the event loop, so the change shows even while
    // the UI thread stays busy.
    widget(control)->repaint();
}

// The QSignalBlocker stops clear, addItem and setCurrentIndex from emitting change signals while
// the list is refilled. The first entry is selected when there is one, and an empty list keeps
// Qt's index of -1.
void TFormMain::setEntries(Control control, const std::vector<std::string>& entries)
{
    auto* list = qobject_cast<QComboBox*>(widget(control));
    const QSignalBlocker quiet(list);
    list->clear();
    for (const std::string& entry : entries)
        list->addItem(qt(entry));
    if (list->count() > 0)
        list->setCurrentIndex(0);
}

int TFormMain::selectedIndex(Control control) const
{
    auto* list = qobject_cast<QComboBox*>(widget(control));
    // Gives -1 for a control that is not a combo box, the same value Qt reports for an empty list.
    return list ? list->currentIndex() : -1;
}

void TFormMain::appendLine(const std::string& line)
{
    // Engine texts break lines with CR LF.
    QString text = qt(line);
    // CR LF is replaced before a lone CR, so "a\r\nb" becomes one line break and not two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    MemoFUState->appendPlainText(text);
    // Scrolls to the bottom so the newest line stays in view.
    MemoFUState->verticalScrollBar()->setValue(MemoFUState->verticalScrollBar()->maximum());
}

void TFormMain::setProgress(int value)
{
    PBFUProgress->setValue(value);
}

void TFormMain::startTimer(window::Timer which, uint32_t intervalMs)
{
    timer(which)->start(static_cast<int>(intervalMs));
}

void TFormMain::stopTimer(window::Timer which)
{
    timer(which)->stop();
}

bool TFormMain::isTimerActive(window::Timer which) const
{
    return timer(which)->isActive();
}

// Builds the filter as the name followed by the patterns in brackets, separated by spaces. Returns
// nullopt when the dialog is cancelled or does not give exactly one file.
std::optional<std::string> TFormMain::chooseFirmwareFile(const std::string& folder)
{
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("OpenDialog"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    QStringList patterns;
    for (const char* pattern : window::FIRMWARE_FILE_FILTER.patterns)
        patterns << QString::fromLatin1(pattern);
    dialog.setNameFilter(QStringLiteral("%1 (%2)").arg(QString::fromLatin1(window::FIRMWARE_FILE_FILTER.name),
                                                       patterns.join(QLatin1Char(' '))));
    dialog.setDirectory(qt(folder));
    // Waits for the operator only: its own event loop serves every call the
    // engine's threads wait for.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.size() != 1)
        return std::nullopt;
    return files.front().toStdString();
}

std::string TFormMain::homeFolder() const
{
    return QDir::homePath().toStdString();
}

bool TFormMain::askCloseDuringRun(const std::string& text)
{
    QMessageBox question(QMessageBox::Question, QString::fromUtf8(startup::APPLICATION_TITLE), qt(text),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setObjectName(QStringLiteral("CloseQuestion"));
    question.setDefaultButton(QMessageBox::No);
    // m_closeQuestion points at the box only while exec runs, so that dismissCloseQuestion can
    // answer it.
    m_closeQuestion = &question;
    // Waits for the operator only: its own event loop serves every call the
    // engine's threads wait for, and the closing ends it (dismissCloseQuestion).
    const int answer = question.exec();
    m_closeQuestion = nullptr;
    // Only a Yes returns true; No, Escape and a dismissal through dismissCloseQuestion all return
    // false.
    return answer == QMessageBox::Yes;
}

void TFormMain::dismissCloseQuestion()
{
    // done(No) makes the pending exec in askCloseDuringRun return No.
    if (m_closeQuestion)
        m_closeQuestion->done(QMessageBox::No);
}

void TFormMain::closeWindow()
{
    close();
}

void TFormMain::setBoxesClosing(bool closing)
{
    // Does nothing when the installed bridge is not a QtUiBridge, or when no bridge is installed.
    if (QtUiBridge* bridge = QtUiBridge::installed())
        bridge->setClosing(closing);
}

void TFormMain::showAbout()
{
    // With no About form nothing happens. raise and activateWindow bring a form that is already
    // shown to the front.
    if (!m_about)
        return;
    m_about->show();
    m_about->raise();
    m_about->activateWindow();
}
