// Time and the bounded waits of the transports.
//
// Every wait of a transport goes through its Channel's clock and readiness wait (the system
// clock and poll() for a device or a socket, simulated time for an in-memory line), in slices of
// at most the front end's WaitHookInterval() (20 ms unless it says otherwise), with
// RunHooks::OnWait() after every slice and, before every slice, the stop request that ends the
// wait (StopAt). A front end's StopFd() ends a slice as soon as that stop is asked for.
#pragma once

#include <chrono>
#include <cstdint>

#include "link/link_result.h"
#include "link/ready.h"

namespace quill {

class Channel;
class RunHooks;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Ms = std::chrono::milliseconds;

// The longest stretch a wait goes without calling RunHooks::OnWait, unless the front end asks
// for another (RunHooks::WaitHookInterval).
inline constexpr Ms kWaitHookInterval{20};
// A wait that went this long without looking at the line was not running (a stopped process).
inline constexpr Ms kStalledWait{1000};

// Milliseconds left from `now` until `deadline`, at least 0, rounded up so that a poll() with this
// timeout never returns before the deadline it serves.
int MsUntil(TimePoint now, TimePoint deadline);

// Which stop request ends a wait early.
enum class StopAt : std::uint8_t {
    FirstStop,   // RunHooks::CancelRequested(): before the end of transmission, where a stop helps
    SecondStop,  // only RunHooks::StopNowRequested(): the end of transmission is being confirmed
};

// True when `frontEnd` has asked for the stop that `at` names.
bool StopReached(RunHooks& frontEnd, StopAt at);

// Waits on `channel` until `events` is ready or `deadline` has come. WaitFor::Nothing is a plain
// pause. Returns {None} with what is `ready` once it came (or the line hung up); at once {TimedOut}
// when the deadline has passed, except after a stretch of at least kStalledWait without a look at
// the line (the process was stopped, Ctrl-Z): then it looks once more, without waiting, and returns
// {None} for what is there already. Returns early {Cancelled} once the stop that `stopAt` names has
// been asked for.
LinkResult WaitOn(Channel& channel, RunHooks& frontEnd, WaitFor events, TimePoint deadline,
                  StopAt stopAt);

// Who does the waiting for the runs of a thread that drives many of them (link/poll_loop.h, the
// window's event loop): a run that would block suspends instead, and its driver resumes it.
class WaitDriver {
  public:
    virtual ~WaitDriver() = default;
    // Called from inside a fiber the driver runs (link/fiber.h), as WaitReady below: returns what
    // is ready once something is, or none once `until` has come. The fiber is suspended meanwhile.
    virtual Ready Wait(int fd, WaitFor events, TimePoint until, int stopFd) = 0;
};

// Makes `driver` the calling thread's wait driver for its lifetime (the one before after it).
class ScopedWaitDriver {
  public:
    explicit ScopedWaitDriver(WaitDriver& driver);
    ~ScopedWaitDriver();
    ScopedWaitDriver(const ScopedWaitDriver&) = delete;
    ScopedWaitDriver& operator=(const ScopedWaitDriver&) = delete;

  private:
    WaitDriver* before_;
};

// The one readiness wait under every channel of a device or a socket, and under the tool's own
// waits (a retry's back-off, a reader's coming back): until `fd` has `events` (a hangup is
// always reported) or `until` has come, or, when `stopFd` is not -1, until it has become readable
// (Ready::stopped()). `fd` -1 or WaitFor::Nothing watch nothing but the stop: a pause. Returns
// what is ready, none on the deadline (or early after a signal: callers look at the clock).
// Inside a fiber of a thread with a wait driver, the driver waits; elsewhere poll() does.
Ready WaitReady(int fd, WaitFor events, TimePoint until, int stopFd);
// The poll() events that watch for `events`, and what one poll() entry's revents say is ready
// of `events` (a hangup always).
short PollEventsOf(WaitFor events);
Ready ReadyOf(short revents, WaitFor events);

}  // namespace quill
