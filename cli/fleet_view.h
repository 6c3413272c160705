// What the operator sees of a fleet. On a terminal (standard error), a live view redrawn a few
// times a second: one line per reader in flight (name, bar, rate), then the counts and an
// estimate of the time left. Otherwise one line on standard error when a reader's transfer
// starts and at each quarter. In every mode one line per reader on standard output as it ends
// (a JSON object with --json) and, at the end, a summary table (a JSON summary line).
//
// Not thread-safe: the fleet's main thread alone calls it. Standard output, when it is not a
// terminal, is written by a thread of the view's own, so that a reader of it who falls behind
// holds up nothing else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/display_width.h"
#include "cli/fleet_journal.h"

namespace quill::cli {

struct FleetViewMode {
    bool json = false;
    bool live = false;     // standard error is a terminal and progress is wanted
    bool progress = true;  // false with --quiet
    // Members the JSON summary carries after its own: where the credentials came from.
    Json summaryExtra = Json::object();
};

// One reader in flight, as the live view shows it.
struct InFlight {
    std::string name;
    int attempt = 1;
    std::int32_t total = 0;  // 0 before the transfer began
    std::int32_t position = 0;
    double seconds = 0;        // since its transfer began
    bool waitingBack = false;  // upgraded; --wait-back waits for it to restart
    double waitSeconds = 0;    // since that wait began
    double silentSeconds = 0;  // since the reader last sent a byte (or the transfer began)
};

struct FleetCounts {
    int readers = 0;
    int upgraded = 0;
    int failed = 0;
    int skipped = 0;
    int unconfirmed = 0;  // the image went across, its end was not confirmed (a second stop)
    int waiting = 0;
    int running = 0;
    int retrying = 0;  // waiting out the back-off before another attempt
    int notStarted = 0;
    int notBack = 0;                 // upgraded, but not back within --wait-back
    double secondsLeft = -1;         // < 0 when not known yet
    bool journalIncomplete = false;  // at the end: an outcome could not be written to the journal
    // --pause-after-wave: the wave after which the fleet ended, 0 when it did not pause; `paused`
    // of the readers not started were left for the next run by that pause.
    int pausedAfterWave = 0;
    int paused = 0;
    // --dry-run: nothing was sent; readers are counted reachable or unreachable.
    bool dryRun = false;
    int reachable = 0;
    int unreachable = 0;
};

class FleetView {
  public:
    FleetView(FleetViewMode mode, std::FILE* out, std::FILE* err);
    ~FleetView();
    FleetView(const FleetView&) = delete;
    FleetView& operator=(const FleetView&) = delete;

    // The image line, before anything starts.
    void Image(const std::string& path, std::int32_t bytes, const std::string& sha256);
    // A line for standard error (a link message, a retry), kept clear of the live view.
    void Note(const std::string& text);
    // Pipe mode: the transfer of `name` began, or reached another quarter.
    void Milestone(const std::string& name, int percent, std::int32_t position, std::int32_t total);
    // A reader's end line on standard output.
    void Ended(const FleetRecord& record, const std::string& sha256);
    // Redraws the live view (no-op elsewhere).
    void Draw(const std::vector<InFlight>& inFlight, const FleetCounts& counts);
    // Clears the live view for good and prints the summary.
    void Finish(const std::vector<FleetRecord>& records, const FleetCounts& counts,
                const std::string& sha256, double seconds, bool interrupted);

    // False once a write to standard output failed.
    bool outputOk() const { return outputOk_ && !outputFailed_.load(); }

  private:
    void Clear();
    // The summary table's head and one row per reader.
    std::string Table(const std::vector<FleetRecord>& records) const;
    void FinishDryRun(const std::vector<FleetRecord>& records, const FleetCounts& counts,
                      const std::string& sha256, double seconds, bool interrupted);
    void Out(const std::string& text);
    // Standard output not a terminal: its lines go out on a thread of their own, so that a
    // reader of it who falls behind (a pager, a full pipe) holds up neither standard error's
    // progress nor the runs' stop. Drain waits until everything posted has been written.
    void WriteOutput();
    void Drain();

    FleetViewMode mode_;
    std::FILE* out_;
    std::FILE* err_;
    int drawnLines_ = 0;
    std::vector<std::size_t> drawnWidths_;  // columns of each line of the view on screen
    bool cursorHidden_ = false;
    int continued_ = 0;  // ContinuedCount() when the view was last drawn
    bool outputOk_ = true;
    bool async_ = false;
    std::mutex outputMutex_;
    std::condition_variable outputChanged_;
    std::deque<std::string> pendingOutput_;  // under outputMutex_
    bool writing_ = false;                   // under outputMutex_
    bool closing_ = false;                   // under outputMutex_
    std::atomic<bool> outputFailed_{false};
    std::thread writer_;
};

// True when the fleet's live view must not be drawn on standard error although it is a
// terminal: standard output is a pipe or a socket (`| tee log`, `| grep`), so the outcome lines
// may reach the same terminal through another stream, where the view and they would overwrite
// each other.
bool OutcomesMayShareTheTerminal(std::FILE* out);

}  // namespace quill::cli
