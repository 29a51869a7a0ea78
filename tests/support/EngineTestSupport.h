/*
 * Declares the recorded event, which compares equal on code, value, text and direct alone. Also
 * declares an owner that keeps every event it is given and answers the check-only question from an
 * atomic flag that a test may set at any time.
 */
#pragma once
// An engine owner that records every event, for the engine's tests.
#include "engine/Fwupgraderrs485.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace enginetest {

struct Event {
    int code = 0;
    int value = 0;
    std::string text;
    bool direct = false;
    bool onUiThread = false;
    std::chrono::steady_clock::time_point at{}; // when it was raised; not compared
    friend bool operator==(const Event& a, const Event& b)
    {
        return a.code == b.code && a.value == b.value && a.text == b.text && a.direct == b.direct;
    }
};

bool isFinal(int code);

class RecordingOwner final : public KWOIUpgraderOwner {
public:
    void fwUpgraderEvent(int code, int value, const std::string& text, bool direct) override;
    // Read through the atomic, so a test thread may set checkOnly while the engine runs.
    bool isCheckDeviceOnly() const override { return checkOnly.load(); }

    std::vector<Event> events() const;
    std::vector<std::string> messages() const;
    std::vector<int> progressValues() const;
    int finalCount() const;
    bool ended() const { return finalCount() > 0; }
    void clear();

    std::atomic<bool> checkOnly{false};

private:
    mutable std::mutex m_lock;
    std::vector<Event> m_events;
};

constexpr int32_t version(int major, int minor)
{
    // The major number goes in the high 16 bits and the minor in the low 16 bits: version(1, 5) is
    // 0x00010005.
    return int32_t(uint32_t(major) << 16 | uint32_t(minor));
}

} // namespace enginetest
