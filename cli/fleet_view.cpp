#include "cli/fleet_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "cli/interrupt.h"

namespace quill::cli {
namespace {

constexpr int kBarWidth = 20;
constexpr std::size_t kNameWidth = 24;

std::string Fit(const std::string& text, std::size_t width) {
    if (text.size() <= width) {
        return text + std::string(width - text.size(), ' ');
    }
    return text.substr(0, width - 1) + "~";
}

int TerminalRows(std::FILE* err) {
    winsize size{};
    if (::ioctl(::fileno(err), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
        return size.ws_row;
    }
    return 24;
}

std::string Who(const FleetReader& reader) {
    return reader.name == reader.target ? reader.target : reader.name + " (" + reader.target + ")";
}

std::string CountsLine(const FleetCounts& c) {
    std::string line =
        "done " + std::to_string(c.upgraded) + "  failed " + std::to_string(c.failed) +
        (c.notBack > 0 ? "  not back " + std::to_string(c.notBack) : "") + "  waiting " +
        std::to_string(c.waiting) + "  running " + std::to_string(c.running);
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

std::string MinutesSeconds(double seconds) {
    const long whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

FleetView::FleetView(FleetViewMode mode, std::FILE* out, std::FILE* err)
    : mode_(mode), out_(out), err_(err) {
    if (!mode_.progress) {
        mode_.live = false;
    }
}

FleetView::~FleetView() {
    Clear();
    if (cursorHidden_) {
        std::fputs("\033[?25h", err_);
        FlushOrStop(err_);
        SetCursorHidden(false);
    }
}

void FleetView::Out(const std::string& text) {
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
    switch (r.result) {
        case FleetRecord::Result::Skipped:
            line += "skipped: " + r.outcome.reason;
            break;
        case FleetRecord::Result::NotStarted:
            line += "not started: " + r.outcome.reason;
            break;
        default:
            line += r.outcome.status;
            if (!r.outcome.reason.empty()) {
                line += ": " + r.outcome.reason;
            }
            if (!r.back.empty()) {
                line += "; " + r.back;
            }
            char detail[96];
            std::snprintf(
                detail, sizeof detail, " [%d bytes, %.1f s%s]",
                static_cast<int>(r.outcome.acknowledgedBytes), r.outcome.seconds,
                r.attempts > 1 ? (", " + std::to_string(r.attempts) + " attempts").c_str() : "");
            line += detail;
    }
    Out(line + "\n");
}

void FleetView::Clear() {
    if (drawnLines_ > 0) {
        // Up to the first line of the view, then clear to the end of the screen.
        std::fprintf(err_, "\r\033[%dA\033[J", drawnLines_);
        FlushOrStop(err_);
        drawnLines_ = 0;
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
        cursorHidden_ = false;
    }
    if (!cursorHidden_) {
        std::fputs("\033[?25l", err_);
        cursorHidden_ = true;
        SetCursorHidden(true);
    }
    const int room = std::max(1, TerminalRows(err_) - 3);
    std::string frame;
    int lines = 0;
    for (const InFlight& f : inFlight) {
        if (lines == room && static_cast<int>(inFlight.size()) > room) {
            frame += "  ... and " +
                     std::to_string(inFlight.size() - static_cast<std::size_t>(lines)) + " more\n";
            ++lines;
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
            std::snprintf(tail, sizeof tail, " %3d%%  %6.1f KiB/s",
                          static_cast<int>(fraction * 100), rate / 1024.0);
        } else {
            bar.assign(kBarWidth, '.');
            std::snprintf(tail, sizeof tail, "  connecting");
        }
        frame += "  " + Fit(f.name, kNameWidth) + " [" + bar + "]" + tail;
        if (f.attempt > 1) {
            frame += "  attempt " + std::to_string(f.attempt);
        }
        frame += "\n";
        ++lines;
    }
    frame += CountsLine(counts) + "\n";
    ++lines;
    Clear();
    std::fputs(frame.c_str(), err_);
    FlushOrStop(err_);
    drawnLines_ = lines;
}

void FleetView::Finish(const std::vector<FleetRecord>& records, const FleetCounts& counts,
                       const std::string& sha256, double seconds, bool interrupted) {
    Clear();
    if (mode_.json) {
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", seconds);
        Out("{\"summary\":true,\"sha256\":\"" + sha256 + "\",\"readers\":" +
            std::to_string(counts.readers) + ",\"upgraded\":" + std::to_string(counts.upgraded) +
            ",\"failed\":" + std::to_string(counts.failed) + ",\"unconfirmed\":" +
            std::to_string(counts.unconfirmed) + ",\"skipped\":" + std::to_string(counts.skipped) +
            ",\"not_started\":" + std::to_string(counts.notStarted) +
            ",\"not_back\":" + std::to_string(counts.notBack) +
            ",\"interrupted\":" + (interrupted ? "true" : "false") +
            ",\"journal_complete\":" + (counts.journalIncomplete ? "false" : "true") + ",\"ok\":" +
            (counts.failed == 0 && counts.unconfirmed == 0 && counts.notStarted == 0 &&
                     counts.notBack == 0 && !interrupted && !counts.journalIncomplete
                 ? "true"
                 : "false") +
            ",\"seconds\":" + time + mode_.summaryExtra + "}\n");
        return;
    }
    std::size_t nameWidth = 4;
    std::size_t targetWidth = 6;
    for (const FleetRecord& r : records) {
        nameWidth = std::max(nameWidth, r.reader->name.size());
        targetWidth = std::max(targetWidth, r.reader->target.size());
    }
    // Appended piece by piece: "\n" + std::string trips a false -Wrestrict in GCC 12 at -O3.
    std::string table = "\n";
    table += Fit("NAME", nameWidth);
    table += "  ";
    table += Fit("TARGET", targetWidth);
    table += "  WAVE  RESULT       OUTCOME\n";
    for (const FleetRecord& r : records) {
        std::string outcome = r.outcome.status;
        if (!r.outcome.reason.empty()) {
            outcome += outcome.empty() ? r.outcome.reason : ": " + r.outcome.reason;
        }
        if (!r.back.empty()) {
            outcome += "; " + r.back;
        }
        table += Fit(r.reader->name, nameWidth) + "  " + Fit(r.reader->target, targetWidth) + "  " +
                 Fit(std::to_string(r.reader->wave), 4) + "  " + Fit(ResultName(r.result), 11) +
                 "  " + outcome + "\n";
    }
    table += std::to_string(counts.readers) + " readers: " + std::to_string(counts.upgraded) +
             " upgraded, " + std::to_string(counts.failed) + " failed, " +
             (counts.unconfirmed > 0 ? std::to_string(counts.unconfirmed) + " unconfirmed, "
                                     : std::string()) +
             std::to_string(counts.skipped) + " skipped, " + std::to_string(counts.notStarted) +
             " not started" +
             (counts.notBack > 0 ? ", " + std::to_string(counts.notBack) + " not back" : "") +
             ", in " + MinutesSeconds(seconds) + (interrupted ? " (interrupted)" : "") +
             (counts.journalIncomplete ? "; the journal is incomplete" : "") + "\n";
    Out(table);
}

}  // namespace quill::cli
