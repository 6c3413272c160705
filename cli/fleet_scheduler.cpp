// The fleet's waves: up to --jobs runs take readers from the wave's queue, all driven by one
// thread's poll loop, while the main thread shows the board; what never started is accounted
// for at the end.
#include "cli/fleet_run.h"

#include <algorithm>
#include <memory>

#include "cli/interrupt.h"
#include "link/poll_loop.h"

namespace quill::cli::detail {

void Fleet::NoRunCanStart() {
    queue_.clear();
    noThreads_ = true;
    Post({Event::Kind::Note, -1, 0, 0, 0, "cannot start a worker thread; the wave cannot run"});
}

void Fleet::DriveWave() {
    PollLoop loop(kRunStackBytes);
    int starting = 0;
    {
        const std::lock_guard lock(mutex_);
        starting = active_;
    }
    for (int k = 0; k < starting; ++k) {
        if (!loop.Spawn([this] { Work(); })) {
            // Fewer runs than asked: those that run take the rest of the queue.
            const std::lock_guard lock(mutex_);
            active_ -= starting - k;
            if (k == 0) {
                NoRunCanStart();
            }
            changed_.notify_all();
            break;
        }
    }
    loop.Run();
}

void Fleet::Work() {
    for (;;) {
        int index = -1;
        {
            const std::lock_guard lock(mutex_);
            if (!queue_.empty() && !StopStarting()) {
                index = queue_.front();
                queue_.pop_front();
                pending_[static_cast<std::size_t>(index)] = false;
            }
            if (index < 0) {
                --active_;
                changed_.notify_all();
                return;
            }
        }
        RunReader(index);
    }
}

int Fleet::Run() {
    // Readers the journal shows upgraded with this image come first, as skipped.
    if (journal_ != nullptr && !options_.force) {
        for (std::size_t i = 0; i < readers_.size(); ++i) {
            if (journal_->Upgraded(readers_[i].target, sha256_)) {
                pending_[i] = false;
                records_[i].result = FleetRecord::Result::Skipped;
                records_[i].outcome.reason = "upgraded with this image at " +
                                             journal_->UpgradedAt(readers_[i].target, sha256_);
                ++skipped_;
                view_.Ended(records_[i], sha256_);
            }
        }
    }
    if (options_.waitBackMs > 0 &&
        std::any_of(readers_.begin(), readers_.end(),
                    [](const FleetReader& r) { return IsSerial(r.link.mode); })) {
        view_.Note("--wait-back: serial readers are not probed; no wave waits for them");
    }
    for (int wave = 1; wave <= waves_; ++wave) {
        std::size_t count = 0;
        {
            const std::lock_guard lock(mutex_);
            if (StopStarting()) {
                break;
            }
            for (std::size_t i = 0; i < readers_.size(); ++i) {
                if (readers_[i].wave == wave && pending_[i]) {
                    queue_.push_back(static_cast<int>(i));
                }
            }
            count = queue_.size();
            active_ = static_cast<int>(
                std::min<std::size_t>(count, static_cast<std::size_t>(options_.jobs)));
        }
        if (count == 0) {
            continue;
        }
        // One thread drives every run of the wave, however many --jobs allows at once.
        std::unique_ptr<Worker> driver;
        try {
            driver = std::make_unique<Worker>([this] { DriveWave(); });
        } catch (const std::system_error&) {
            const std::lock_guard lock(mutex_);
            active_ = 0;
            NoRunCanStart();
        }
        std::deque<Event> events;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait_for(lock, options_.quiet ? kPipeTick : kLiveRedraw);
            const bool running = active_ > 0;
            events.swap(events_);
            const std::vector<InFlight> inFlight = InFlightNow();
            const FleetCounts counts = Counts();
            lock.unlock();  // the output may block; the runs must not wait for it
            Show(events);
            view_.Draw(inFlight, counts);
            lock.lock();
            if (!running) {
                break;
            }
        }
        queue_.clear();
        events.swap(events_);
        lock.unlock();
        Show(events);
        driver.reset();  // joins
    }
    // What never started: after an interrupt, or once the failure budget was spent.
    const bool interrupted = InterruptRequested();
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        if (pending_[i]) {
            pending_[i] = false;
            records_[i].result = FleetRecord::Result::NotStarted;
            records_[i].outcome.reason =
                interrupted && OutputLost() && InterruptSignal() == 0
                    ? std::string("stopped before it started: the output could not be written")
                : interrupted ? std::string("interrupted before it started")
                : noThreads_  ? std::string("no worker thread could be started")
                              : "the failure budget (--max-failures " +
                                   std::to_string(options_.maxFailures) + ") was spent";
            ++notStarted_;
            view_.Ended(records_[i], sha256_);
        }
    }
    if (!journalError_.empty()) {
        view_.Note("the journal " + *options_.journal + " is incomplete: " + journalError_);
    }
    FleetCounts counts = Counts();
    counts.journalIncomplete = !journalError_.empty();
    view_.Finish(records_, counts, sha256_, SecondsSince(began_), interrupted);
    int status =
        failed_ > 0 || unconfirmed_ > 0 || notStarted_ > 0 || notBack_ > 0 ? kExitFailed : kExitOk;
    if (!view_.outputOk()) {
        status = status == kExitOk ? kExitOutput : status;
    }
    // A journal without every outcome misleads the next run (it would upgrade a reader again or
    // skip one that failed): that outweighs a failed reader and unwritten output.
    if (counts.journalIncomplete) {
        status = kExitJournal;
    }
    return InterruptExitStatus(status);
}

}  // namespace quill::cli::detail
