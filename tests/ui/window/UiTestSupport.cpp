/*
 * Prepares the process for the window tests: a fresh temporary HOME made during static
 * initialisation, a gtest global environment that owns the QApplication and a QtUiBridge installed
 * at the test time scale, and helpers that read the diagnostic file back and answer modal boxes.
 * The environment's SetUp runs before the first test and its TearDown after the last, when the
 * temporary home is deleted; bridge() reaches the bridge only between the two. BoxAnswerer and
 * answerNextModal both poll the active modal widget with a QTimer, so they act only while the UI
 * thread runs an event loop, such as a box's own or the one inside waitUntil.
 */
#include "UiTestSupport.h"

#include "diagnostics/Globalfunctions.h"
#include "platform/DataDirectory.h"
#include "startup/StartupRules.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace uitest {
namespace {

std::string makeHome()
{
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the string
    // itself becomes the path; it needs a writable buffer, hence data() on a non-const string.
    std::string pattern = (std::filesystem::temp_directory_path() / "rs485-ui-XXXXXX").string();
    // Without its own home a test could touch the real user's files, so failure stops the process
    // instead of going on.
    if (!mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// HOME is replaced before main() runs, so nothing can have read the real one.
const std::string g_home = [] {
    std::string home = makeHome();
    setenv("HOME", home.c_str(), 1);
    // The last argument 0 keeps a platform the caller already chose, while HOME is always
    // overwritten.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return home;
}();

class QtEnvironment final : public testing::Environment {
public:
    void SetUp() override
    {
        // QApplication keeps references to argc and argv for its whole life, so they are static
        // and outlive it.
        static int argc = 1;
        static char name[] = "test_ui";
        static char* argv[] = {name, nullptr};
        m_application = std::make_unique<QApplication>(argc, argv);
        m_bridge = std::make_unique<QtUiBridge>();
        m_bridge->setTimeScaleForTests(TIME_SCALE);
        platform::UiBridge::install(m_bridge.get());
        platform::dataDirectory(); // creates it
    }

    void TearDown() override
    {
        // Reverse of SetUp: the bridge is uninstalled before it is destroyed, so no caller can
        // reach a deleted bridge.
        platform::UiBridge::install(nullptr);
        m_bridge.reset();
        m_application.reset();
        std::error_code ignored;
        std::filesystem::remove_all(g_home, ignored);
    }

    QtUiBridge& bridge() { return *m_bridge; }

private:
    std::unique_ptr<QApplication> m_application;
    std::unique_ptr<QtUiBridge> m_bridge;
};

// gtest owns and deletes the environment; the pointer is kept only to reach its bridge.
QtEnvironment* const g_environment = static_cast<QtEnvironment*>(testing::AddGlobalTestEnvironment(new QtEnvironment));

} // namespace

const std::string& homeDirectory()
{
    return g_home;
}

std::string dataDirectory()
{
    return platform::dataDirectory();
}

QtUiBridge& bridge()
{
    return g_environment->bridge();
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    return QTest::qWaitFor(pred, timeoutMs);
}

void reportErrorsToFile()
{
    configureErrors(LOG_TO_FILE, dataDirectory(), startup::APPLICATION_NAME);
    configureLog(0, 255, false, true, startup::APPLICATION_NAME);
}

std::string diagnosticFile()
{
    // A missing file leaves the stream unopened, nothing is copied and the text stays empty.
    std::ifstream in(dataDirectory() + "/Error_" + startup::APPLICATION_NAME + ".log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void reportErrorsToFileAndBoxes()
{
    configureErrors(LOG_TO_FILE | LOG_TO_MESSAGEBOX, dataDirectory(), startup::APPLICATION_NAME);
    configureLog(0, 255, false, true, startup::APPLICATION_NAME);
}

BoxAnswerer::BoxAnswerer(bool yes, int afterMs) : m_poll(new QTimer)
{
    m_poll->setInterval(10);
    // Each new box is timed from its first sighting, its text recorded and onBox asked once; with
    // afterMs 700 and a 10 ms poll, a box is clicked on the first tick at least 700 ms after it
    // was seen.
    QObject::connect(m_poll, &QTimer::timeout, m_poll, [this, yes, afterMs] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        if (box != m_current) {
            m_current = box;
            m_since = std::chrono::steady_clock::now();
            m_texts << box->text();
            m_takenOver = onBox && onBox(box);
        }
        if (m_takenOver || std::chrono::steady_clock::now() - m_since < std::chrono::milliseconds(afterMs))
            return;
        // A question gets Yes or No as asked; any other box falls back to its Ok button.
        QAbstractButton* answer = box->button(yes ? QMessageBox::Yes : QMessageBox::No);
        if (!answer)
            answer = box->button(QMessageBox::Ok);
        m_current = nullptr; // the next box may reuse its address
        if (answer)
            answer->click();
    });
    m_poll->start();
}

BoxAnswerer::~BoxAnswerer()
{
    // Deleting the timer stops it, so the lambda that captures this never runs after the answerer
    // is gone.
    delete m_poll;
}

void answerNextModal(std::function<bool(QWidget*)> answer)
{
    // The timer has no parent: it polls every 5 ms and deletes itself with deleteLater once answer
    // reports the dialog handled.
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        QWidget* modal = QApplication::activeModalWidget();
        // Returning false leaves the modal alone and keeps polling, so answer can skip dialogs it
        // is not after.
        if (modal && modal->isVisible() && answer(modal)) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start();
}

} // namespace uitest
