// One reader of a fleet: its attempts (each a job of its own), the retries and their back-off,
// the wait for it to come back, its journal line and its end on the board.
#include "cli/fleet_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/interrupt.h"
#include "cli/trace_dir.h"
#include "cli/wait_back.h"

namespace quill::cli::detail {

bool Retryable(const ReaderOutcome& outcome) {
    if (outcome.imageUnread) {
        return false;
    }
    switch (outcome.step) {
        case UpgradeStep::LinkOpenFailed:
        case UpgradeStep::FrameNotSent:
        case UpgradeStep::ReplyShort:
        case UpgradeStep::Cancelled:
        case UpgradeStep::NoSync:
        case UpgradeStep::BlockFailed:
        case UpgradeStep::EotFailed:
        case UpgradeStep::ShortTransfer:
            return true;
        default:
            return false;
    }
}

void FleetFrontEnd::ShowMessage(std::string_view text) {
    fleet_.Message(index_, text);
}

void FleetFrontEnd::OnBytes(bool toReader, const std::uint8_t* bytes, int count) {
    if (trace_ != nullptr) {
        trace_->OnBytes(toReader, bytes, count);
    }
}

void FleetFrontEnd::ReaderHeard() {
    fleet_.Heard(index_);  // for the live view's "no answer for N s"
}

void FleetFrontEnd::LinkOpened() {
    if (trace_ != nullptr) {
        trace_->LinkOpened();
    }
}

void FleetFrontEnd::LinkClosed() {
    if (trace_ != nullptr) {
        trace_->LinkClosed();
    }
}

bool Fleet::PrepareTrace(int index, int attempt, LinkTrace& trace, std::string* path) {
    if (!options_.traceDir) {
        return false;
    }
    const auto i = static_cast<std::size_t>(index);
    *path = TracePath(*options_.traceDir, traceStems_[i], attempt);
    std::string why;
    if (!trace.Prepare(*path, options_.firmware, &why)) {
        // Checked before the fleet began; a file put in its way since is left alone.
        const std::lock_guard lock(mutex_);
        Post({Event::Kind::Note, -1, 0, 0, 0,
              readers_[i].name + ": " + why + "; this attempt goes on without a trace"});
        path->clear();
        return false;
    }
    trace.Note(DescribeLink(readers_[i].link));
    trace.Note("reader: " + readers_[i].name + ", attempt " + std::to_string(attempt));
    return true;
}

void Fleet::CountWaveFailure() {
    ++waveFailures_;
    // "Reach": failures * 100 >= P * readers, so that 5% of 4 readers is reached by 1 failure
    // (a share is never rounded down to nothing) and 50% of 3 by 2.
    if (options_.maxFailuresPercent > 0 && thresholdWave_ == 0 &&
        static_cast<long>(waveFailures_) * 100 >=
            static_cast<long>(options_.maxFailuresPercent) * waveReaders_) {
        thresholdWave_ = wave_;
        thresholdFailures_ = waveFailures_;
        thresholdReaders_ = waveReaders_;
        budgetSpent_.Raise();
    }
}

void FleetFrontEnd::OnWait() {
    if (!toldWaitingForTheEnd_ && eotSent_ && InterruptRequested() &&
        !::quill::cli::StopNowRequested()) {
        toldWaitingForTheEnd_ = true;
        fleet_.Message(index_, kWaitingForTheEndNote);
    }
}

void FleetFrontEnd::TransferBegan(std::int32_t total, const StallWatch& /*stall*/) {
    fleet_.ProgressBegin(index_, total);
}

void FleetFrontEnd::Progress(std::int32_t position) {
    fleet_.ProgressSet(index_, position);
}

bool Fleet::Backoff(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (StopStarting()) {
                return false;
            }
        }
        if (Clock::now() >= until) {
            return true;
        }
        // Until the delay is over, a stop, or the failure budget spent by another run.
        WaitReady(budgetSpent_.get(), WaitFor::Readable, until, StopWakeFd(false));
    }
}

