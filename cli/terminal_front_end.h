// The command-line tool's answer to the engine's front-end operations.
//
// Messages from the link go to standard error as they come; the outcome text is kept (outcome())
// for the end of the run, when RunSingleUpgrade prints exactly one on standard output (as text or
// as JSON, after --wait-back's wait when there is one). Progress goes to standard error:
// a live bar when it is a terminal, otherwise one line whenever another 10 % is reached.
//
// It is also the link's tap: it sees every byte that crosses the link (and hands it on to the
// trace, when there is one), so it knows when the reader last said anything and how often the
// current block has been sent. While the reader stays silent the live bar says so in place of
// the rate and the time left, with the resends counted; on a pipe every resend that followed no
// answer gets a line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "link/device_link.h"
#include "link/frontend.h"
#include "link/wait.h"
#include "upgrade/upgrade_run.h"

namespace quill::cli {

class LinkTrace;

class TerminalFrontEnd final : public FrontEnd, public LinkTap, public RunEvents {
  public:
    // `firmware` is what ExchangeData hands the run; `link` what ReadLinkSettings returns.
    // `err` receives messages and progress; `live` selects the redrawn bar.
    TerminalFrontEnd(std::string firmware, LinkSettings link, std::FILE* err, bool live,
                     bool showProgress);

    // The outcome texts are the caller's to print (OutcomeText): a status text is not shown.
    void SetStatusText(std::string_view) override {}
    // A message of the link ("Write COM ERROR"): to standard error at once.
    void ShowMessage(std::string_view text) override;
    void LockControls() override {}
    void UnlockControls() override {}
    // RunEvents: the trace's clock follows the link's opening and closing.
    void LinkOpened() override;
    void LinkClosed() override;
    // Just before the link is opened (the firmware has been read by then): starts the trace and
    // prints the link notices, once.
    void BeforeLink();
    void ProgressBegin(std::int32_t total) override;
    void ProgressSet(std::int32_t position) override;
    void ProgressEnd() override;
    bool ExchangeData(bool fromControls, std::string& path) override;
    // BeforeLink(), then the link settings.
    LinkSettings ReadLinkSettings() override;
    void OnWait() override;
    // The live bar is redrawn every 100 ms while a wait sleeps; without it a wait wakes only for
    // its line, its deadline and a stop (StopFd), and costs nothing meanwhile.
    Ms WaitHookInterval() override;
    int StopFd(StopAt at) override;
    // LinkTap: watches the reader's silence and the resends, then feeds the trace.
    void OnBytes(bool toReader, const std::uint8_t* bytes, int count) override;
    void OnDropped(const std::uint8_t* bytes, int count) override;
    // SIGINT, SIGTERM or SIGHUP (cli/interrupt.h) stops the run; a second one at once.
    bool CancelRequested() override;
    bool StopNowRequested() override;

    // The trace that follows the link's opening and closing and gets every byte the tap sees;
    // it is started when the run reads the link settings. Not owned, may be null.
    void SetTrace(LinkTrace* trace) { trace_ = trace; }
    // Lines for standard error when the link is about to be opened (where the credentials came
    // from, a slow adapter), in the order added; "" adds nothing.
    void AddLinkNotice(std::string notice) {
        if (!notice.empty()) {
            linkNotices_.push_back(std::move(notice));
        }
    }

  private:
    void DrawBar(bool force);
    void ClearBar();
    // Seconds since the reader last sent a byte (or since the progress began).
    double SilentSeconds(Clock::time_point now) const;
    // "block 5 resent 2 times" for the block (or the end of transmission) now being sent.
    std::string ResendText() const;

    std::string firmware_;
    LinkSettings link_;
    std::FILE* err_;
    bool live_;
    bool showProgress_;
    LinkTrace* trace_ = nullptr;
    std::vector<std::string> linkNotices_;

    bool inProgress_ = false;
    bool barShown_ = false;
    std::int32_t total_ = 0;
    std::int32_t position_ = 0;
    int lastDecade_ = -1;
    Clock::time_point begin_{};
    Clock::time_point lastDraw_{};

    // What the tap has seen since the progress began.
    Clock::time_point lastHeard_{};      // the reader's last byte
    int sending_ = -1;                   // wire number of the block being sent, kEotSent, or -1
    int blockSize_ = 0;                  // of the blocks being sent
    int resends_ = 0;                    // sends of `sending_` after its first
    bool heardSinceSend_ = true;         // a byte from the reader came after our last send
    bool toldWaitingForTheEnd_ = false;  // kWaitingForTheEndNote has been shown
};

}  // namespace quill::cli
