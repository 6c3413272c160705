#include "cli/terminal_front_end.h"

#include <algorithm>
#include <chrono>

#include "cli/duration_text.h"
#include "cli/interrupt.h"
#include "cli/trace.h"
#include "upgrade/upgrade_run.h"
#include "upgrade/xmodem.h"

namespace quill::cli {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;
// A reader answers a block once it has it: within its wire time (1.07 s for 1029 bytes at
// 9600 baud) and a little. This long without a byte from it is worth telling the operator.
constexpr double kSilentSeconds = 2.0;
constexpr int kEotSent = 0x100;  // `sending_` for the end of transmission
// The two kinds of block the sender writes, as they pass OnBytes: STX, the block number, its
// complement, 1024 data bytes and a 16-bit CRC (xmodem::kMaxBlockBytes in all); or SOH, number,
// complement, 128 data bytes and a one-byte checksum.
constexpr int kBlockHeaderBytes = 3;
constexpr int kLongBlockDataBytes = xmodem::kMaxBlockBytes - kBlockHeaderBytes - 2;  // 1024
constexpr int kShortBlockDataBytes = 128;
constexpr int kShortBlockBytes = kBlockHeaderBytes + kShortBlockDataBytes + 1;

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(std::string firmware, LinkSettings link, std::FILE* err,
                                   bool live, bool showProgress)
    : firmware_(std::move(firmware)),
      link_(std::move(link)),
      err_(err),
      live_(live),
      showProgress_(showProgress) {}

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

LinkSettings TerminalFrontEnd::ReadLinkSettings() {
    BeforeLink();
    return link_;
}

void TerminalFrontEnd::BeforeLink() {
    if (trace_ != nullptr) {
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
    lastHeard_ = begin_;
    sending_ = -1;
    resends_ = 0;
    heardSinceSend_ = true;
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
        FlushOrStop(err_);
    }
}

void TerminalFrontEnd::ProgressEnd() {
    if (inProgress_ && live_ && showProgress_) {
        DrawBar(true);
        std::fputc('\n', err_);
        FlushOrStop(err_);
    }
    barShown_ = false;
    inProgress_ = false;
}

void TerminalFrontEnd::OnWait() {
    if (!toldWaitingForTheEnd_ && inProgress_ && sending_ == kEotSent && InterruptRequested() &&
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
    if (count <= 0 || !inProgress_) {
        return;
    }
    if (!toReader) {
        lastHeard_ = Clock::now();
        heardSinceSend_ = true;
        return;
    }
    int sent = -1;
    if ((count == xmodem::kMaxBlockBytes && bytes[0] == xmodem::kStx) ||
        (count == kShortBlockBytes && bytes[0] == xmodem::kSoh)) {
        sent = bytes[1];
        blockSize_ = bytes[0] == xmodem::kStx ? kLongBlockDataBytes : kShortBlockDataBytes;
    } else if (count == 1 && bytes[0] == xmodem::kEot) {
        sent = kEotSent;
    } else {
        return;  // a cancel, or the request frame: not a send of the transfer
    }
    const bool unanswered = sent == sending_ && !heardSinceSend_;
    resends_ = sent == sending_ ? resends_ + 1 : 0;
    sending_ = sent;
    heardSinceSend_ = false;
    if (unanswered && showProgress_ && !live_) {
        std::fprintf(err_, "progress: no answer from the reader for %.0f s, %s\n",
                     SilentSeconds(Clock::now()), ResendText().c_str());
        FlushOrStop(err_);
    }
}

double TerminalFrontEnd::SilentSeconds(Clock::time_point now) const {
    return std::chrono::duration<double>(now - lastHeard_).count();
}

std::string TerminalFrontEnd::ResendText() const {
    char text[96];
    const char* times = resends_ == 1 ? "time" : "times";
    if (sending_ == kEotSent) {
        std::snprintf(text, sizeof text, "end of transmission resent %d %s", resends_, times);
    } else {
        // The block being resent is the one after those acknowledged.
        const long index = blockSize_ > 0 ? position_ / blockSize_ + 1 : 1;
        std::snprintf(text, sizeof text, "block %ld resent %d %s", index, resends_, times);
    }
    return text;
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
    std::fprintf(err_, "\r\033[K[%s] %3d%%  %lld/%d bytes  ", bar.c_str(),
                 static_cast<int>(fraction * 100), static_cast<long long>(shown),
                 static_cast<int>(total_));
    if (const double silent = SilentSeconds(now); silent >= kSilentSeconds) {
        // The rate and the time left would only freeze and climb: say what is going on.
        std::fprintf(err_, "no answer from the reader for %.0f s", silent);
        if (resends_ > 0) {
            std::fprintf(err_, ", %s", ResendText().c_str());
        }
    } else {
        std::fprintf(err_, "%.1f KiB/s  %s left", rate / 1024.0, left.c_str());
    }
    FlushOrStop(err_);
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
