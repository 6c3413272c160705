#include "link/wait.h"

#include <poll.h>

#include <algorithm>
#include <limits>

#include "link/channel.h"
#include "link/fiber.h"
#include "link/frontend.h"

namespace quill {

int MsUntil(TimePoint now, TimePoint deadline) {
    if (deadline <= now) {
        return 0;
    }
    // A deadline that is as good as none (TimePoint::max()) waits as long as poll() can.
    const auto ms = std::chrono::ceil<Ms>(deadline - now).count();
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(ms);
}

namespace {
thread_local WaitDriver* tDriver = nullptr;
}  // namespace

ScopedWaitDriver::ScopedWaitDriver(WaitDriver& driver) : before_(tDriver) {
    tDriver = &driver;
}

ScopedWaitDriver::~ScopedWaitDriver() {
    tDriver = before_;
}

short PollEventsOf(WaitFor events) {
    return static_cast<short>(WatchesReadable(events)   ? POLLIN
                              : WatchesWritable(events) ? POLLOUT
                                                        : 0);
}

Ready ReadyOf(short revents, WaitFor events) {
    Ready ready;
    if (WatchesReadable(events) && (revents & POLLIN) != 0) {
        ready |= Ready::Readable();
    }
    if (WatchesWritable(events) && (revents & POLLOUT) != 0) {
        ready |= Ready::Writable();
    }
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        ready |= Ready::Hangup();
    }
    return ready;
}

Ready WaitReady(int fd, WaitFor events, TimePoint until, int stopFd) {
    if (fd < 0) {
        events = WaitFor::Nothing;
    }
    if (tDriver != nullptr && Fiber::InFiber()) {
        return tDriver->Wait(fd, events, until, stopFd);
    }
    pollfd pfds[2] = {{fd, PollEventsOf(events), 0}, {stopFd, POLLIN, 0}};
    const int timeout = MsUntil(Clock::now(), until);
    // A plain pause watches nothing but the stop.
    const bool pause = events == WaitFor::Nothing;
    pollfd* first = pause ? &pfds[1] : &pfds[0];
    const nfds_t count = (pause ? 0 : 1) + (stopFd >= 0 ? 1 : 0);
    if (::poll(count > 0 ? first : nullptr, count, timeout) <= 0) {
        return {};
    }
    Ready ready = pause ? Ready() : ReadyOf(pfds[0].revents, events);
    if (stopFd >= 0 && (pfds[1].revents & POLLIN) != 0) {
        ready |= Ready::Stopped();
    }
    return ready;
}

bool StopReached(RunHooks& frontEnd, StopAt at) {
    return at == StopAt::FirstStop ? frontEnd.CancelRequested() : frontEnd.StopNowRequested();
}

LinkResult WaitOn(Channel& channel, RunHooks& frontEnd, WaitFor events, TimePoint deadline,
                  StopAt stopAt) {
    const Ms interval = frontEnd.WaitHookInterval();
    TimePoint looked = channel.Now();  // when the wait last looked at the line
    bool firstStopSeen = false;        // the first stop's descriptor woke this wait
    for (;;) {
        if (StopReached(frontEnd, stopAt)) {
            return {.error = LinkError::Cancelled};
        }
        const TimePoint now = channel.Now();
        if (now >= deadline) {
            // A process that was not running for a long stretch (stopped with Ctrl-Z) looks once
            // more: an answer that came in time must not count for none, and then be taken for
            // the answer to the resend. An ordinary late wake-up does not, so that an answer
            // just after the limit stays one after it.
            if (events != WaitFor::Nothing && now - looked >= kStalledWait) {
                const Ready ready = channel.Wait(events, now, -1);
                if (ready.answers(events)) {
                    return {.ready = ready};
                }
            }
            return {.error = LinkError::TimedOut};
        }
        const TimePoint slice = std::min(deadline, now + interval);
        // A long sleep that ends when it was meant to is no stall: the wait counts as running
        // until the last hook interval before the planned wake-up.
        looked = std::max(now, slice - kWaitHookInterval);
        // The first stop wakes every wait once, also one that only a second stop ends (its hook
        // tells the operator why it goes on, also when the stop came just before the wait);
        // after that, only the second stop does.
        const int stopFd = frontEnd.StopFd(firstStopSeen ? StopAt::SecondStop : StopAt::FirstStop);
        const Ready ready = channel.Wait(events, slice, stopFd);
        frontEnd.OnWait();
        if (ready.answers(events)) {
            return {.ready = ready};
        }
        if (ready.stopped()) {
            firstStopSeen = true;  // the stop itself is seen at the top of the loop
        }
    }
}

}  // namespace quill
