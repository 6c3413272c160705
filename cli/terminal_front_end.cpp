/*
 * Carries a single upgrade's events to standard error. Link messages and notices clear the bar
 * first and print at once, and progress is either a redrawn bar on a live terminal or one line per
 * new tenth on a pipe. TransferBegan resets the counters and keeps the engine's StallWatch;
 * Progress and OnWait redraw, and TransferEnded closes the bar with a line end and lets go of the
 * watch. Link opening, closing and the tapped bytes are passed to the trace when one is set, and
 * stops follow the process's interrupt state.
 */
#include "cli/terminal_front_end.h"

#include <algorithm>
#include <chrono>

#include "cli/duration_text.h"
#include "cli/interrupt.h"
#include "cli/trace.h"
#include "upgrade/upgrade_run.h"

namespace quill::cli {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(std::FILE* err, bool live, bool showProgress)
    : err_(err), live_(live), showProgress_(showProgress) {}

void TerminalFrontEnd::ShowMessage(std::string_view text) {
    ClearBar();
    std::fprintf(err_, "%.*s\n", static_cast<int>(text.size()), text.data());
    FlushOrStop(err_);
}

void TerminalFrontEnd::LinkOpened() {
    if (trace_ != nullptr) {
        trace_->LinkOpened();
    }
}

void TerminalFrontEnd::LinkClosed() {
    if (trace_ != nullptr) {
        trace_->LinkClosed();
    }
}

void TerminalFrontEnd::BeforeLink() {
    if (trace_ != nullptr) {
        // BeforeLink must come before the link opens so that the trace's file is created only
        // after the firmware has been read.
        trace_->Start();  // the firmware has been read by now: the trace cannot clobber it
    }
    if (!linkNotices_.empty()) {
        ClearBar();
        for (const std::string& notice : linkNotices_) {
            std::fprintf(err_, "quillmere-cli: %s\n", notice.c_str());
        }
        FlushOrStop(err_);
        linkNotices_.clear();
    }
}

void TerminalFrontEnd::TransferBegan(std::int32_t total, const StallWatch& stall) {
    inProgress_ = true;
    total_ = total;
    position_ = 0;
    lastDecade_ = 0;
    begin_ = Clock::now();
    // Only a pointer is kept, so the watch must outlive the transfer; TransferEnded clears it.
    stall_ = &stall;
    eotWritten_ = false;
    DrawBar(true);
}

void TerminalFrontEnd::Progress(std::int32_t position) {
    position_ = position;
    if (!showProgress_) {
        return;
    }
    if (live_) {
        DrawBar(false);
        return;
    }
    // A zero total would divide by zero below, so no tenth lines are printed.
    if (total_ <= 0) {
        return;
    }
    const std::int64_t shown = std::min<std::int64_t>(position_, total_);
    const int percent = static_cast<int>(shown * 100 / total_);
    // TransferBegan sets lastDecade_ to 0, so 0 % prints nothing. With a total of 1000, position
    // 250 gives 25 % and tenth 2, which prints once; a jump past several tenths also prints a
    // single line.
    if (percent / 10 > lastDecade_) {
        lastDecade_ = percent / 10;
        std::fprintf(err_, "progress: %3d%% (%lld of %d bytes)\n", percent,
                     static_cast<long long>(shown), static_cast<int>(total_));
        FlushOrStop(err_);
    }
}

void TerminalFrontEnd::TransferEnded() {
    // A forced last draw followed by a line end leaves the final bar on screen. Setting barShown_
    // false afterwards keeps ClearBar from erasing it.
    if (inProgress_ && live_ && showProgress_) {
        DrawBar(true);
        std::fputc('\n', err_);
        FlushOrStop(err_);
    }
    barShown_ = false;
    inProgress_ = false;
    stall_ = nullptr;
}

void TerminalFrontEnd::Stall(const BlockSend& /*send*/, const std::string& text) {
    // On a live bar the silence is shown by DrawBar through the StallWatch instead.
    if (showProgress_ && !live_) {
        std::fprintf(err_, "progress: %s\n", text.c_str());
        FlushOrStop(err_);
    }
}

void TerminalFrontEnd::OnWait() {
    // Said once, and only when the first end of transmission is out and a first stop was asked
    // for, not a stop at once.
    if (!toldWaitingForTheEnd_ && inProgress_ && eotWritten_ && InterruptRequested() &&
        !::quill::cli::StopNowRequested()) {
        toldWaitingForTheEnd_ = true;
        ClearBar();
        std::fprintf(err_, "quillmere-cli: %s\n", kWaitingForTheEndNote);
        FlushOrStop(err_);
    }
    if (inProgress_ && live_) {
        DrawBar(false);
    }
}

Ms TerminalFrontEnd::WaitHookInterval() {
    return live_ && showProgress_ ? std::chrono::duration_cast<Ms>(kRedrawInterval)
                                  : kQuietWaitInterval;
}

int TerminalFrontEnd::StopFd(StopAt at) {
    return StopWakeFd(at == StopAt::SecondStop);
}

void TerminalFrontEnd::OnDropped(const std::uint8_t* bytes, int count) {
    if (trace_ != nullptr) {
        trace_->OnDropped(bytes, count);
    }
}

void TerminalFrontEnd::OnBytes(bool toReader, const std::uint8_t* bytes, int count) {
    if (trace_ != nullptr) {
        trace_->OnBytes(toReader, bytes, count);
    }
}

bool TerminalFrontEnd::CancelRequested() {
    return InterruptRequested();
}

bool TerminalFrontEnd::StopNowRequested() {
    return ::quill::cli::StopNowRequested();
}

void TerminalFrontEnd::DrawBar(bool force) {
    if (!showProgress_ || !live_ || !inProgress_) {
        return;
    }
    const auto now = Clock::now();
    // Redraws come at most every 100 ms unless forced; ClearBar zeroes lastDraw_ so the next draw
    // goes through.
    if (!force && now - lastDraw_ < kRedrawInterval) {
        return;
    }
    lastDraw_ = now;
    const std::int64_t shown = total_ > 0 ? std::min<std::int64_t>(position_, total_) : 0;
    const double fraction = total_ > 0 ? static_cast<double>(shown) / total_ : 0.0;
    // A total of 2000 with 500 shown gives 0.25, so 7 of the 30 cells are filled (7.5 truncated)
    // and 25 % is shown.
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    const double elapsed = std::chrono::duration<double>(now - begin_).count();
    const double rate = elapsed > 0 ? static_cast<double>(shown) / elapsed : 0.0;
    // After 2 s at 500 of 2000 bytes, the rate is 250 B/s, so 6 s are left. A zero rate shows
    // "--:--".
    const std::string left = shown >= total_ ? "0:00"
                             : rate > 0 ? MinutesSeconds(static_cast<double>(total_ - shown) / rate)
                                        : "--:--";
    // The carriage return and erase-line sequence overwrite the previous bar in place.
    std::fprintf(err_, "\r\033[K[%s] %3d%%  %lld/%d bytes  ", bar.c_str(),
                 static_cast<int>(fraction * 100), static_cast<long long>(shown),
                 static_cast<int>(total_));
    if (const std::string stalled = stall_ != nullptr ? stall_->Text(now) : std::string();
        !stalled.empty()) {
        // The rate and the time left would only freeze and climb: say what is going on.
        std::fputs(stalled.c_str(), err_);
    } else {
        std::fprintf(err_, "%.1f KiB/s  %s left", rate / 1024.0, left.c_str());
    }
    FlushOrStop(err_);
    barShown_ = true;
}

void TerminalFrontEnd::ClearBar() {
    // The bar line is erased before any message so the text does not run on after the bar.
    if (barShown_) {
        std::fputs("\r\033[K", err_);
        barShown_ = false;
        lastDraw_ = {};  // redraw at the next chance
    }
}

}  // namespace quill::cli
