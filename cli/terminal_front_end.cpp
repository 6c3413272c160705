#include "cli/terminal_front_end.h"

#include <algorithm>
#include <chrono>

#include "cli/interrupt.h"
#include "cli/trace.h"
#include "upgrade/upgrade_run.h"

namespace quill::cli {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

bool IsOutcomeMessage(std::string_view text) {
    return text == kTextFileBad || text == kTextFileLarge || text == kTextOpenFailed;
}

// "1:05" for 65 seconds.
std::string MinutesSeconds(double seconds) {
    const long whole = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(std::string firmware, LinkSettings link, std::FILE* err,
                                   bool live, bool showProgress)
    : firmware_(std::move(firmware)),
      link_(std::move(link)),
      err_(err),
      live_(live),
      showProgress_(showProgress) {}

void TerminalFrontEnd::SetStatusText(std::string_view text) {
    if (!text.empty()) {
        outcome_ = std::string(text);
    }
}

void TerminalFrontEnd::ShowMessage(std::string_view text) {
    if (IsOutcomeMessage(text)) {
        outcome_ = std::string(text);
        return;
    }
    ClearBar();
    std::fprintf(err_, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(err_);
}

void TerminalFrontEnd::LockControls() {
    if (trace_ != nullptr) {
        trace_->LinkOpened();
    }
}

void TerminalFrontEnd::UnlockControls() {
    if (trace_ != nullptr) {
        trace_->LinkClosed();
    }
}

LinkSettings TerminalFrontEnd::ReadLinkSettings() {
    if (!linkNotice_.empty()) {
        ClearBar();
        std::fprintf(err_, "quillmere-cli: %s\n", linkNotice_.c_str());
        std::fflush(err_);
        linkNotice_.clear();
    }
    return link_;
}

bool TerminalFrontEnd::ExchangeData(bool fromControls, std::string& path) {
    if (fromControls) {
        path = firmware_;
    }
    return true;
}

void TerminalFrontEnd::ProgressBegin(std::int32_t total) {
    inProgress_ = true;
    total_ = total;
    position_ = 0;
    lastDecade_ = 0;
    begin_ = Clock::now();
    DrawBar(true);
}

void TerminalFrontEnd::ProgressSet(std::int32_t position) {
    position_ = position;
    if (!showProgress_) {
        return;
    }
    if (live_) {
        DrawBar(false);
        return;
    }
    if (total_ <= 0) {
        return;
    }
    const std::int64_t shown = std::min<std::int64_t>(position_, total_);
    const int percent = static_cast<int>(shown * 100 / total_);
    if (percent / 10 > lastDecade_) {
        lastDecade_ = percent / 10;
        std::fprintf(err_, "progress: %3d%% (%lld of %d bytes)\n", percent,
                     static_cast<long long>(shown), static_cast<int>(total_));
        std::fflush(err_);
    }
}

void TerminalFrontEnd::ProgressEnd() {
    if (inProgress_ && live_ && showProgress_) {
        DrawBar(true);
        std::fputc('\n', err_);
        std::fflush(err_);
    }
    barShown_ = false;
    inProgress_ = false;
}

void TerminalFrontEnd::OnWait() {
    if (inProgress_ && live_) {
        DrawBar(false);
    }
}

bool TerminalFrontEnd::CancelRequested() {
    return InterruptRequested();
}

void TerminalFrontEnd::DrawBar(bool force) {
    if (!showProgress_ || !live_ || !inProgress_) {
        return;
    }
    const auto now = Clock::now();
    if (!force && now - lastDraw_ < kRedrawInterval) {
        return;
    }
    lastDraw_ = now;
    const std::int64_t shown = total_ > 0 ? std::min<std::int64_t>(position_, total_) : 0;
    const double fraction = total_ > 0 ? static_cast<double>(shown) / total_ : 0.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    const double elapsed = std::chrono::duration<double>(now - begin_).count();
    const double rate = elapsed > 0 ? static_cast<double>(shown) / elapsed : 0.0;
    const std::string left = shown >= total_ ? "0:00"
                             : rate > 0 ? MinutesSeconds(static_cast<double>(total_ - shown) / rate)
                                        : "--:--";
    std::fprintf(err_, "\r\033[K[%s] %3d%%  %lld/%d bytes  %.1f KiB/s  %s left", bar.c_str(),
                 static_cast<int>(fraction * 100), static_cast<long long>(shown),
                 static_cast<int>(total_), rate / 1024.0, left.c_str());
    std::fflush(err_);
    barShown_ = true;
}

void TerminalFrontEnd::ClearBar() {
    if (barShown_) {
        std::fputs("\r\033[K", err_);
        barShown_ = false;
        lastDraw_ = {};  // redraw at the next chance
    }
}

}  // namespace quill::cli
