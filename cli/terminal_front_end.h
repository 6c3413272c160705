// The command-line tool's side of a single upgrade: the run's hooks and the link's messages
// (FrontEnd), and the run's events.
//
// Messages from the link go to standard error as they come; the outcome is RunSingleUpgrade's to
// print, exactly once, on standard output (as text or as JSON, after --wait-back's wait when
// there is one). Progress goes to standard error: a live bar when it is a terminal, otherwise one
// line whenever another 10 % is reached. While the reader stays silent (the engine's StallWatch)
// the live bar says so in place of the rate and the time left, with the resends counted; on a
// pipe every resend that followed no answer gets a line (the run's Stall event).
//
// It is also the link's tap, only to hand every byte that crosses the link on to the trace.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "link/device_link.h"
#include "link/frontend.h"
#include "link/wait.h"
#include "upgrade/run_events.h"
#include "upgrade/upgrade_run.h"

namespace quill::cli {

class LinkTrace;

class TerminalFrontEnd final : public FrontEnd, public LinkTap, public RunEvents {
  public:
    // `err` receives messages and progress; `live` selects the redrawn bar.
    TerminalFrontEnd(std::FILE* err, bool live, bool showProgress);

    // A message of the link ("Write COM ERROR"): to standard error at once.
    void ShowMessage(std::string_view text) override;
    // RunEvents: the trace's clock follows the link's opening and closing; the progress and the
    // reader's silence go to standard error.
    void LinkOpened() override;
    void LinkClosed() override;
    void TransferBegan(std::int32_t total, const StallWatch& stall) override;
    void Progress(std::int32_t position) override;
    void Stall(const BlockSend& send, const std::string& text) override;
    void FirstEotWritten() override { eotWritten_ = true; }
    void TransferEnded() override;
    void LinkMessage(std::string_view text) override { ShowMessage(text); }
    // Just before the link is opened (the firmware has been read by then): starts the trace and
    // prints the link notices, once.
    void BeforeLink();
    void OnWait() override;
    // The live bar is redrawn every 100 ms while a wait sleeps; without it a wait wakes only for
    // its line, its deadline and a stop (StopFd), and costs nothing meanwhile.
    Ms WaitHookInterval() override;
    int StopFd(StopAt at) override;
    // LinkTap: feeds the trace.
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

    const StallWatch* stall_ = nullptr;  // the reader's silence, during the transfer
    bool eotWritten_ = false;            // the first end of transmission has gone out
    bool toldWaitingForTheEnd_ = false;  // kWaitingForTheEndNote has been shown
};

}  // namespace quill::cli
