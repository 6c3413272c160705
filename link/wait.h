// Time and the bounded waits of the transports.
//
// Every wait of a transport goes through its Channel's clock and readiness wait (the system
// clock and poll() for a device or a socket, simulated time for an in-memory line), in slices of
// at most 20 ms, with FrontEnd::OnWait() after every slice and FrontEnd::CancelRequested()
// before every slice.
#pragma once

#include <chrono>
#include <cstdint>

namespace quill {

class Channel;
class FrontEnd;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Ms = std::chrono::milliseconds;

// The longest stretch any wait goes without calling FrontEnd::OnWait.
inline constexpr Ms kWaitHookInterval{20};

// Milliseconds left from `now` until `deadline`, at least 0, rounded up so that a poll() with this
// timeout never returns before the deadline it serves.
int MsUntil(TimePoint now, TimePoint deadline);

enum class WaitEnd : std::uint8_t {
    Ready,      // one of the events came (WaitOutcome::ready says which)
    Deadline,   // the deadline came first
    Cancelled,  // the front end asked to stop
};

struct WaitOutcome {
    WaitEnd end = WaitEnd::Deadline;
    int ready = 0;  // Channel::kReadable / kWritable / kHangup bits
};

// Waits on `channel` until one of `events` is ready or `deadline` has come. `events` 0 is a plain
// pause. Returns at once (Deadline) when the deadline has passed.
WaitOutcome WaitOn(Channel& channel, FrontEnd& frontEnd, int events, TimePoint deadline);

}  // namespace quill
