// The main window drawn with Qt: its construction, controls, layout and
// placing, and the view its logic (window::Mainform) works through.
#include "ui/Mainform.h"

#include "startup/StartupRules.h"
#include "ui/Fonts.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShowEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>

namespace {

using window::DEFAULT_BAUD_RATE;

// Creates a control of the given type under parent, gives it its object name, the window font and
// its position, and resizes it only when both width and height are positive. Otherwise it keeps
// Qt's default size for a later adjustSize. Setting the window font on every control keeps the
// controls inside the group box regular even though the box's own font is bold.
template <typename Widget>
Widget* place(QWidget* parent, const char* name, int left, int top, int width = -1, int height = -1)
{
    auto* widget = new Widget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setFont(windowFont());
    widget->move(left, top);
    if (width > 0 && height > 0)
        widget->resize(width, height);
    return widget;
}

QLabel* label(QWidget* parent, const char* name, const char* text, int left, int top)
{
    // The label is sized to its own text here. fitTexts later refits it against the room up to the
    // next control of its row.
    auto* widget = place<QLabel>(parent, name, left, top);
    widget->setText(QString::fromUtf8(text));
    widget->adjustSize();
    return widget;
}

QLineEdit* edit(QWidget* parent, const char* name, const char* text, int left, int top, int width, int height)
{
    auto* widget = place<QLineEdit>(parent, name, left, top, width, height);
    widget->setText(QString::fromUtf8(text));
    return widget;
}

// Radio buttons pass no size and are sized to their caption by adjustSize. Push buttons get the
// size given here, and fitButton may later narrow their font to fit it.
template <typename Button>
Button* button(QWidget* parent, const char* name, const char* text, int left, int top, int width = -1, int height = -1)
{
    auto* widget = place<Button>(parent, name, left, top, width, height);
    widget->setText(QString::fromUtf8(text));
    if (width <= 0)
        widget->adjustSize();
    return widget;
}

} // namespace

// ---------------------------------------------------------------------------
// TFormMain: construction and layout

TFormMain::TFormMain(platform::PortMap portMap, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint)
{
    setWindowTitle(QString::fromUtf8(startup::APPLICATION_TITLE));
    // Must run before the first windowFont call, so a Tahoma loaded from the fonts-wine folder can
    // resolve the family.
    installWindowFonts();
    setFont(windowFont());
    buildControls();
    // Order matters: the logic's constructor sets the controls, so they must already exist.
    // connectHandlers then captures the logic's pointer, so it must run after this.
    m_logic = std::make_unique<window::Mainform>(*this, std::move(portMap));
    connectHandlers();
}

TFormMain::~TFormMain()
{
    // Its closing still stops the timers and closes the boxes of this window.
    m_logic.reset();
}

