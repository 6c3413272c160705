#include "app/window_run.h"

#include <string>
#include <system_error>

#include "link/device_link.h"

namespace quill {
namespace {

// The window's side of a run: the controls locked while the link is open, the status line's
// fixed texts, in the run's order; every event also goes on to the window.
class WindowEvents final : public RunEvents {
  public:
    explicit WindowEvents(WindowFrontEnd& window) : window_(window) {}
    void LinkOpened() override {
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

// A firmware read that failed, as the platform's error the window's dispatch shows: the
// system's error with the engine's text for it ("Cannot read the firmware file F: Input/output
// error").
class FirmwareReadError final : public std::system_error {
  public:
    explicit FirmwareReadError(const UpgradeReport& report)
        : std::system_error(report.osError, std::generic_category()),
          text_(DescribeFailure(report)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

}  // namespace

UpgradeReport RunUpgrade(WindowFrontEnd& window, DeviceLink& link,
                         const UpgradeCredentials& credentials, const FirmwareReader& read) {
    std::string path;
    window.ExchangeData(true, path);  // a warning about the length does not stop the run
    window.SetStatusText("");

    const auto stop = [&window] { return window.CancelRequested(); };
    ImageLoad loaded = read ? read(path, stop) : LoadImage(path, stop);
    if (!loaded.ok()) {
        const UpgradeReport report = OutcomeOfImageLoad(loaded);
        if (loaded.readFailed()) {
            // Nothing was opened; the window's dispatch reports the platform's error.
            throw FirmwareReadError(report);
        }
        if (report.step == UpgradeStep::Interrupted) {
            window.SetStatusText(kTextFail);
        } else {
            window.ShowMessage(OutcomeText(report));
        }
        return report;
    }

    UpgradeJob job{std::move(loaded.image), window.ReadLinkSettings(), credentials};
    WindowEvents events(window);
    const UpgradeReport report = RunUpgradeJob(job, link, window, &events);
    if (!report.opened) {
        if (report.step == UpgradeStep::LinkOpenFailed) {
            window.ShowMessage(kTextOpenFailed);
        } else {
            window.SetStatusText(kTextFail);
        }
    }
    return report;
}

}  // namespace quill
