// The inside of quillmere-cli --fleet, for its own source files: the waves and the thread that
// drives their runs (fleet_scheduler.cpp), one reader's attempts with its retries, wait-back and
// journal line (fleet_reader.cpp), and the board that the runs report to and the main thread shows
// (fleet_board.cpp). RunFleet (fleet.cpp) sets it up. Nothing here is for other callers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "cli/engine_run.h"
#include "cli/fleet_file.h"
#include "cli/fleet_journal.h"
#include "cli/fleet_view.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/trace.h"
#include "link/device_link.h"
#include "link/wait.h"
#include "link/wake_fd.h"
#include "upgrade/upgrade_job.h"

namespace quill::cli::detail {

// The thread that drives a wave's runs; each run has a stack of kRunStackBytes of its own.
inline constexpr std::size_t kWorkerStackBytes = kRunStackBytes;
inline constexpr auto kLiveRedraw = std::chrono::milliseconds(200);
inline constexpr auto kPipeTick = std::chrono::milliseconds(500);
inline constexpr int kMaxBackoffMs = 60 * 1000;

inline double SecondsSince(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A joinable thread with a stack of our size: the one that drives a wave's runs.
class Worker {
  public:
    explicit Worker(std::function<void()> body) : body_(std::move(body)) {
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        ::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
        const int error = ::pthread_create(&thread_, &attr, &Worker::Start, this);
        ::pthread_attr_destroy(&attr);
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "cannot start a worker thread");
        }
    }
    ~Worker() { ::pthread_join(thread_, nullptr); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

  private:
    static void* Start(void* self) {
        static_cast<Worker*>(self)->body_();
        return nullptr;
    }
    std::function<void()> body_;
    pthread_t thread_{};
};

// A reader whose link did not open or whose transfer failed may be tried again; a reader that
// refused (reply byte not zero), an interrupted run and a bad image never are.
bool Retryable(const ReaderOutcome& outcome);

class Fleet;

// One reader's front end for one attempt: its progress and the link's messages onto the board.
// Nothing of it is shared with another reader's run.
class FleetFrontEnd final : public FrontEnd, public LinkTap, public RunEvents {
  public:
    FleetFrontEnd(Fleet& fleet, int index, LinkTrace* trace)
        : fleet_(fleet), index_(index), trace_(trace) {}

    // A message of the link ("Write COM ERROR") goes to the board.
    void ShowMessage(std::string_view text) override;
    // The first SIGINT, SIGTERM or SIGHUP stops every run of the fleet; a second one at once.
    bool CancelRequested() override { return InterruptRequested(); }
    bool StopNowRequested() override { return ::quill::cli::StopNowRequested(); }

    // Tells the operator once when a first stop finds the run waiting for the reader's answer
    // to its end of transmission.
    void OnWait() override;
    // The board is drawn by the main thread: a run's waits wake only for their line, their
    // deadline and a stop.
    Ms WaitHookInterval() override { return kQuietWaitInterval; }
    int StopFd(StopAt at) override { return StopWakeFd(at == StopAt::SecondStop); }
    // LinkTap: feeds the trace.
    void OnBytes(bool toReader, const std::uint8_t* bytes, int count) override;
    // RunEvents: the trace's clock follows the link's opening and closing; the progress and the
    // reader's last byte go to the board.
    void LinkOpened() override;
    void LinkClosed() override;
    void TransferBegan(std::int32_t total, const StallWatch& stall) override;
    void Progress(std::int32_t position) override;
    void ReaderHeard() override;
    void FirstEotWritten() override { eotSent_ = true; }
    void LinkMessage(std::string_view text) override { ShowMessage(text); }

  private:
    Fleet& fleet_;
    int index_;
    LinkTrace* trace_;  // null without --trace-dir
    bool eotSent_ = false;
    bool toldWaitingForTheEnd_ = false;
};

class Fleet {
  public:
    Fleet(const Options& options, const UpgradeCredentials& credentials, std::string refusalNote,
          std::vector<FleetReader> readers, int waves, FirmwareBytes image, std::string sha256,
          FleetView& view, FleetJournal* journal)
        : options_(options),
          credentials_(credentials),
          refusalNote_(std::move(refusalNote)),
          readers_(std::move(readers)),
          waves_(waves),
          image_(std::move(image)),
          sha256_(std::move(sha256)),
          view_(view),
          journal_(journal),
          slots_(readers_.size()),
          records_(readers_.size()) {
        for (std::size_t i = 0; i < readers_.size(); ++i) {
            records_[i].reader = &readers_[i];
        }
    }

    // Runs every wave; returns the exit status.
    int Run();

