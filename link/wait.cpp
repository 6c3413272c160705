#include "link/wait.h"

#include <time.h>

#include <algorithm>

#include "link/frontend.h"

namespace quill {

int PollSliceMs(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    return static_cast<int>(std::min(ms, kWaitHookInterval).count());
}

bool WaitUntil(FrontEnd& frontEnd, Clock::time_point deadline) {
    for (;;) {
        if (frontEnd.CancelRequested()) {
            return false;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return true;
        }
        const auto slice = std::min<Clock::duration>(
            deadline - now, std::chrono::duration_cast<Clock::duration>(kWaitHookInterval));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        ::nanosleep(&ts, nullptr);  // an early wake-up (signal) just loops
        frontEnd.OnWait();
    }
}

bool WaitMs(FrontEnd& frontEnd, std::int32_t ms) {
    return WaitUntil(frontEnd, Clock::now() + std::chrono::milliseconds(ms));
}

}  // namespace quill
