// The operator-facing side of an upgrade, as the engine and the link see it.
//
// The window, the command-line tool and the test fixtures each implement FrontEnd once. The
// engine (upgrade/) and the link (link/) reach the operator only through these calls; they never
// include a toolkit header. Every call happens on the one thread that runs the upgrade.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/wait.h"

namespace quill {

// The transport to the reader. Tested only as zero (Tcp) or non-zero (Serial).
enum class LinkMode : std::uint8_t { Tcp = 0, Serial = 1 };

inline bool IsSerial(LinkMode mode) {
    return static_cast<std::uint8_t>(mode) != 0;
}

// What the front end's controls say about the link, filled afresh for every OpenLink.
// Only the fields of `mode` mean anything; the others are left as they are.
struct LinkSettings {
    LinkMode mode = LinkMode::Serial;
    std::string portName;                   // Serial: "COM1".."COM20" or a device path.
    std::int32_t baudIndex = -1;            // Serial: 0..4 for 9600..115200, else keep the rate.
    std::array<std::uint8_t, 4> address{};  // Tcp: IPv4 address, leftmost field first.
    std::int32_t tcpPort = 0;               // Tcp: only the low 16 bits are used.
    std::string host;                       // Tcp, optional: a host name used instead of address.
};

class FrontEnd {
  public:
    virtual ~FrontEnd() = default;

    // Replaces the whole status line; "" empties it.
    virtual void SetStatusText(std::string_view text) = 0;
    // A modal message with one OK button; returns once the operator has seen it.
    virtual void ShowMessage(std::string_view text) = 0;
    // Disable / enable the eight input controls (the path field is not among them).
    virtual void LockControls() = 0;
    virtual void UnlockControls() = 0;
    // Progress over 0..total bytes (total may exceed 65535). A position past the end shows full.
    virtual void ProgressBegin(std::int32_t total) = 0;
    virtual void ProgressSet(std::int32_t position) = 0;
    virtual void ProgressEnd() = 0;
    // fromControls true: the path field's whole text is stored into `path`; the result is false
    // when the text is over the field's limit (the operator has been warned, `path` still holds
    // the whole text). fromControls false: `path` is put into the field.
    virtual bool ExchangeData(bool fromControls, std::string& path) = 0;
    // The link settings for the selected mode. May throw std::system_error (EINVAL) when the
    // controls do not name a port; nothing has been opened at that point.
    virtual LinkSettings ReadLinkSettings() = 0;

    // Called by every blocking wait of a transport at least every WaitHookInterval(). The window
    // repaints and takes its stop input, the CLI redraws its progress line, fixtures record.
    virtual void OnWait() {}
    // The longest a wait sleeps between two OnWait() calls (and, for a front end without a
    // StopFd(), between two looks at the stop request). 20 ms unless a front end says otherwise.
    virtual Ms WaitHookInterval() { return kWaitHookInterval; }
    // A descriptor that becomes readable once the stop that `at` names has been asked for, and
    // stays readable; -1 (the default) when the front end has none. With one, a wait sleeps until
    // its line is ready, its deadline comes or that stop is asked for: a front end with nothing
    // to redraw can then return a long WaitHookInterval(), and its waits cost nothing. Owned by
    // the front end; it must stay open while a run uses it.
    virtual int StopFd(StopAt /*at*/) { return -1; }

    // True once the operator (or a signal) asked the upgrade to stop. May be called from the
    // upgrade's thread at any time, so a front end answers from an atomic flag that a signal
    // handler or another thread sets. Until the first end of transmission has been written,
    // every blocking wait of a transport polls it as often as it calls OnWait() and returns
    // early with nothing once it is true, and the sender and the run poll it between their
    // steps: the run ends as interrupted (three CAN during a transfer). Once the first end of
    // transmission has gone out the image is across, and a stop no longer ends anything: the
    // run finishes the end-of-transmission exchange within its usual limits.
    virtual bool CancelRequested() { return false; }
    // True once a second stop has been asked for (it implies CancelRequested()). Answered from an
    // atomic flag, as CancelRequested(). It ends every wait and the run at once, also after the
    // end of transmission went out: nothing more is sent, and the outcome says that the image
    // was sent whole and its end was not confirmed.
    virtual bool StopNowRequested() { return false; }
};

}  // namespace quill
