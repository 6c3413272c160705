#include "app/run_driver.h"

#include "link/channel.h"

namespace quill {

QtRunDriver::QtRunDriver(QObject* parent) : QObject(parent) {
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::PreciseTimer);
    connect(&deadline_, &QTimer::timeout, this, &QtRunDriver::Wake);
}

QtRunDriver::~QtRunDriver() {
    FinishNow();
}

bool QtRunDriver::Start(std::function<void()> body, std::function<void(bool)> ended) {
    if (fiber_ != nullptr) {
        return false;
    }
    error_ = nullptr;
    auto fiber = std::make_unique<Fiber>(
        [this, body = std::move(body)] {
            try {
                body();
            } catch (...) {
                error_ = std::current_exception();
            }
        },
        kStackBytes);
    if (!fiber->ok()) {
        return false;
    }
    fiber_ = std::move(fiber);
    ended_ = std::move(ended);
    Step();
    return true;
}

Ready QtRunDriver::Wait(int fd, WaitFor events, TimePoint until, int stopFd) {
    fd_ = fd;
    events_ = fd >= 0 ? events : WaitFor::Nothing;
    stopFd_ = stopFd;
    until_ = until;
    ready_ = Ready();
    waiting_ = true;
    if (WatchesReadable(events_)) {
        Watch(read_, fd, QSocketNotifier::Read);
    }
    if (WatchesWritable(events_)) {
        Watch(write_, fd, QSocketNotifier::Write);
    }
    if (stopFd >= 0) {
        Watch(stop_, stopFd, QSocketNotifier::Read);
    }
    if (until != TimePoint::max()) {
        deadline_.start(MsUntil(Clock::now(), until));
    }
    Fiber::Suspend();
    return ready_;
}

void QtRunDriver::Watch(std::optional<QSocketNotifier>& notifier, int fd,
                        QSocketNotifier::Type type) {
    if (!notifier || notifier->socket() != fd) {
        // A notifier is made once for a descriptor; later waits only enable it again.
        notifier.reset();
        notifier.emplace(fd, type);
        connect(&*notifier, &QSocketNotifier::activated, this, &QtRunDriver::Wake);
    }
    notifier->setEnabled(true);
}

void QtRunDriver::Disarm() {
    for (auto* notifier : {&read_, &write_, &stop_}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
        }
    }
    deadline_.stop();
}

void QtRunDriver::Wake() {
    if (!waiting_) {
        return;
    }
    // What is ready now, by the same rule as a wait of the thread's own (this is no fiber).
    const Ready ready = WaitReady(fd_, events_, Clock::now(), stopFd_);
    if (ready.none() && Clock::now() < until_) {
        // A notifier that had nothing for this wait after all, or a timer a little early: the
        // wait stays armed.
        if (!deadline_.isActive() && until_ != TimePoint::max()) {
            deadline_.start(MsUntil(Clock::now(), until_));
        }
        return;
    }
    Disarm();
    ready_ = ready;
    waiting_ = false;
    Step();
}

void QtRunDriver::Step() {
    {
        const ScopedWaitDriver driving(*this);
        fiber_->Resume();
    }
    if (!fiber_->finished()) {
        return;  // it waits again
    }
    Disarm();
    fiber_.reset();
    const std::exception_ptr error = std::exchange(error_, nullptr);
    const std::function<void(bool)> ended = std::move(ended_);
    ended_ = nullptr;
    if (ended) {
        ended(error != nullptr);
    }
    if (error != nullptr) {
        std::rethrow_exception(error);
    }
}

void QtRunDriver::FinishNow() {
    while (fiber_ != nullptr) {
        if (waiting_) {
            Disarm();
            ready_ = WaitReady(fd_, events_, until_, stopFd_);
            if (ready_.none() && Clock::now() < until_) {
                continue;  // a signal cut the poll short
            }
            waiting_ = false;
        }
        try {
            Step();
        } catch (...) {
            // Going away: nobody is left to report it to.
        }
    }
}

}  // namespace quill
