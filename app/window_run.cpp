/*
 * Runs one upgrade for the window: RunUpgrade reads the path and the firmware, then the link
 * settings, then hands the job to RunUpgradeJob with a WindowEvents that wraps the window. The
 * wrapper locks the controls when the link opens and unlocks them when it closes, sets the fixed
 * status text for the outcome, and passes each event on to the window.
 */
#include "app/window_run.h"

#include <string>

#include "link/device_link.h"

namespace quill {
namespace {

// The window's side of a run: the controls locked while the link is open, the status line's
// fixed texts, in the run's order; every event also goes on to the window.
class WindowEvents final : public RunEvents {
  public:
    explicit WindowEvents(WindowFrontEnd& window) : window_(window) {}
    void LinkOpened() override {
        // Locked before the window handles the event, so its own handler already sees the controls
        // disabled.
        window_.LockControls();
        window_.LinkOpened();
    }
    void TransferBegan(std::int32_t total, const StallWatch& stall) override {
        window_.TransferBegan(total, stall);
    }
    void Progress(std::int32_t acknowledged) override { window_.Progress(acknowledged); }
    void BlockSent(const BlockSend& send) override { window_.BlockSent(send); }
    void ReaderHeard() override { window_.ReaderHeard(); }
    void Stall(const BlockSend& send, const std::string& text) override {
        window_.Stall(send, text);
    }
    void FirstEotWritten() override { window_.FirstEotWritten(); }
    void TransferEnded() override { window_.TransferEnded(); }
    void LinkMessage(std::string_view text) override { window_.LinkMessage(text); }
    void Outcome(const UpgradeReport& report) override {
        window_.SetStatusText(report.ok() ? kTextSuccess : kTextFail);
        window_.Outcome(report);
    }
    void LinkClosed() override {
        window_.UnlockControls();
        window_.LinkClosed();
    }

  private:
    WindowFrontEnd& window_;
};

}  // namespace

WindowRun RunUpgrade(WindowFrontEnd& window, DeviceLink& link,
                     const UpgradeCredentials& credentials, const FirmwareReader& read) {
    std::string path;
    window.ExchangeData(true, path);  // a warning about the length does not stop the run
    window.SetStatusText("");

    // The file load is given the window's cancel request to poll.
    const auto stop = [&window] { return window.CancelRequested(); };
    ImageLoad loaded = read ? read(path, stop) : LoadImage(path, stop);
    if (!loaded.ok()) {
        const UpgradeReport report = OutcomeOfImageLoad(loaded);
        if (loaded.readFailed()) {
            // Nothing was opened; the caller shows the platform's error.
            return {report,
                    WindowError{WindowError::Kind::FirmwareNotRead, DescribeFailure(report)}};
        }
        // An interrupted load only sets the status line; any other file outcome is explained in a
        // message box.
        if (report.step == UpgradeStep::Interrupted) {
            window.SetStatusText(kTextFail);
        } else {
            window.ShowMessage(OutcomeText(report));
        }
        return {report};
    }

    // Settings are read only after the file loaded, so a bad file is reported before a bad port.
    LinkSettingsRead settings = window.ReadLinkSettings();
    if (!settings.ok()) {
        return {UpgradeReport{}, std::move(settings.refused)};
    }
    UpgradeJob job{std::move(loaded.image), std::move(settings.settings), credentials};
    WindowEvents events(window);
    const UpgradeReport report = RunUpgradeJob(job, link, window, &events);
    // A run that never opened the link gets its status here: a failed open as a message box,
    // anything else as "Upgrade Fail".
    if (!report.opened) {
        if (report.step == UpgradeStep::LinkOpenFailed) {
            window.ShowMessage(kTextOpenFailed);
        } else {
            window.SetStatusText(kTextFail);
        }
    }
    return {report};
}

}  // namespace quill