void TFormMain::buildControls()
{
    // Every control sits at fixed pixel coordinates inside this area (718 x 511), with no layout
    // to move them.
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    client->setFixedSize(CLIENT_WIDTH, CLIENT_HEIGHT);
    setCentralWidget(client);

    auto* aboutAction = menuBar()->addAction(QStringLiteral("About"));
    aboutAction->setObjectName(QStringLiteral("MenuAbout"));
    aboutAction->setShortcut(QKeySequence::HelpContents);
    // m_logic is read when the action triggers, not when it is connected, so the logic exists by
    // the time a click can arrive even though it is created after this line.
    connect(aboutAction, &QAction::triggered, this, [this] { m_logic->MenuAboutClick(); });

    // Group box "Communication": its caption is bold, its controls are not.
    m_groupCommunication = place<QGroupBox>(client, "GBCommunication", 10, 13, 695, 129);
    m_groupCommunication->setTitle(QStringLiteral("Communication"));
    // Bold at the window font's own size (8 pt), so only the weight differs from the controls
    // inside.
    m_groupCommunication->setFont(boldFont(windowFont().pointSize()));
    QWidget* group = m_groupCommunication;

    LComPort = label(group, "LComPort", "Port :", 37, 25);
    CBComPort = place<QComboBox>(group, "CBComPort", 145, 22, 106, 21);
    CBComPort->setEditable(false);
    LBaudRate = label(group, "LBaudRate", "BaudRate (bits/sec) :", 37, 54);
    EBaudRate = edit(group, "EBaudRate", DEFAULT_BAUD_RATE, 145, 49, 106, 24);
    LMainAdd = label(group, "LMainAdd", "Main add : 0x", 307, 24);
    EMainAdd = edit(group, "EMainAdd", "55", 403, 20, 37, 24);
    LNestedAdd1 = label(group, "LNestedAdd1", "Nested add 1 : 0x", 307, 60);
    ENestedAdd1 = edit(group, "ENestedAdd1", "55", 403, 55, 37, 24);
    LInterfaceNumber1 = label(group, "LInterfaceNumber1", "Interface number 1 :", 466, 60);
    EInterfaceNumber1 = edit(group, "EInterfaceNumber1", "0", 569, 55, 37, 24);
    LNestedAdd2 = label(group, "LNestedAdd2", "Nested add 2 : 0x", 307, 95);
    ENestedAdd2 = edit(group, "ENestedAdd2", "55", 403, 90, 37, 24);
    LInterfaceNumber2 = label(group, "LInterfaceNumber2", "Interface number 2 :", 466, 95);
    EInterfaceNumber2 = edit(group, "EInterfaceNumber2", "0", 569, 90, 37, 24);
    // One validator serves both interface-number fields. It is owned by the window and matches the
    // whole text against the pattern: "12" is accepted, "1a" is rejected, and an empty field is
    // still acceptable.
    const auto* digitsOnly = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    EInterfaceNumber1->setValidator(digitsOnly);
    EInterfaceNumber2->setValidator(digitsOnly);

    m_pageControl = place<QTabWidget>(client, "PCFirmware", 10, 148, 695, 353);
    // Created without a parent; addTab reparents it to the tab widget.
    m_tabFirmwareUpgrade = new QWidget;
    m_tabFirmwareUpgrade->setObjectName(QStringLiteral("TSFirmwareUpgrade"));
    m_pageControl->addTab(m_tabFirmwareUpgrade, QStringLiteral("Firmware upgrade"));
    QWidget* page = m_tabFirmwareUpgrade;

    RBMainDirect = button<QRadioButton>(page, "RBMainDirect", "Main Direct", 19, 7);
    // The three radio buttons share one parent and so are mutually exclusive; this one starts
    // selected.
    RBMainDirect->setChecked(true);
    RBNested1ThroughMain = button<QRadioButton>(page, "RBNested1ThroughMain", "Nested 1x through Main", 19, 38);
    RBNested2ThroughMain = button<QRadioButton>(page, "RBNested2ThroughMain", "Nested 2x through Main", 19, 69);
    BWakeUp = button<QPushButton>(page, "BWakeUp", "WakeUp", 184, 7, 118, 37);
    BCheckDevice = button<QPushButton>(page, "BCheckDevice", "Check device", 19, 115, 97, 43);
    LType = label(page, "LType", "Type/Model :", 122, 120);
    LTypeVal = label(page, "LTypeVal", "--.--", 213, 120);
    LOldVersion = label(page, "LOldVersion", "FW/HW version :", 122, 139);
    LOldVersionVal = label(page, "LOldVersionVal", "--.-- / --.--", 213, 140);
    BFUOpenFileBin = button<QPushButton>(page, "BFUOpenFileBin", "Load *.bin file...", 19, 171, 97, 43);
    LFUFileName = label(page, "LFUFileName", "Name :", 122, 171);
    LFUFileNameVal = label(page, "LFUFileNameVal", "---", 162, 171);
    LFUFileLength = label(page, "LFUFileLength", "Length :", 122, 186);
    LFUFileLengthVal = label(page, "LFUFileLengthVal", "0 Bytes", 163, 186);
    LFUVersionNew = label(page, "LFUVersionNew", "New FW version :", 122, 201);
    LFUVersionNewVal = label(page, "LFUVersionNewVal", "--.--", 213, 201);
    LFUVersionNewVal2 = label(page, "LFUVersionNewVal2", "--.--", 213, 218);
    BFUStart = button<QPushButton>(page, "BFUStart", "Start", 19, 268, 214, 44);
    BFUStart->setFont(startButtonFont());
    // Stays disabled until the logic enables it.
    BFUStart->setEnabled(false);
    MemoFUState = place<QPlainTextEdit>(page, "MemoFUState", 347, 10, 330, 282);
    MemoFUState->setReadOnly(true);
    // A permanent scroll bar keeps the text width constant once lines outgrow the box.
    MemoFUState->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoFUState->setAutoFillBackground(true);
    PBFUProgress = place<QProgressBar>(page, "PBFUProgress", 347, 296, 330, 16);
    PBFUProgress->setRange(0, 100);
    PBFUProgress->setValue(0);
    PBFUProgress->setTextVisible(false);

    // Both timers belong to the window and are not started here; their intervals come through
    // startTimer.
    TimerFirmwareState = new QTimer(this);
    TimerFirmwareState->setObjectName(QStringLiteral("TimerFirmwareState"));
    TimerWakeUp = new QTimer(this);
    TimerWakeUp->setObjectName(QStringLiteral("TimerWakeUp"));

    // Fixed border: the client area never changes size.
    adjustSize();
    // The fixed size is the client area plus the menu bar, taken from the hint after adjustSize.
    setFixedSize(sizeHint());
    // Runs after the size is fixed, because each label's room is measured against its container's
    // current geometry.
    fitTexts();
    setUpKeyboardAndNames();
}

