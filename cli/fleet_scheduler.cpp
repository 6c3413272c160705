// The fleet's waves: up to --jobs runs take readers from the wave's queue, all driven by one
// thread's poll loop, while the main thread shows the board; what never started is accounted
// for at the end.
#include "cli/fleet_run.h"

#include <algorithm>
#include <memory>

#include "cli/fleet_pause.h"
#include "cli/interrupt.h"
#include "cli/trace_dir.h"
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

bool Fleet::PauseAfter(int wave) {
    int upgraded = 0;
    int failed = 0;
    int skipped = 0;
    int notBack = 0;
    int left = 0;
    int readers = 0;
    {
        const std::lock_guard lock(mutex_);
        // A wave this run did not upgrade a reader of (the journal skipped them all) was looked
        // at in an earlier run: no pause for it again.
        if (waveReaders_ == 0 || StopStarting()) {
            return true;
        }
        for (std::size_t i = 0; i < readers_.size(); ++i) {
            if (readers_[i].wave == wave) {
                ++readers;
                const ReaderResult r = records_[i].outcome.result;
                upgraded += r == ReaderResult::Upgraded ? 1 : 0;
                skipped += r == ReaderResult::Skipped ? 1 : 0;
                notBack += r == ReaderResult::NotBack ? 1 : 0;
                failed += r == ReaderResult::Failed || r == ReaderResult::Unconfirmed ? 1 : 0;
            } else if (readers_[i].wave > wave && pending_[i]) {
                ++left;
            }
        }
    }
    const std::string summary =
        "wave " + std::to_string(wave) + " of " + std::to_string(waves_) + " ended: " +
        std::to_string(readers) + " reader" + (readers == 1 ? "" : "s") + ", " +
        std::to_string(upgraded) + " upgraded, " + std::to_string(failed) + " failed, " +
        (notBack > 0 ? std::to_string(notBack) + " not back, " : std::string()) +
        std::to_string(skipped) + " skipped";
    view_.Note(summary);
    const PauseAnswer answer = AskOnTerminal(
        "quillmere-cli: " + summary,
        "quillmere-cli: start wave " + std::to_string(wave + 1) + " of " +
            std::to_string(waves_) + " (" + std::to_string(left) + " reader" +
            (left == 1 ? "" : "s") + " left)?");
    switch (answer) {
        case PauseAnswer::GoOn:
            return true;
        case PauseAnswer::Interrupted:
            return false;  // ends as an interrupt between two waves does
        case PauseAnswer::Stop:
        case PauseAnswer::NoTerminal:
            break;
    }
    pausedAfter_ = wave;
    view_.Note("paused after wave " + std::to_string(wave) +
               (answer == PauseAnswer::NoTerminal ? " (--pause-after-wave; no terminal to ask)"
                                                  : " (--pause-after-wave)") +
               (options_.journal
                    ? "; run again with the journal " + *options_.journal + " to go on with wave " +
                          std::to_string(wave + 1)
                    : "; without --journal a run again starts at wave 1"));
    return false;
}

int Fleet::Run() {
    if (options_.traceDir) {
        traceStems_ = TraceStems(readers_);
    }
    // Readers the journal shows upgraded with this image come first, as skipped.
    if (journal_ != nullptr && !options_.force) {
        for (std::size_t i = 0; i < readers_.size(); ++i) {
            if (journal_->Upgraded(readers_[i].target, sha256_)) {
                pending_[i] = false;
                records_[i].outcome.result = ReaderResult::Skipped;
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
            wave_ = wave;
            waveReaders_ = static_cast<int>(count);
            waveFailures_ = 0;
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
        if (wave == options_.pauseAfterWave && wave < waves_ && !PauseAfter(wave)) {
            break;
        }
    }
    // What never started: after an interrupt, once the failure budget was spent or a wave's
    // failures reached the threshold, or after a pause.
    const bool interrupted = InterruptRequested();
    const std::lock_guard lock(mutex_);
    const bool budgetSpent =
        options_.maxFailures > 0 && failed_ + notBack_ >= options_.maxFailures;
    int paused = 0;
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        if (pending_[i]) {
            pending_[i] = false;
            records_[i].outcome.result = ReaderResult::NotStarted;
            const bool byPause = !interrupted && !noThreads_ && !budgetSpent &&
                                 thresholdWave_ == 0 && pausedAfter_ > 0;
            records_[i].outcome.reason =
                interrupted && OutputLost() && InterruptSignal() == 0
                    ? std::string("stopped before it started: the output could not be written")
                : interrupted ? std::string("interrupted before it started")
                : noThreads_  ? std::string("no worker thread could be started")
                : budgetSpent ? "the failure budget (--max-failures " +
                                    std::to_string(options_.maxFailures) + ") was spent"
                : thresholdWave_ > 0
                    ? "the failure threshold (--max-failures " +
                          std::to_string(options_.maxFailuresPercent) + "%) was reached in wave " +
                          std::to_string(thresholdWave_) + ": " +
                          std::to_string(thresholdFailures_) + " of " +
                          std::to_string(thresholdReaders_) + " readers failed"
                    : "paused after wave " + std::to_string(pausedAfter_) +
                          " (--pause-after-wave)";
            ++notStarted_;
            paused += byPause ? 1 : 0;
            view_.Ended(records_[i], sha256_);
        }
    }
    if (!journalError_.empty()) {
        view_.Note("the journal " + *options_.journal + " is incomplete: " + journalError_);
    }
    FleetCounts counts = Counts();
    counts.journalIncomplete = !journalError_.empty();
    counts.pausedAfterWave = paused > 0 ? pausedAfter_ : 0;
    counts.paused = paused;
    view_.Finish(records_, counts, sha256_, SecondsSince(began_), interrupted);
    // The readers a pause left for the next run are no failure of this one.
    int status = failed_ > 0 || unconfirmed_ > 0 || notStarted_ > paused || notBack_ > 0
                     ? kExitFailed
                     : kExitOk;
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
