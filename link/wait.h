// Time and the bounded waits of the transports.
//
// Every wait of a transport goes through its Channel's clock and readiness wait (the system
// clock and poll() for a device or a socket, simulated time for an in-memory line), in slices of
// at most the front end's WaitHookInterval() (20 ms unless it says otherwise), with
// FrontEnd::OnWait() after every slice and, before every slice, the stop request that ends the
// wait (StopAt). A front end's StopFd() ends a slice as soon as that stop is asked for.
#pragma once

#include <chrono>
#include <cstdint>

namespace quill {

class Channel;
class FrontEnd;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Ms = std::chrono::milliseconds;

// The longest stretch a wait goes without calling FrontEnd::OnWait, unless the front end asks
// for another (FrontEnd::WaitHookInterval).
inline constexpr Ms kWaitHookInterval{20};
// A wait that went this long without looking at the line was not running (a stopped process).
inline constexpr Ms kStalledWait{1000};

// Milliseconds left from `now` until `deadline`, at least 0, rounded up so that a poll() with this
// timeout never returns before the deadline it serves.
int MsUntil(TimePoint now, TimePoint deadline);

// Which stop request ends a wait early.
enum class StopAt : std::uint8_t {
    FirstStop,   // FrontEnd::CancelRequested(): before the end of transmission, where a stop helps
    SecondStop,  // only FrontEnd::StopNowRequested(): the end of transmission is being confirmed
};

// True when `frontEnd` has asked for the stop that `at` names.
bool StopReached(FrontEnd& frontEnd, StopAt at);

enum class WaitEnd : std::uint8_t {
    Ready,      // one of the events came (WaitOutcome::ready says which)
    Deadline,   // the deadline came first
    Cancelled,  // the front end asked for the stop that ends this wait
};

struct WaitOutcome {
    WaitEnd end = WaitEnd::Deadline;
    int ready = 0;  // Channel::kReadable / kWritable / kHangup bits
};

// Waits on `channel` until one of `events` is ready or `deadline` has come. `events` 0 is a plain
// pause. Returns at once (Deadline) when the deadline has passed, except after a stretch of at
// least kStalledWait without a look at the line (the process was stopped, Ctrl-Z): then it looks
// once more, without waiting, and returns Ready for what is there already. Returns early
// (Cancelled) once the stop that `stopAt` names has been asked for.
WaitOutcome WaitOn(Channel& channel, FrontEnd& frontEnd, int events, TimePoint deadline,
                   StopAt stopAt);

}  // namespace quill
