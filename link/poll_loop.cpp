#include "link/poll_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "link/channel.h"

namespace quill {

// What is ready is read with the poll() rules (ReadyOf); epoll's flags have the same values.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
              EPOLLHUP == POLLHUP);

PollLoop::PollLoop(std::size_t stackBytes)
    : stackBytes_(stackBytes), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool PollLoop::Spawn(std::function<void()> body) {
    if (!epoll_) {
        return false;
    }
    auto fiber = std::make_unique<Fiber>(std::move(body), stackBytes_);
    if (!fiber->ok()) {
        return false;
    }
    tasks_.push_back(Task{std::move(fiber)});
    return true;
}

void PollLoop::Interest(int fd, WaitFor events, int delta) {
    if (fd < 0 || events == WaitFor::Nothing) {
        return;
    }
    const auto at = static_cast<std::size_t>(fd);
    if (at >= watches_.size()) {
        watches_.resize(at + 1);
    }
    Watch& w = watches_[at];
    if (WatchesReadable(events)) {
        w.readers += delta;
    }
    if (WatchesWritable(events)) {
        w.writers += delta;
    }
    const std::uint32_t want = (w.readers > 0 ? EPOLLIN : 0u) | (w.writers > 0 ? EPOLLOUT : 0u);
    if (want == w.registered) {
        return;
    }
    epoll_event change{};
    change.events = want;
    change.data.fd = fd;
    const int op = w.registered == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    // A descriptor epoll cannot watch leaves its waiters to their deadlines.
    ::epoll_ctl(epoll_.get(), op, fd, &change);
    w.registered = want;
}

Ready PollLoop::Wait(int fd, WaitFor events, TimePoint until, int stopFd) {
    Task& task = tasks_[running_];
    task.waiting = true;
    task.fd = fd;
    task.events = fd >= 0 ? events : WaitFor::Nothing;
    task.stopFd = stopFd;
    task.until = until;
    task.ready = Ready();
    if (manyRuns_) {
        Interest(task.fd, task.events, 1);
        Interest(stopFd, WaitFor::Readable, 1);
    }
    Fiber::Suspend();
    // Resumed by Run() once the wait ended; the task may have moved in the vector meanwhile.
    return tasks_[running_].ready;
}

void PollLoop::Run() {
    const ScopedWaitDriver driving(*this);
    // A few runs (the CLI's one) wait in one poll() a round, as a thread of their own would; many
    // (a fleet's wave) in the epoll set, where a wake-up costs what is ready.
    manyRuns_ = tasks_.size() > kFewRuns;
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
        // One wait for every waiting task's line and stop, until the nearest deadline.
        TimePoint nearest = TimePoint::max();
        for (const Task& t : tasks_) {
            nearest = std::min(nearest, t.until);
        }
        const int timeout = nearest == TimePoint::max() ? -1 : MsUntil(Clock::now(), nearest);
        ++polls_;
        if (manyRuns_) {
            WaitInEpoll(timeout);
        } else {
            WaitInPoll(timeout);
        }
    }
}

void PollLoop::WaitInPoll(int timeout) {
    pollSet_.clear();
    for (Task& t : tasks_) {
        t.fdEntry = -1;
        t.stopEntry = -1;
        if (t.events != WaitFor::Nothing) {
            t.fdEntry = static_cast<int>(pollSet_.size());
            pollSet_.push_back({t.fd, PollEventsOf(t.events), 0});
        }
        if (t.stopFd >= 0) {
            t.stopEntry = static_cast<int>(pollSet_.size());
            pollSet_.push_back({t.stopFd, POLLIN, 0});
        }
    }
    const int n = ::poll(pollSet_.data(), pollSet_.size(), timeout);
    const bool failed = n < 0 && errno != EINTR;
    const TimePoint now = Clock::now();
    for (Task& t : tasks_) {
        Ready ready;
        if (n > 0 && t.fdEntry >= 0) {
            ready |= ReadyOf(pollSet_[static_cast<std::size_t>(t.fdEntry)].revents, t.events);
        }
        if (n > 0 && t.stopEntry >= 0 &&
            (pollSet_[static_cast<std::size_t>(t.stopEntry)].revents & POLLIN) != 0) {
            ready |= Ready::Stopped();
        }
        EndWaitIf(t, ready, now, failed);
    }
}

void PollLoop::WaitInEpoll(int timeout) {
    ready_.resize(std::max<std::size_t>(16, 2 * tasks_.size()));
    const int n =
        ::epoll_wait(epoll_.get(), ready_.data(), static_cast<int>(ready_.size()), timeout);
    const bool failed = n < 0 && errno != EINTR;
    for (int k = 0; k < n; ++k) {
        watches_[static_cast<std::size_t>(ready_[static_cast<std::size_t>(k)].data.fd)].revents =
            ready_[static_cast<std::size_t>(k)].events;
    }
    const TimePoint now = Clock::now();
    for (Task& t : tasks_) {
        Ready ready;
        if (t.events != WaitFor::Nothing) {
            ready |= ReadyOf(static_cast<short>(watches_[static_cast<std::size_t>(t.fd)].revents),
                             t.events);
        }
        if (t.stopFd >= 0 &&
            (watches_[static_cast<std::size_t>(t.stopFd)].revents & EPOLLIN) != 0) {
            ready |= Ready::Stopped();
        }
        EndWaitIf(t, ready, now, failed);
    }
    for (int k = 0; k < n; ++k) {
        watches_[static_cast<std::size_t>(ready_[static_cast<std::size_t>(k)].data.fd)].revents = 0;
    }
}

void PollLoop::EndWaitIf(Task& t, Ready ready, TimePoint now, bool failed) {
    // A failed wait (out of memory) ends every wait as if its deadline had come: the runs' own
    // limits decide.
    if (!t.waiting || (ready.none() && now < t.until && !failed)) {
        return;
    }
    t.ready = ready;
    t.waiting = false;
    if (manyRuns_) {
        Interest(t.fd, t.events, -1);
        Interest(t.stopFd, WaitFor::Readable, -1);
    }
}

}  // namespace quill
