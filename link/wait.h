// Time helpers for the transports' bounded waits.
#pragma once

#include <chrono>
#include <cstdint>

namespace quill {

class FrontEnd;

using Clock = std::chrono::steady_clock;

// The longest stretch any wait goes without calling FrontEnd::OnWait.
inline constexpr std::chrono::milliseconds kWaitHookInterval{20};

// Milliseconds left until `deadline`, at least 0 and at most kWaitHookInterval, rounded up so that
// a poll() with this timeout never returns before the deadline it serves.
int PollSliceMs(Clock::time_point deadline);

// Sleeps until `deadline`, calling frontEnd.OnWait() at least every 20 ms. Returns at once when
// the deadline has passed. False when it stopped early because frontEnd.CancelRequested().
bool WaitUntil(FrontEnd& frontEnd, Clock::time_point deadline);

// Sleeps `ms` milliseconds with the same hook calls and the same early stop.
bool WaitMs(FrontEnd& frontEnd, std::int32_t ms);

}  // namespace quill
