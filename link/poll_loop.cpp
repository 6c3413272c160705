#include "link/poll_loop.h"

#include <algorithm>
#include <cerrno>

#include "link/channel.h"

namespace quill {

bool PollLoop::Spawn(std::function<void()> body) {
    auto fiber = std::make_unique<Fiber>(std::move(body), stackBytes_);
    if (!fiber->ok()) {
        return false;
    }
    tasks_.push_back(Task{std::move(fiber)});
    return true;
}

int PollLoop::Wait(int fd, int events, TimePoint until, int stopFd) {
    Task& task = tasks_[running_];
    task.waiting = true;
    task.fd = fd;
    task.events = fd >= 0 ? events : 0;
    task.stopFd = stopFd;
    task.until = until;
    task.ready = 0;
    Fiber::Suspend();
    // Resumed by Run() once the wait ended; the task may have moved in the vector meanwhile.
    return tasks_[running_].ready;
}

void PollLoop::Run() {
    const ScopedWaitDriver driving(*this);
    for (;;) {
        // Run every task that is not waiting, until it waits or ends.
        for (std::size_t i = 0; i < tasks_.size(); ++i) {
            if (!tasks_[i].waiting && !tasks_[i].fiber->finished()) {
                running_ = i;
                tasks_[i].fiber->Resume();
            }
        }
        std::erase_if(tasks_, [](const Task& t) { return t.fiber->finished(); });
        if (tasks_.empty()) {
            return;
        }
        // One poll over every waiting task's line and stop, until the nearest deadline.
        pollSet_.clear();
        TimePoint nearest = TimePoint::max();
        for (Task& t : tasks_) {
            t.fdEntry = -1;
            t.stopEntry = -1;
            if (t.events != 0) {
                t.fdEntry = static_cast<int>(pollSet_.size());
                pollSet_.push_back(
                    {t.fd,
                     static_cast<short>(((t.events & Channel::kReadable) != 0 ? POLLIN : 0) |
                                        ((t.events & Channel::kWritable) != 0 ? POLLOUT : 0)),
                     0});
            }
            if (t.stopFd >= 0) {
                t.stopEntry = static_cast<int>(pollSet_.size());
                pollSet_.push_back({t.stopFd, POLLIN, 0});
            }
            nearest = std::min(nearest, t.until);
        }
        const int timeout = nearest == TimePoint::max() ? -1 : MsUntil(Clock::now(), nearest);
        ++polls_;
        const int n = ::poll(pollSet_.data(), pollSet_.size(), timeout);
        if (n < 0 && errno != EINTR) {
            // Nothing to wait on can fail here but for a lack of memory: end every wait as if
            // its deadline had come, and let the runs' own limits decide.
            for (Task& t : tasks_) {
                t.waiting = false;
            }
            continue;
        }
        const TimePoint now = Clock::now();
        for (Task& t : tasks_) {
            int ready = 0;
            if (n > 0 && t.fdEntry >= 0) {
                ready |=
                    ReadyBitsOf(pollSet_[static_cast<std::size_t>(t.fdEntry)].revents, t.events);
            }
            if (n > 0 && t.stopEntry >= 0 &&
                (pollSet_[static_cast<std::size_t>(t.stopEntry)].revents & POLLIN) != 0) {
                ready |= Channel::kStopped;
            }
            if (ready != 0 || now >= t.until) {
                t.ready = ready;
                t.waiting = false;
            }
        }
    }
}

}  // namespace quill
