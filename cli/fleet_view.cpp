#include "cli/fleet_view.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "cli/duration_text.h"
#include "cli/interrupt.h"

namespace quill::cli {
namespace {

constexpr int kBarWidth = 20;
constexpr std::size_t kNameWidth = 24;
// A reader answers a block within its wire time and a little: this long without a byte from it
// is worth telling, as the single upgrade's bar does.
constexpr double kSilentSeconds = 2.0;

std::string Who(const FleetReader& reader) {
    return reader.name == reader.target ? reader.target : reader.name + " (" + reader.target + ")";
}

std::string CountsLine(const FleetCounts& c) {
    std::string line =
        "done " + std::to_string(c.upgraded) + "  failed " + std::to_string(c.failed) +
        (c.notBack > 0 ? "  not back " + std::to_string(c.notBack) : "") + "  waiting " +
        std::to_string(c.waiting) + "  running " + std::to_string(c.running);
    if (c.retrying > 0) {
        line += "  retrying " + std::to_string(c.retrying);
    }
    if (c.skipped > 0) {
        line += "  skipped " + std::to_string(c.skipped);
    }
    if (c.unconfirmed > 0) {
        line += "  unconfirmed " + std::to_string(c.unconfirmed);
    }
    if (c.notStarted > 0) {
        line += "  not started " + std::to_string(c.notStarted);
    }
    line += c.secondsLeft >= 0 ? "  about " + MinutesSeconds(c.secondsLeft) + " left"
                               : std::string("  time left not known yet");
    return line;
}

}  // namespace

FleetView::FleetView(FleetViewMode mode, std::FILE* out, std::FILE* err)
    : mode_(std::move(mode)), out_(out), err_(err) {
    if (!mode_.progress) {
        mode_.live = false;
    }
    // On a terminal the lines go out in order with the view's own; elsewhere they may wait.
    if (::isatty(::fileno(out_)) != 1) {
        output_.emplace(out_);
    }
}

FleetView::~FleetView() {
    output_.reset();  // everything posted is written first
    Clear();
    if (cursorHidden_) {
        std::fputs("\033[?25h", err_);
        FlushOrStop(err_);
        SetCursorHidden(false);
    }
}

void FleetView::Out(const std::string& text) {
    if (output_) {
        output_->Post(text);
        return;
    }
    Clear();
    if (std::fputs(text.c_str(), out_) < 0 || !FlushOrStop(out_)) {
        outputOk_ = false;  // and every run is asked to stop: nobody sees the outcomes
        StopForLostOutput();
    }
}

void FleetView::Image(const std::string& path, std::int32_t bytes, const std::string& sha256) {
    const std::string line =
        "image " + path + ": " + std::to_string(bytes) + " bytes, SHA-256 " + sha256 + "\n";
    if (mode_.json) {
        std::fputs(("quillmere-cli: " + line).c_str(), err_);
        FlushOrStop(err_);
    } else {
        Out(line);
    }
}

void FleetView::Note(const std::string& text) {
    Clear();
    std::fprintf(err_, "quillmere-cli: %s\n", text.c_str());
    FlushOrStop(err_);
}

void FleetView::Milestone(const std::string& name, int percent, std::int32_t position,
                          std::int32_t total) {
    if (mode_.live || !mode_.progress) {
        return;
    }
    if (percent == 0) {
        std::fprintf(err_, "progress: %s: transfer started (%d bytes)\n", name.c_str(),
                     static_cast<int>(total));
    } else {
        std::fprintf(err_, "progress: %s: %3d%% (%d of %d bytes)\n", name.c_str(), percent,
                     static_cast<int>(position), static_cast<int>(total));
    }
    FlushOrStop(err_);
}

void FleetView::Ended(const FleetRecord& r, const std::string& sha256) {
    if (mode_.json) {
        Out(FormatFleetRecord(r, sha256) + "\n");
        return;
    }
    std::string line = Who(*r.reader) + ": ";
    switch (r.outcome.result) {
        case ReaderResult::Skipped:
            line += "skipped: " + r.outcome.reason;
            break;
        case ReaderResult::NotStarted:
            line += "not started: " + r.outcome.reason;
            break;
        case ReaderResult::Reachable:
        case ReaderResult::Unreachable:
            line += ResultName(r.outcome.result);
            if (!r.outcome.reason.empty()) {
                line += ": " + r.outcome.reason;
            }
            break;
        default:
            line += r.outcome.status;
            if (!r.outcome.reason.empty()) {
                line += ": " + r.outcome.reason;
            }
            if (r.outcome.back.result != BackResult::NotWaited) {
                line += "; " + BackText(r.outcome.back);
            }
            char detail[96];
            std::snprintf(
                detail, sizeof detail, " [%d bytes, %.1f s%s]",
                static_cast<int>(r.outcome.acknowledgedBytes), r.outcome.seconds,
                r.attempts > 1 ? (", " + std::to_string(r.attempts) + " attempts").c_str() : "");
            line += detail;
            if (!r.trace.empty()) {
                line += " trace " + r.trace;
            }
    }
    Out(line + "\n");
}

void FleetView::Clear() {
    if (drawnLines_ > 0) {
        // Up to the first line of the view, then clear to the end of the screen. Each line was
        // drawn narrower than the terminal; one the terminal has since made narrower (and
        // rewrapped) takes more rows now.
        const std::size_t columns = TerminalColumns(err_);
        std::size_t rows = 0;
        for (const std::size_t width : drawnWidths_) {
            rows += width == 0 ? 1 : (width + columns - 1) / columns;
        }
        std::fprintf(err_, "\r\033[%zuA\033[J", rows);
        FlushOrStop(err_);
        drawnLines_ = 0;
        drawnWidths_.clear();
    }
}

void FleetView::Draw(const std::vector<InFlight>& inFlight, const FleetCounts& counts) {
    if (!mode_.live) {
        return;
    }
    if (const int continued = ContinuedCount(); continued != continued_) {
        // Back from Ctrl-Z: the shell wrote below the view and showed the cursor. Draw afresh
        // from where the cursor is now.
        continued_ = continued;
        drawnLines_ = 0;
        drawnWidths_.clear();
        cursorHidden_ = false;
    }
    if (!cursorHidden_) {
        std::fputs("\033[?25l", err_);
        cursorHidden_ = true;
        SetCursorHidden(true);
    }
    const int room = std::max(1, TerminalRows(err_) - 3);
    // Every line narrower than the terminal: a line that wrapped would take two rows, and the
    // next redraw, going up one row per line, would leave one behind on every redraw.
    const std::size_t columns = TerminalColumns(err_);
    const std::size_t fits = columns > 1 ? columns - 1 : 1;
    std::vector<std::string> rows;
    const int inFlightCount = static_cast<int>(inFlight.size());
    for (const InFlight& f : inFlight) {
        if (static_cast<int>(rows.size()) == room && inFlightCount > room) {
            rows.push_back("  ... and " + std::to_string(inFlight.size() - rows.size()) + " more");
            break;
        }
        std::string bar;
        char tail[96];
        if (f.waitingBack) {
            bar.assign(kBarWidth, '#');
            std::snprintf(tail, sizeof tail, "  waiting for it to come back, %.0f s",
                          f.waitSeconds);
        } else if (f.total > 0) {
            const std::int32_t shown = std::min(f.position, f.total);
            const double fraction = static_cast<double>(shown) / f.total;
            const int filled = static_cast<int>(fraction * kBarWidth);
            bar.assign(static_cast<std::size_t>(filled), '#');
            bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
            const double rate = f.seconds > 0 ? shown / f.seconds : 0.0;
            if (f.silentSeconds >= kSilentSeconds) {
                // A rate that only decays would hide it: say that the reader went quiet.
                std::snprintf(tail, sizeof tail, " %3d%%  no answer for %.0f s",
                              static_cast<int>(fraction * 100), f.silentSeconds);
            } else {
                std::snprintf(tail, sizeof tail, " %3d%%  %6.1f KiB/s",
                              static_cast<int>(fraction * 100), rate / 1024.0);
            }
        } else {
            bar.assign(kBarWidth, '.');
            std::snprintf(tail, sizeof tail, "  connecting");
        }
        std::string row = "  " + Fit(f.name, kNameWidth) + " [" + bar + "]" + tail;
        if (f.attempt > 1) {
            row += "  attempt " + std::to_string(f.attempt);
        }
        rows.push_back(std::move(row));
    }
    rows.push_back(CountsLine(counts));
    std::string frame;
    std::vector<std::size_t> widths;
    for (const std::string& row : rows) {
        const std::string shown = Clip(row, fits);
        widths.push_back(DisplayWidth(shown));
        frame += shown + "\n";
    }
    Clear();
    std::fputs(frame.c_str(), err_);
    FlushOrStop(err_);
    drawnLines_ = static_cast<int>(rows.size());
    drawnWidths_ = std::move(widths);
}

void FleetView::Finish(const std::vector<FleetRecord>& records, const FleetCounts& counts,
                       const std::string& sha256, double seconds, bool interrupted) {
    Clear();
    Out(mode_.json
            ? DumpJson(FleetSummaryJson(counts, sha256, seconds, interrupted, mode_.summaryExtra)) +
                  "\n"
            : FleetSummaryText(records, counts, seconds, interrupted));
    if (output_) {
        output_->Drain();  // the status depends on whether it went out
    }
}

}  // namespace quill::cli
