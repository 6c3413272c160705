// The window's way of running one upgrade, over the engine's RunUpgradeJob: the window's own
// calls (its path field, its link settings, its status line and controls) beside the run's hooks
// and events. Free of any toolkit, so that the engine's tests run it as the window does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/window_result.h"
#include "link/frontend.h"
#include "upgrade/credentials.h"
#include "upgrade/firmware_file.h"
#include "upgrade/run_events.h"
#include "upgrade/upgrade_run.h"

namespace quill {

class DeviceLink;

// The window as a run sees it: the run's hooks and the messages it shows (FrontEnd), the run's
// events (progress, stalls, the link's messages), and the window's own controls.
class WindowFrontEnd : public FrontEnd, public RunEvents {
  public:
    // Replaces the whole status line; "" empties it.
    virtual void SetStatusText(std::string_view text) = 0;
    // Disable / enable the eight input controls (the path field is not among them).
    virtual void LockControls() = 0;
    virtual void UnlockControls() = 0;
    // fromControls true: the path field's whole text is stored into `path`; the result is false
    // when the text is over the field's limit (the operator has been warned, `path` still holds
    // the whole text). fromControls false: `path` is put into the field.
    virtual bool ExchangeData(bool fromControls, std::string& path) = 0;
    // The link settings for the selected mode, or the setting refused when the controls do not
    // name a port; nothing has been opened at that point.
    virtual LinkSettingsRead ReadLinkSettings() = 0;
    // The link's messages ("Write COM ERROR") are shown as message boxes, as they come.
    void LinkMessage(std::string_view text) override { ShowMessage(text); }
};

// Reads the firmware file for a run; LoadImage by default. The window hands in one that keeps its
// event loop running while a slow file system answers.
using FirmwareReader =
    std::function<ImageLoad(const std::string& path, const std::function<bool()>& stop)>;

// Runs one upgrade the way the window does it, as an adapter over RunUpgradeJob: the path from
// ExchangeData, the file checks (their messages), the link settings from ReadLinkSettings, then
// the job; the status line's fixed texts and the controls' locking follow the run's events, and
// every run event also reaches `window`. All outcomes of the engine reach the operator through
// `window`; the report says the same for callers that want a reason. What stops the run before the
// link opens without being an outcome of the engine -- a setting that ReadLinkSettings refused, a
// firmware read that failed (the platform's error) -- ends the run at once with that error in the
// result (nothing opened or shown): the caller shows it. Nothing here throws for them. On every
// path that opened the link, the link is closed and the controls unlocked before the call returns.
// A stop asked for through window.CancelRequested() before the first end of transmission went
// out ends the run as UpgradeStep::Interrupted with "Upgrade Fail": during the transfer the
// sender gives up with three CAN first; before it (the pause, the frame, the reply) the run just
// stops and closes the link. After the first end of transmission, a first stop changes nothing
// (the reader's answer decides); a second one (window.StopNowRequested()) ends the run at once
// as UpgradeStep::SentUnconfirmed with "Upgrade Fail".
WindowRun RunUpgrade(WindowFrontEnd& window, DeviceLink& link,
                     const UpgradeCredentials& credentials, const FirmwareReader& read = {});

}  // namespace quill
