#pragma once
// The main window (TFormMain) drawn with Qt: the controls at their places,
// its fonts, keyboard and placing. What it does is window::Mainform's, which
// it forwards its handlers to and which reaches it as a MainformView.
#include "window/Mainform.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <string>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTimer;
class TFormAbout;

class TFormMain final : public QMainWindow, public window::MainformView {
    Q_OBJECT
public:
    static constexpr int CLIENT_WIDTH = 718;
    static constexpr int CLIENT_HEIGHT = 511;
    // State-box background after a failure.
    static constexpr int FAILED_RED = 255, FAILED_GREEN = 80, FAILED_BLUE = 80;

    // portMap: what COM n means (tests point it at temporary folders).
    explicit TFormMain(platform::PortMap portMap = platform::PortMap(), QWidget* parent = nullptr);
    ~TFormMain() override;

    // The About box shown by the menu item; the program entry creates it.
    void setAboutForm(TFormAbout* about) { m_about = about; }

    // What the window does (window::Mainform), for the program and its tests.
    bool openBinFile(const std::string& path) { return m_logic->openBinFile(path); }
    void fwUpgraderEvent(int code, int value, const std::string& text, bool direct)
    {
        m_logic->fwUpgraderEvent(code, value, text, direct);
    }
    void showUpgraderEvent(int code, int value, const std::string& text)
    {
        m_logic->showUpgraderEvent(code, value, text);
    }
    void shutDown() { m_logic->shutDown(); }
    void closeWithoutAsking() { m_logic->closeWithoutAsking(); }
    static std::string openDialogFolder(const std::string& lastFolder, const std::string& programFolder,
                                        const std::string& homeFolder)
    {
        return window::openDialogFolder(lastFolder, programFolder, homeFolder);
    }
    int lastEventCode() const { return m_logic->lastEventCode(); }
    KWOCFwUpgraderRS485* upgrader() const { return m_logic->upgrader(); }
    bool isClosing() const { return m_logic->isClosing(); }
    int comPort() const { return m_logic->comPort(); }

    // window::MainformView
    std::string text(window::Control control) const override;
    void setText(window::Control control, const std::string& text) override;
    void setEnabled(window::Control control, bool enabled) override;
    void setVisible(window::Control control, bool visible) override;
    bool isChecked(window::Control control) const override;
    void setToolTip(window::Control control, const std::string& text) override;
    void setMarked(window::Control control, bool marked) override;
    void updateNow(window::Control control) override;
    void setEntries(window::Control control, const std::vector<std::string>& entries) override;
    int selectedIndex(window::Control control) const override;
    void appendLine(const std::string& line) override;
    void setProgress(int value) override;
    void startTimer(window::Timer timer, uint32_t intervalMs) override;
    void stopTimer(window::Timer timer) override;
    bool isTimerActive(window::Timer timer) const override;
    std::optional<std::string> chooseFirmwareFile(const std::string& folder) override;
    std::string homeFolder() const override;
    bool askCloseDuringRun(const std::string& text) override;
    void dismissCloseQuestion() override;
    void closeWindow() override;
    void setBoxesClosing(bool closing) override;
    void showAbout() override;

    // QWidget's own, beside the view's of the same names.
    using QMainWindow::setEnabled;
    using QMainWindow::setToolTip;
    using QMainWindow::setVisible;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    void fitTexts();
    void setUpKeyboardAndNames();
    void placeOnPointerScreen();
    void connectHandlers();
    void setLabel(QLabel* label, const std::string& text);
    QWidget* widget(window::Control control) const;
    QTimer* timer(window::Timer timer) const;

    // Controls, named as in the design.
    QGroupBox* m_groupCommunication = nullptr;
    QTabWidget* m_pageControl = nullptr;
    QWidget* m_tabFirmwareUpgrade = nullptr;
    QLabel* LComPort = nullptr;
    QComboBox* CBComPort = nullptr;
    QLabel* LBaudRate = nullptr;
    QLineEdit* EBaudRate = nullptr;
    QLabel* LMainAdd = nullptr;
    QLineEdit* EMainAdd = nullptr;
    QLabel* LNestedAdd1 = nullptr;
    QLineEdit* ENestedAdd1 = nullptr;
    QLabel* LInterfaceNumber1 = nullptr;
    QLineEdit* EInterfaceNumber1 = nullptr;
    QLabel* LNestedAdd2 = nullptr;
    QLineEdit* ENestedAdd2 = nullptr;
    QLabel* LInterfaceNumber2 = nullptr;
    QLineEdit* EInterfaceNumber2 = nullptr;
    QRadioButton* RBMainDirect = nullptr;
    QRadioButton* RBNested1ThroughMain = nullptr;
    QRadioButton* RBNested2ThroughMain = nullptr;
    QPushButton* BWakeUp = nullptr;
    QPushButton* BCheckDevice = nullptr;
    QLabel* LType = nullptr;
    QLabel* LTypeVal = nullptr;
    QLabel* LOldVersion = nullptr;
    QLabel* LOldVersionVal = nullptr;
    QPushButton* BFUOpenFileBin = nullptr;
    QLabel* LFUFileName = nullptr;
    QLabel* LFUFileNameVal = nullptr;
    QLabel* LFUFileLength = nullptr;
    QLabel* LFUFileLengthVal = nullptr;
    QLabel* LFUVersionNew = nullptr;
    QLabel* LFUVersionNewVal = nullptr;
    QLabel* LFUVersionNewVal2 = nullptr;
    QPushButton* BFUStart = nullptr;
    QPlainTextEdit* MemoFUState = nullptr;
    QProgressBar* PBFUProgress = nullptr;
    QTimer* TimerFirmwareState = nullptr;
    QTimer* TimerWakeUp = nullptr;

    TFormAbout* m_about = nullptr;
    bool m_placed = false;
    // The question about a running upgrade while it is open.
    QPointer<QMessageBox> m_closeQuestion;
    // Created after the controls, which it sets from its constructor on.
    std::unique_ptr<window::Mainform> m_logic;
};
