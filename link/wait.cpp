#include "link/wait.h"

#include <algorithm>

#include "link/channel.h"
#include "link/frontend.h"

namespace quill {

int MsUntil(TimePoint now, TimePoint deadline) {
    if (deadline <= now) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<Ms>(deadline - now).count());
}

bool StopReached(FrontEnd& frontEnd, StopAt at) {
    return at == StopAt::FirstStop ? frontEnd.CancelRequested() : frontEnd.StopNowRequested();
}

WaitOutcome WaitOn(Channel& channel, FrontEnd& frontEnd, int events, TimePoint deadline,
                   StopAt stopAt) {
    const Ms interval = frontEnd.WaitHookInterval();
    TimePoint looked = channel.Now();  // when the wait last looked at the line
    bool firstStopSeen = false;        // the first stop's descriptor woke this wait
    for (;;) {
        if (StopReached(frontEnd, stopAt)) {
            return {WaitEnd::Cancelled, 0};
        }
        const TimePoint now = channel.Now();
        if (now >= deadline) {
            // A process that was not running for a long stretch (stopped with Ctrl-Z) looks once
            // more: an answer that came in time must not count for none, and then be taken for
            // the answer to the resend. An ordinary late wake-up does not, so that an answer
            // just after the limit stays one after it.
            if (events != 0 && now - looked >= kStalledWait) {
                const int ready = channel.Wait(events, now, -1);
                if ((ready & events) != 0 || (ready & Channel::kHangup) != 0) {
                    return {WaitEnd::Ready, ready};
                }
            }
            return {WaitEnd::Deadline, 0};
        }
        const TimePoint slice = std::min(deadline, now + interval);
        // A long sleep that ends when it was meant to is no stall: the wait counts as running
        // until the last hook interval before the planned wake-up.
        looked = std::max(now, slice - kWaitHookInterval);
        // The first stop wakes every wait once, also one that only a second stop ends (its hook
        // tells the operator why it goes on, also when the stop came just before the wait);
        // after that, only the second stop does.
        const int stopFd = frontEnd.StopFd(firstStopSeen ? StopAt::SecondStop : StopAt::FirstStop);
        const int ready = channel.Wait(events, slice, stopFd);
        frontEnd.OnWait();
        if ((ready & events) != 0 || (ready & Channel::kHangup) != 0) {
            return {WaitEnd::Ready, ready};
        }
        if ((ready & Channel::kStopped) != 0) {
            firstStopSeen = true;  // the stop itself is seen at the top of the loop
        }
    }
}

}  // namespace quill
