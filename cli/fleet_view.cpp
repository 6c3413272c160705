#include "cli/fleet_view.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cli/duration_text.h"
#include "cli/interrupt.h"

namespace quill::cli {
namespace {

constexpr int kBarWidth = 20;
constexpr std::size_t kNameWidth = 24;
// A reader answers a block within its wire time and a little: this long without a byte from it
// is worth telling, as the single upgrade's bar does.
constexpr double kSilentSeconds = 2.0;

// One character of `text` from `at`: its length in bytes and its columns.
struct Glyph {
    std::size_t bytes = 1;
    std::size_t columns = 1;
};

bool Within(char32_t c, const std::pair<char32_t, char32_t>* ranges, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (c >= ranges[i].first && c <= ranges[i].second) {
            return true;
        }
    }
    return false;
}

std::size_t Columns(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> kZero[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
        {0x064B, 0x065F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
        {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};
    static constexpr std::pair<char32_t, char32_t> kWide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
        {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
        {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
        {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
        {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
        {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
        {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
        {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
        {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
        {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
        {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
        {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
        {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF},
        {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD}};
    if (Within(c, kZero, std::size(kZero))) {
        return 0;
    }
    return Within(c, kWide, std::size(kWide)) ? 2 : 1;
}

Glyph GlyphAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    char32_t c = lead;
    if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else if (lead >= 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else {
        return {};  // ASCII, or a byte that starts no character: one column
    }
    if (at + length > text.size()) {
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return {};
        }
        c = (c << 6) | (next & 0x3F);
    }
    return {length, Columns(c)};
}

int TerminalRows(std::FILE* err) {
    winsize size{};
    if (::ioctl(::fileno(err), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
        return size.ws_row;
    }
    return 24;
}

// The terminal's width now: asked at every redraw, so a resize (SIGWINCH) takes effect at the
// next one.
std::size_t TerminalColumns(std::FILE* err) {
    winsize size{};
    if (::ioctl(::fileno(err), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

// `line` cut to at most `columns` columns (whole characters).
std::string Clip(const std::string& line, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t at = 0; at < line.size();) {
        const Glyph g = GlyphAt(line, at);
        if (used + g.columns > columns) {
            return line.substr(0, at);
        }
        used += g.columns;
        at += g.bytes;
    }
    return line;
}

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

std::size_t DisplayWidth(std::string_view text) {
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Glyph g = GlyphAt(text, at);
        columns += g.columns;
        at += g.bytes;
    }
    return columns;
}

std::string Fit(std::string_view text, std::size_t width) {
    const std::size_t columns = DisplayWidth(text);
    if (columns <= width) {
        return std::string(text) + std::string(width - columns, ' ');
    }
    // Whole characters up to width - 1 columns, then "~", then spaces for a wide character
    // that did not fit.
    std::string cut;
    std::size_t used = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Glyph g = GlyphAt(text, at);
        if (width == 0 || used + g.columns > width - 1) {
            break;
        }
        cut.append(text.substr(at, g.bytes));
        used += g.columns;
        at += g.bytes;
    }
    if (width == 0) {
        return cut;
    }
    return cut + "~" + std::string(width - 1 - used, ' ');
}

bool OutcomesMayShareTheTerminal(std::FILE* out) {
    struct stat st {};
    return ::fstat(::fileno(out), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

FleetView::FleetView(FleetViewMode mode, std::FILE* out, std::FILE* err)
    : mode_(mode), out_(out), err_(err) {
    if (!mode_.progress) {
        mode_.live = false;
    }
    // On a terminal the lines go out in order with the view's own; elsewhere they may wait.
    async_ = ::isatty(::fileno(out_)) != 1;
    if (async_) {
        writer_ = std::thread([this] { WriteOutput(); });
    }
}

FleetView::~FleetView() {
    if (async_) {
        Drain();
        {
            const std::lock_guard lock(outputMutex_);
            closing_ = true;
        }
        outputChanged_.notify_all();
        writer_.join();
    }
    Clear();
    if (cursorHidden_) {
        std::fputs("\033[?25h", err_);
        FlushOrStop(err_);
        SetCursorHidden(false);
    }
}

void FleetView::Out(const std::string& text) {
    if (async_) {
        {
            const std::lock_guard lock(outputMutex_);
            pendingOutput_.push_back(text);
        }
        outputChanged_.notify_all();
        return;
    }
    Clear();
    if (std::fputs(text.c_str(), out_) < 0 || !FlushOrStop(out_)) {
        outputOk_ = false;  // and every run is asked to stop: nobody sees the outcomes
        StopForLostOutput();
    }
}

void FleetView::WriteOutput() {
    std::unique_lock lock(outputMutex_);
    for (;;) {
        outputChanged_.wait(lock, [this] { return closing_ || !pendingOutput_.empty(); });
        if (pendingOutput_.empty()) {
            return;  // closing, and everything is out
        }
        const std::string text = std::move(pendingOutput_.front());
        pendingOutput_.pop_front();
        writing_ = true;
        lock.unlock();
        if (std::fputs(text.c_str(), out_) < 0 || !FlushOrStop(out_)) {
            outputFailed_.store(true);  // FlushOrStop asked every run to stop
            StopForLostOutput();
        }
        lock.lock();
        writing_ = false;
        outputChanged_.notify_all();
    }
}

void FleetView::Drain() {
    std::unique_lock lock(outputMutex_);
    outputChanged_.wait(lock, [this] { return pendingOutput_.empty() && !writing_; });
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
        case FleetRecord::Result::Reachable:
        case FleetRecord::Result::Unreachable:
            line += ResultName(r.result);
            if (!r.outcome.reason.empty()) {
                line += ": " + r.outcome.reason;
            }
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
    if (counts.dryRun) {
        FinishDryRun(records, counts, sha256, seconds, interrupted);
        return;
    }
    // Readers a pause left for the next run are not started, but no fault of this run.
    const bool allDone = counts.failed == 0 && counts.unconfirmed == 0 &&
                         counts.notStarted == counts.paused && counts.notBack == 0 &&
                         !interrupted && !counts.journalIncomplete;
    const std::string pausedJson =
        counts.pausedAfterWave > 0
            ? ",\"paused_after_wave\":" + std::to_string(counts.pausedAfterWave)
            : std::string();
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
            ",\"journal_complete\":" + (counts.journalIncomplete ? "false" : "true") +
            pausedJson + ",\"ok\":" + (allDone ? "true" : "false") + ",\"seconds\":" + time +
            mode_.summaryExtra + "}\n");
        if (async_) {
            Drain();  // the status depends on whether it went out
        }
        return;
    }
    std::string table = Table(records);
    table += std::to_string(counts.readers) + " readers: " + std::to_string(counts.upgraded) +
             " upgraded, " + std::to_string(counts.failed) + " failed, " +
             (counts.unconfirmed > 0 ? std::to_string(counts.unconfirmed) + " unconfirmed, "
                                     : std::string()) +
             std::to_string(counts.skipped) + " skipped, " + std::to_string(counts.notStarted) +
             " not started" +
             (counts.notBack > 0 ? ", " + std::to_string(counts.notBack) + " not back" : "") +
             ", in " + MinutesSeconds(seconds) + (interrupted ? " (interrupted)" : "") +
             (counts.pausedAfterWave > 0
                  ? " (paused after wave " + std::to_string(counts.pausedAfterWave) + ")"
                  : "") +
             (counts.journalIncomplete ? "; the journal is incomplete" : "") + "\n";
    Out(table);
    if (async_) {
        Drain();
    }
}

std::string FleetView::Table(const std::vector<FleetRecord>& records) const {
    std::size_t nameWidth = 4;
    std::size_t targetWidth = 6;
    for (const FleetRecord& r : records) {
        nameWidth = std::max(nameWidth, DisplayWidth(r.reader->name));
        targetWidth = std::max(targetWidth, DisplayWidth(r.reader->target));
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
    return table;
}

void FleetView::FinishDryRun(const std::vector<FleetRecord>& records, const FleetCounts& counts,
                             const std::string& sha256, double seconds, bool interrupted) {
    const bool ok = counts.unreachable == 0 && counts.notStarted == 0 && !interrupted;
    if (mode_.json) {
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", seconds);
        Out("{\"summary\":true,\"dry_run\":true,\"sha256\":\"" + sha256 +
            "\",\"readers\":" + std::to_string(counts.readers) +
            ",\"reachable\":" + std::to_string(counts.reachable) +
            ",\"unreachable\":" + std::to_string(counts.unreachable) +
            ",\"skipped\":" + std::to_string(counts.skipped) +
            ",\"not_started\":" + std::to_string(counts.notStarted) +
            ",\"interrupted\":" + (interrupted ? "true" : "false") + ",\"ok\":" +
            (ok ? "true" : "false") + ",\"seconds\":" + time + mode_.summaryExtra + "}\n");
    } else {
        std::string table = Table(records);
        table += std::to_string(counts.readers) + " readers: " +
                 std::to_string(counts.reachable) + " reachable, " +
                 std::to_string(counts.unreachable) + " unreachable, " +
                 std::to_string(counts.skipped) + " skipped" +
                 (counts.notStarted > 0
                      ? ", " + std::to_string(counts.notStarted) + " not probed"
                      : std::string()) +
                 ", in " + MinutesSeconds(seconds) + (interrupted ? " (interrupted)" : "") +
                 "; a dry run: nothing was sent to any reader\n";
        Out(table);
    }
    if (async_) {
        Drain();
    }
}

}  // namespace quill::cli
