/*
 * Records each engine event under a lock, together with the thread it arrived on and its time.
 * Messages, progress values and the count of final events are then worked out from a copy of that
 * record.
 */
#include "support/EngineTestSupport.h"

namespace enginetest {

bool isFinal(int code)
{
    return code == EVENT_FINISHED || code == EVENT_FAILED || code == EVENT_CHECK_DONE;
}

void RecordingOwner::fwUpgraderEvent(int code, int value, const std::string& text, bool direct)
{
    // The bridge is looked up before the lock is taken; when no bridge is installed, the event
    // counts as off the UI thread.
    platform::UiBridge* ui = platform::UiBridge::current();
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.push_back({code, value, text, direct, ui && ui->isUiThread(), std::chrono::steady_clock::now()});
}

std::vector<Event> RecordingOwner::events() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
}

std::vector<std::string> RecordingOwner::messages() const
{
    std::vector<std::string> lines;
    for (const Event& e : events())
        if (e.code == EVENT_MESSAGE)
            lines.push_back(e.text);
    return lines;
}

std::vector<int> RecordingOwner::progressValues() const
{
    std::vector<int> values;
    for (const Event& e : events())
        if (e.code == EVENT_PROGRESS)
            values.push_back(e.value);
    return values;
}

int RecordingOwner::finalCount() const
{
    int n = 0;
    // Two final events in one run give 2, which the tests compare against 1.
    for (const Event& e : events())
        n += isFinal(e.code);
    return n;
}

void RecordingOwner::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.clear();
}

} // namespace enginetest