void TFormMain::fitTexts()
{
    // These six labels show values and go through setLabel; every other label is a caption.
    const std::initializer_list<QLabel*> values = {LTypeVal,         LOldVersionVal,   LFUFileNameVal,
                                                   LFUFileLengthVal, LFUVersionNewVal, LFUVersionNewVal2};
    // findChildren searches at any depth, so captions in the group box and on the tab page are
    // both found.
    for (QLabel* caption : findChildren<QLabel*>())
        if (std::find(values.begin(), values.end(), caption) == values.end())
            fitLabel(caption, caption->text(), Overflow::Condense);
    for (QLabel* value : values)
        setLabel(value, value->text().toStdString());
    for (QPushButton* pushButton : {BWakeUp, BCheckDevice, BFUOpenFileBin, BFUStart})
        fitButton(pushButton);
}

void TFormMain::setUpKeyboardAndNames()
{
    // Return and Enter press the focused button, as Space does.
    for (QPushButton* pushButton : {BWakeUp, BCheckDevice, BFUOpenFileBin, BFUStart})
        pushButton->setAutoDefault(true);
    // The operator's path; hidden controls are passed over.
    QWidget* const path[] = {CBComPort,
                             EBaudRate,
                             EMainAdd,
                             ENestedAdd1,
                             EInterfaceNumber1,
                             ENestedAdd2,
                             EInterfaceNumber2,
                             RBMainDirect,
                             RBNested1ThroughMain,
                             RBNested2ThroughMain,
                             BWakeUp,
                             BCheckDevice,
                             BFUOpenFileBin,
                             BFUStart,
                             MemoFUState};
    // Links each control to the next one in the list: 15 controls give 14 setTabOrder calls.
    for (size_t i = 1; i < std::size(path); ++i)
        QWidget::setTabOrder(path[i - 1], path[i]);
    // A single tab: nothing to choose there.
    m_pageControl->setFocusPolicy(Qt::NoFocus);
    // The tab bar is an internal child of the tab widget, so it is looked up and may be absent.
    if (auto* tabs = m_pageControl->findChild<QTabBar*>())
        tabs->setFocusPolicy(Qt::NoFocus);
    // Readable line by line from the keyboard (and so by a screen reader).
    MemoFUState->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The port combo box is the first stop of the path and takes the initial focus.
    CBComPort->setFocus();

    const std::pair<QLabel*, QWidget*> labelled[] = {{LComPort, CBComPort},
                                                     {LBaudRate, EBaudRate},
                                                     {LMainAdd, EMainAdd},
                                                     {LNestedAdd1, ENestedAdd1},
                                                     {LInterfaceNumber1, EInterfaceNumber1},
                                                     {LNestedAdd2, ENestedAdd2},
                                                     {LInterfaceNumber2, EInterfaceNumber2}};
    for (const auto& [caption, field] : labelled) {
        caption->setBuddy(field);
        // The caption becomes the field's accessible name: "Main add : 0x" loses its colon, and
        // simplified collapses the double space, giving "Main add 0x".
        field->setAccessibleName(nameOfLabel(caption->text()));
    }
    // Qt's text control reports every appended line to assistive technology
    // (a text-inserted event), so the state box needs no announcement of its own.
    MemoFUState->setAccessibleName(QStringLiteral("Upgrade state"));
    PBFUProgress->setAccessibleName(QStringLiteral("Upgrade progress"));
}

