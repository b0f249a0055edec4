// The clock of the simulated host's waits: message-pump timers and waits (wh_message.h), process run times
// and process waits (wh_command.h), the disk-change notifier's look besides its watch of the host. Their
// times are virtual milliseconds of the library's clock, turned into real durations by the clock installed
// with SetWaitClock (the libraries install bl::BlClock::RealDuration, so that tests that speed time up speed
// these waits up too); without one they are real milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace winhost {

using WaitClock = std::chrono::steady_clock::duration (*)(int64_t virtual_ms);
void SetWaitClock(WaitClock clock);

// The real duration of `virtual_ms` (negative counts as 0) on the installed clock.
std::chrono::steady_clock::duration WaitDuration(int64_t virtual_ms);

}  // namespace winhost
