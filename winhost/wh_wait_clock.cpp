/*
 * Keeps an optional process-wide function that turns virtual milliseconds into real durations;
 * WaitDuration uses it when one is installed, and plain milliseconds otherwise.
 */
#include "winhost/wh_wait_clock.h"

#include <atomic>

namespace winhost {

namespace {
// Atomic so that the clock can be installed while other threads are reading it.
std::atomic<WaitClock> g_clock{nullptr};
}  // namespace

void SetWaitClock(WaitClock clock) {
    g_clock.store(clock);
}

std::chrono::steady_clock::duration WaitDuration(int64_t virtual_ms) {
    if (virtual_ms < 0) virtual_ms = 0;
    WaitClock clock = g_clock.load();
    if (clock) return clock(virtual_ms);
    return std::chrono::milliseconds(virtual_ms);
}

}  // namespace winhost
