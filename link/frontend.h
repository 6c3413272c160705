// What the engine and the link see of the side that started a run: the link settings it gives and
// the stop requests and wait hooks (RunHooks). FrontEnd adds the message box a front end shows;
// neither the link nor the engine calls it. The engine (upgrade/) and the link (link/) never
// include a toolkit header.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/wait.h"

namespace quill {

// The transport to the reader. IsSerial() tells them apart: every value but Tcp is serial.
enum class LinkMode : std::uint8_t { Tcp = 0, Serial = 1 };

constexpr bool IsSerial(LinkMode mode) {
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

// What a run's waits and stop checks ask of whoever started the run: the stops, their
// descriptors and the wait interval. The engine and the link see only this; what the operator
// sees of a run, the link's messages among it, flows out of the engine as typed run events
// (upgrade/run_events.h). Every call happens on the one thread that runs the upgrade.
class RunHooks {
  public:
    virtual ~RunHooks() = default;

    // Called by every blocking wait of a transport at least every WaitHookInterval(). The window
    // repaints and takes its stop input, the CLI redraws its progress line, fixtures record.
    virtual void OnWait() {}
    // The longest a wait sleeps between two OnWait() calls (and, for hooks without a StopFd(),
    // between two looks at the stop request). kWaitHookInterval unless the hooks say otherwise.
    virtual Ms WaitHookInterval() { return kWaitHookInterval; }
    // A descriptor that becomes readable once the stop that `at` names has been asked for, and
    // stays readable; -1 (the default) when there is none. With one, a wait sleeps until its line
    // is ready, its deadline comes or that stop is asked for: hooks with nothing to redraw can
    // then return a long WaitHookInterval(), and their waits cost nothing. Owned by the hooks'
    // owner; it must stay open while a run uses it.
    virtual int StopFd(StopAt /*at*/) { return -1; }

    // True once the operator (or a signal) asked the upgrade to stop. May be called from the
    // upgrade's thread at any time, so it is answered from an atomic flag that a signal handler
    // or another thread sets. Until the first end of transmission has been written, every
    // blocking wait of a transport polls it as often as it calls OnWait() and returns early with
    // nothing once it is true, and the sender and the run poll it between their steps: the run
    // ends as interrupted (three CAN during a transfer). Once the first end of transmission has
    // gone out the image is across, and a stop no longer ends anything: the run finishes the
    // end-of-transmission exchange within its usual limits.
    virtual bool CancelRequested() { return false; }
    // True once a second stop has been asked for (it implies CancelRequested()). Answered from an
    // atomic flag, as CancelRequested(). It ends every wait and the run at once, also after the
    // end of transmission went out: nothing more is sent, and the outcome says that the image
    // was sent whole and its end was not confirmed.
    virtual bool StopNowRequested() { return false; }
};

// A front end: the run's hooks, and the modal message it shows the operator (a link's message
// such as "Write COM ERROR" when its run events hand one over, RunEvents::LinkMessage).
class FrontEnd : public RunHooks {
  public:
    // A modal message with one OK button; returns once the operator has seen it.
    virtual void ShowMessage(std::string_view text) = 0;
};

}  // namespace quill
