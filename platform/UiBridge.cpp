/*
 * Holds the process-wide bridge pointer and implements the sliced wait. The pointer is stored with
 * release and read with acquire, so a bridge installed before workers start is seen complete.
 */
#include "platform/UiBridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace platform {

namespace {
std::atomic<UiBridge*> g_bridge{nullptr};
}

UiBridge* UiBridge::current()
{
    return g_bridge.load(std::memory_order_acquire);
}

void UiBridge::install(UiBridge* bridge)
{
    g_bridge.store(bridge, std::memory_order_release);
}

uint32_t waitServingUi(Waitable& object, uint32_t ms)
{
    UiBridge* ui = UiBridge::current();
    if (!ui || !ui->isUiThread())
        return object.wait(ms);
    // Short enough that a waiting box or event is hardly delayed, long
    // enough that the wait costs next to nothing.
    constexpr uint32_t SLICE_MS = 5;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        ui->releaseBoxCallers();
        ui->serveWaitingCalls();
        uint32_t slice = SLICE_MS;
        if (ms != INFINITE) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            // Once the limit is spent, one zero wait still reports an end that arrived meanwhile.
            if (spent >= static_cast<long long>(ms))
                return object.wait(0);
            // Example: with ms 12 and 9 spent, the slice is 3, so the wait ends at the limit
            // rather than up to 5 ms past it.
            slice = std::min<uint32_t>(slice, ms - static_cast<uint32_t>(spent));
        }
        const uint32_t result = object.wait(slice);
        if (result != WAIT_TIMEOUT)
            return result;
    }
}

} // namespace platform