    // From the runs' front ends, on their threads.
    void ProgressBegin(int index, std::int32_t total);
    void ProgressSet(int index, std::int32_t position);
    void Message(int index, std::string_view text);
    void Heard(int index);

  private:
    struct Slot {
        std::atomic<std::int32_t> total{0};
        std::atomic<std::int32_t> position{0};
        bool running = false;  // under mutex_
        int attempt = 0;       // under mutex_
        std::atomic<int> lastQuarter{-1};
        Clock::time_point transferBegan{};  // under mutex_
        bool waitingBack = false;           // under mutex_
        Clock::time_point waitBegan{};      // under mutex_
        bool retrying = false;              // waiting out the back-off before a retry; mutex_
        // The reader's last byte (or the transfer's beginning), as steady-clock ticks.
        std::atomic<Clock::rep> lastHeard{0};
    };

    // What the runs have to say, for the main thread to show: the runs never write to standard
    // output or error themselves, so a reader of the output that falls behind (a pager, a full
    // pipe) holds up the view and nothing else, never a transfer.
    struct Event {
        enum class Kind { Milestone, Note, Ended } kind = Kind::Note;
        int index = -1;  // Milestone, Ended
        int percent = 0;
        std::int32_t position = 0;
        std::int32_t total = 0;
        std::string text;  // Note
    };
    // Under mutex_.
    void Post(Event event) { events_.push_back(std::move(event)); }
    // Main thread, without mutex_: shows what was posted.
    void Show(std::deque<Event>& events);

    // The wave's driving thread: one poll loop runs the wave's runs.
    void DriveWave();
    // Under mutex_: not one run of the wave could start (no thread, no stack): its readers are
    // left for the end's account, and the board says why.
    void NoRunCanStart();
    // One run of the wave: takes readers from the queue until it is empty or the fleet stops.
    void Work();
    void RunReader(int index);
    // Under mutex_: no new upgrade (or retry) may start.
    bool StopStarting() const {
        return InterruptRequested() || thresholdWave_ > 0 ||
               (options_.maxFailures > 0 && failed_ + notBack_ >= options_.maxFailures);
    }
    // Under mutex_: a reader of the current wave ended failed or not back; with --max-failures
    // P%, a wave whose failures reach P percent of the readers it upgrades stops the fleet.
    void CountWaveFailure();
    // After wave `wave` (--pause-after-wave): true to go on with the next one.
    bool PauseAfter(int wave);
    // The trace of `index`'s attempt `attempt`, prepared, or false (no --trace-dir, or the file
    // may not be written: the board says why).
    bool PrepareTrace(int index, int attempt, LinkTrace& trace, std::string* path);
    // Under mutex_.
    FleetCounts Counts() const;
    std::vector<InFlight> InFlightNow() const;
    // Waits out the back-off before a retry; false when the fleet stops meanwhile.
    bool Backoff(int ms);

    const Options& options_;
    const UpgradeCredentials& credentials_;
    const std::string refusalNote_;  // added to a refusal's reason
    const std::vector<FleetReader> readers_;
    const int waves_;
    const FirmwareBytes image_;  // every reader's job shares these bytes
    const std::string sha256_;
    FleetView& view_;
    FleetJournal* journal_;
    const Clock::time_point began_ = Clock::now();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::vector<FleetRecord> records_;
    std::vector<bool> pending_ = std::vector<bool>(readers_.size(), true);
    std::deque<int> queue_;
    std::deque<Event> events_;
    std::mutex journalMutex_;  // journalError_, apart from the board's lock; never across a wait
    int active_ = 0;           // workers of the current wave still running
    int failed_ = 0;
    int upgraded_ = 0;
    int skipped_ = 0;
    int unconfirmed_ = 0;  // not failures of the reader: a second stop cut the end short
    int notStarted_ = 0;
    int notBack_ = 0;             // upgraded, not back within --wait-back: a failure for the budget
    std::int64_t bytesDone_ = 0;  // image bytes of the readers that ended
    std::string journalError_;
    bool noThreads_ = false;  // a wave could not start a single worker thread
    // Readable once the failure budget is spent: a run waiting out a retry's back-off wakes.
    WakeFd budgetSpent_;
    // The wave running, the readers it upgrades in this run, and those of them that failed or
    // were not back (under mutex_).
    int wave_ = 0;
    int waveReaders_ = 0;
    int waveFailures_ = 0;
    // --max-failures P%: the wave whose failures reached the threshold, and its counts then.
    int thresholdWave_ = 0;
    int thresholdFailures_ = 0;
    int thresholdReaders_ = 0;
    int pausedAfter_ = 0;  // --pause-after-wave: the fleet ended after this wave
    std::vector<std::string> traceStems_;  // --trace-dir: each reader's part of its trace names
};

}  // namespace quill::cli::detail
