/*
 * Turns SIGTERM, SIGINT and RequestStop into one flag that is never lowered, plus one byte written
 * to a non-blocking pipe. Idle waiters poll the pipe's read end. InstallSignals must run first to
 * make the pipe; until then, or if pipe2 fails, waits fall back to time slices of at most 100 ms.
 */
#include "sim/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "sim/line.h"

namespace sim {

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

namespace {

// Written once by the handler: readable from then on, it wakes every reader's idle wait.
int g_stopPipe[2] = {-1, -1};

void OnSignal(int) {
    RequestStop();
}

}  // namespace

void RequestStop() {
    g_stop = 1;
    if (g_stopPipe[1] >= 0) {
        const char byte = 1;
        // The byte is never read, so the pipe stays readable for every later poll. If the pipe is
        // full, the write fails without blocking and its result is ignored.
        [[maybe_unused]] const ssize_t put = write(g_stopPipe[1], &byte, 1);
    }
}

void InstallSignals() {
    if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Both ends at -1 make RequestStop skip the write and StopPipe report -1.
        g_stopPipe[0] = g_stopPipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waits return and see the flag
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int StopPipe() {
    return g_stopPipe[0];
}

bool StopWait(int ms) {
    const Clock::time_point until = Clock::now() + Ms{ms < 0 ? 0 : ms};
    while (g_stop == 0) {
        int slice = 100;
        if (ms >= 0) {
            const auto left = std::chrono::duration_cast<Ms>(until - Clock::now());
            if (left.count() <= 0) {
                return true;
            }
            // For example, ms = 250 waits in slices of 100, 100 and 50 ms, rechecking the flag
            // after each.
            slice = static_cast<int>(std::min<long long>(left.count(), 100));
        }
        pollfd watch{g_stopPipe[0], POLLIN, 0};
        // With no pipe, poll gets zero descriptors and simply sleeps for the slice.
        poll(&watch, g_stopPipe[0] >= 0 ? 1 : 0, slice);
    }
    return false;
}

}  // namespace sim