void TFormMain::placeOnPointerScreen()
{
    // Uses the screen under the pointer, falls back to the primary screen, and gives up when there
    // is none.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The frame is counted where it is known already; a window larger than
    // the screen keeps its title bar on it.
    const QSize outer = frameGeometry().size();
    // Centres the frame in the screen's available area. Example: a 1920 x 1080 area at 0,0 and a
    // 730 x 560 frame give left (1920 − 730) / 2 = 595 and top 260. A frame wider than the area
    // gives a negative offset, which the max clamps to the area's edge.
    const int left = area.left() + (area.width() - outer.width()) / 2;
    const int top = area.top() + (area.height() - outer.height()) / 2;
    move(std::max(left, area.left()), std::max(top, area.top()));
}

void TFormMain::connectHandlers()
{
    // Each lambda captures this raw pointer. Every connection has the window as its context, so Qt
    // drops it together with the window.
    window::Mainform* logic = m_logic.get();
    connect(CBComPort, &QComboBox::currentIndexChanged, this, [logic] { logic->CBComPortChange(); });
    // textChanged also fires when code sets the text, unlike textEdited, so the handler also runs
    // on the logic's own changes.
    connect(ENestedAdd1, &QLineEdit::textChanged, this, [logic] { logic->ENestedAdd1Change(); });
    connect(ENestedAdd2, &QLineEdit::textChanged, this, [logic] { logic->ENestedAdd2Change(); });
    connect(BFUOpenFileBin, &QPushButton::clicked, this, [logic] { logic->BFUOpenFileBinClick(); });
    connect(BCheckDevice, &QPushButton::clicked, this, [logic] { logic->BCheckDeviceClick(); });
    connect(BFUStart, &QPushButton::clicked, this, [logic] { logic->BFUStartClick(); });
    connect(BWakeUp, &QPushButton::clicked, this, [logic] { logic->BWakeUpClick(); });
    connect(TimerWakeUp, &QTimer::timeout, this, [logic] { logic->TimerWakeUpTimer(); });
    connect(TimerFirmwareState, &QTimer::timeout, this, [logic] { logic->TimerFirmwareStateTimer(); });
    // clicked fires on clicks, not on setChecked from code, so checking a button programmatically
    // does not reach the logic.
    connect(RBMainDirect, &QRadioButton::clicked, this, [logic] { logic->RBMainDirectClick(); });
    connect(RBNested1ThroughMain, &QRadioButton::clicked, this, [logic] { logic->RBNested1ThroughMainClick(); });
    connect(RBNested2ThroughMain, &QRadioButton::clicked, this, [logic] { logic->RBNested1ThroughMainClick(); });
}

// ---------------------------------------------------------------------------
// Show and close

void TFormMain::showEvent(QShowEvent* event)
{
    // Only the first time: later the operator may have put it elsewhere.
    if (!m_placed) {
        // Set before placing, so a later show leaves the window wherever the operator moved it.
        m_placed = true;
        placeOnPointerScreen();
    }
    QMainWindow::showEvent(event);
    // A spontaneous show comes from the window system, for example when the window is restored
    // from minimised. Only shows caused by the program run FormShow.
    if (!event->spontaneous())
        m_logic->FormShow();
}

void TFormMain::closeEvent(QCloseEvent* event)
{
    // When the logic refuses, ignoring the event keeps the window open. Otherwise the base class
    // accepts it.
    if (!m_logic->FormCloseQuery()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