void Fleet::RunReader(int index) {
    const auto i = static_cast<std::size_t>(index);
    const FleetReader& reader = readers_[i];
    Slot& slot = slots_[i];
    FleetRecord& record = records_[i];
    record.began = SecondsSince(began_);
    ReaderOutcome outcome;
    for (int attempt = 1;; ++attempt) {
        {
            const std::lock_guard lock(mutex_);
            slot.running = true;
            slot.attempt = attempt;
            slot.total.store(0);
            slot.position.store(0);
        }
        record.attempts = attempt;
        LinkTrace trace;  // --trace-dir: this attempt's own
        std::string tracePath;
        const bool traced = PrepareTrace(index, attempt, trace, &tracePath);
        FleetFrontEnd frontEnd(*this, index, traced ? &trace : nullptr);
        DeviceLink link(frontEnd);  // this run's one link
        link.SetTap(&frontEnd);     // it feeds the attempt's trace
        const UpgradeJob job{image_, reader.link, credentials_};
        outcome = RunEngineJob(job, frontEnd, link, &frontEnd, refusalNote_);
        if (traced) {
            trace.Note("outcome: " + outcome.status);
            if (!outcome.reason.empty()) {
                trace.Note("reason: " + outcome.reason);
            }
            if (trace.writeError() != 0) {
                const std::lock_guard lock(mutex_);
                Post({Event::Kind::Note, -1, 0, 0, 0,
                      reader.name + ": the trace file " + tracePath + " could not be written: " +
                          std::strerror(trace.writeError()) + " (the upgrade went on without it)"});
            }
        }
        record.trace = tracePath;
        if (outcome.ok || !Retryable(outcome) || attempt > options_.retries) {
            break;
        }
        const int delay = static_cast<int>(std::min<std::int64_t>(
            static_cast<std::int64_t>(options_.retryDelayMs) << std::min(attempt - 1, 16),
            kMaxBackoffMs));
        {
            const std::lock_guard lock(mutex_);
            slot.running = false;
            slot.retrying = true;
            char text[64];
            std::snprintf(text, sizeof text, "retry %d of %d in %.1f s: ", attempt,
                          options_.retries, delay / 1000.0);
            Post({Event::Kind::Note, -1, 0, 0, 0, reader.name + ": " + text + outcome.reason});
        }
        const bool retry = Backoff(delay);
        {
            const std::lock_guard lock(mutex_);
            slot.retrying = false;
        }
        if (!retry) {
            if (InterruptRequested()) {
                // Stopped while waiting for the retry: what ends it is the stop, not the
                // failure before it (which the retry note has shown).
                UpgradeReport stopped;
                stopped.step = UpgradeStep::Interrupted;
                stopped.opened = outcome.opened;
                outcome.step = stopped.step;
                outcome.result = ReaderResult::Failed;
                outcome.status = kTextFail;
                outcome.reason = DescribeFailure(stopped);
                outcome.exitStatus = ExitStatusOf(stopped);
            }
            break;
        }
    }
    // --wait-back: an upgraded reader over TCP is waited for until it has restarted and accepts
    // again (this worker, and so the wave, waits with it); a serial one is not probed.
    if (outcome.ok && options_.waitBackMs > 0) {
        if (IsSerial(reader.link.mode)) {
            outcome.back.result = BackResult::NotProbed;
        } else {
            {
                const std::lock_guard lock(mutex_);
                slot.waitingBack = true;
                slot.waitBegan = Clock::now();
                char text[96];
                std::snprintf(text, sizeof text,
                              ": upgraded; waiting up to %.1f s for it to restart and come back",
                              options_.waitBackMs / 1000.0);
                Post({Event::Kind::Note, -1, 0, 0, 0, reader.name + text});
            }
            outcome.back = WaitForReaderBack(
                reader.link, options_.waitBackMs, [] { return InterruptRequested(); },
                StopWakeFd(false));
            const std::lock_guard lock(mutex_);
            slot.waitingBack = false;
        }
        if (outcome.back.failed()) {
            outcome.result = ReaderResult::NotBack;
        }
    }
    // The record is this worker's until the Ended event is posted; the main thread reads it
    // only after taking that event.
    record.outcome = std::move(outcome);
    record.ended = SecondsSince(began_);
    record.time = UtcNow();
    std::string journalProblem;
    if (journal_ != nullptr) {
        // Synced before the outcome is shown: what the operator has seen is in the journal. The
        // journal's thread writes and syncs it while this run waits as for a reader's answer
        // (no lock held: the other runs of the loop go on, and may hand in their lines).
        bool failedBefore = false;
        {
            const std::lock_guard lock(journalMutex_);
            failedBefore = !journalError_.empty();
        }
        std::string why;
        if (!failedBefore && !journal_->AppendInTurn(FormatFleetRecord(record, sha256_), &why) &&
            !why.empty()) {
            const std::lock_guard lock(journalMutex_);
            if (journalError_.empty()) {
                journalError_ = why;
                journalProblem = "the journal could not be written (" + why +
                                 "); outcomes from here on are not in it";
            }
        }
    }
    const std::lock_guard lock(mutex_);
    slot.running = false;
    (record.outcome.result == ReaderResult::Upgraded      ? upgraded_
     : record.outcome.result == ReaderResult::NotBack     ? notBack_
     : record.outcome.result == ReaderResult::Unconfirmed ? unconfirmed_
                                                          : failed_) += 1;
    if (record.outcome.result == ReaderResult::Failed ||
        record.outcome.result == ReaderResult::NotBack) {
        CountWaveFailure();
    }
    if (options_.maxFailures > 0 && failed_ + notBack_ >= options_.maxFailures) {
        budgetSpent_.Raise();
    }
    bytesDone_ += static_cast<std::int64_t>(image_.size());
    if (!journalProblem.empty()) {
        Post({Event::Kind::Note, -1, 0, 0, 0, journalProblem});
    }
    Post({Event::Kind::Ended, index, 0, 0, 0, {}});
    changed_.notify_all();
}

}  // namespace quill::cli::detail
