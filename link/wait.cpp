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

WaitOutcome WaitOn(Channel& channel, FrontEnd& frontEnd, int events, TimePoint deadline) {
    for (;;) {
        if (frontEnd.CancelRequested()) {
            return {WaitEnd::Cancelled, 0};
        }
        const TimePoint now = channel.Now();
        if (now >= deadline) {
            return {WaitEnd::Deadline, 0};
        }
        const TimePoint slice = std::min(deadline, now + kWaitHookInterval);
        const int ready = channel.Wait(events, slice);
        frontEnd.OnWait();
        if ((ready & events) != 0 || (ready & Channel::kHangup) != 0) {
            return {WaitEnd::Ready, ready};
        }
    }
}

}  // namespace quill
