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

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/display_width.h"
#include "cli/fleet_journal.h"
#include "cli/fleet_summary.h"
#include "cli/output_thread.h"
#include "cli/terminal_probe.h"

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
    bool outputOk() const { return outputOk_ && !(output_ && output_->failed()); }

  private:
    void Clear();
    void Out(const std::string& text);

    FleetViewMode mode_;
    std::FILE* out_;
    std::FILE* err_;
    int drawnLines_ = 0;
    std::vector<std::size_t> drawnWidths_;  // columns of each line of the view on screen
    bool cursorHidden_ = false;
    int continued_ = 0;  // ContinuedCount() when the view was last drawn
    bool outputOk_ = true;
    // Standard output not a terminal: its lines go out on a thread of their own.
    std::optional<OutputThread> output_;
};

}  // namespace quill::cli
