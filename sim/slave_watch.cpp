/*
 * Keeps a running count of inotify close events on the pty slave. Start must succeed before Closes
 * is called, and because the descriptor is non-blocking, each call drains every queued event and
 * then returns at once.
 */
#include "sim/slave_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace sim {

bool SlaveWatch::Start(const char* slave) {
    fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // IN_CLOSE covers closes both with and without writing.
    return fd_.get() >= 0 && inotify_add_watch(fd_.get(), slave, IN_CLOSE) >= 0;
}

long SlaveWatch::Closes() {
    alignas(inotify_event) char buffer[4096];
    while (true) {
        const ssize_t got = read(fd_.get(), buffer, sizeof buffer);
        // With nothing queued, the non-blocking read fails with EAGAIN instead of waiting.
        if (got <= 0) {
            return closes_;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_CLOSE) != 0) {
                ++closes_;
            }
            // Each record is the fixed header followed by len name bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

}  // namespace sim
