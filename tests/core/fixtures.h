// Test fixtures for the engine and the link: a recording front end, a pty pair, a scripted
// reader on loopback TCP or on a pty master, and an independent encoder of the expected wire
// bytes (bitwise CRC, not the engine's table).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/window_run.h"
#include "link/frontend.h"
#include "link/link_result.h"
#include "link/unique_fd.h"
#include "tests/common/temp_dir.h"

namespace quill::test {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15,
                              kCan = 0x18, kAskCrc = 'C', kJunk = 0x55;

// ---- front end --------------------------------------------------------------------------------

// Records every call of the window's side of a run and the run's progress events as one text
// ("SetStatusText:...", "ShowMessage:...", "Lock", "Unlock", "ProgressBegin:N" for TransferBegan,
// "ProgressSet:N" for Progress, "ProgressEnd" for TransferEnded, "ExchangeData",
// "ReadLinkSettings"); OnWait calls are only counted and timed. It is its own RunEvents: the
// engine's calls take it for their `events` where a test follows the progress.
class RecordingFrontEnd : public WindowFrontEnd {
  public:
    std::string firmwarePath;  // served by ExchangeData(true, ...)
    LinkSettings settings;     // served by ReadLinkSettings()

    // When set, asked at every SetStatusText whether the link is open (linkOpenAtStatus).
    std::function<bool()> linkOpen;
    std::vector<bool> linkOpenAtStatus;

    void SetStatusText(std::string_view text) override {
        Add("SetStatusText:", text);
        if (linkOpen) {
            linkOpenAtStatus.push_back(linkOpen());
        }
    }
    void ShowMessage(std::string_view text) override { Add("ShowMessage:", text); }
    void LockControls() override { Add("Lock"); }
    void UnlockControls() override { Add("Unlock"); }
    void TransferBegan(std::int32_t total, const StallWatch&) override {
        Add("ProgressBegin:", total);
    }
    void Progress(std::int32_t position) override { Add("ProgressSet:", position); }
    void TransferEnded() override { Add("ProgressEnd"); }
    bool ExchangeData(bool fromControls, std::string& path) override;
    LinkSettingsRead ReadLinkSettings() override {
        Add("ReadLinkSettings");
        return settings;
    }
    void OnWait() override;

    // Does with a link call's result what the engine's drivers do: shows the message it carries
    // for the operator, if any, and hands back the rest of it (the message has been shown).
    LinkResult Told(LinkResult r) {
        if (const auto text = LinkText(r)) {
            ShowMessage(*text);
        }
        r.message = LinkMessage::None;
        return r;
    }

    // Starts timing the wait hook afresh: the largest gap counts from this call.
    void StartWaitTiming();
    // The largest stretch without a hook call, from StartWaitTiming() to now.
    std::chrono::milliseconds LargestWaitGap() const;
    // The stretch that `share` (0..1) of all gaps since StartWaitTiming() stay within. A busy
    // machine delays a few wake-ups; a wait that sleeps too long between calls moves them all.
    std::chrono::milliseconds WaitGapQuantile(double share) const;
    int waitCalls() const { return waitCalls_; }

    const std::vector<std::string>& events() const { return events_; }
    // The events that start with `prefix`, in order.
    std::vector<std::string> EventsStartingWith(std::string_view prefix) const;
    int Count(std::string_view event) const;
    void Clear() { events_.clear(); }

  private:
    void Add(std::string_view what, std::string_view text = {}) {
        events_.push_back(std::string(what) + std::string(text));
    }
    void Add(std::string_view what, std::int32_t value) {
        events_.push_back(std::string(what) + std::to_string(value));
    }

    std::vector<std::string> events_;
    int waitCalls_ = 0;
    SteadyClock::time_point lastWait_ = SteadyClock::now();
    SteadyClock::duration largestGap_{};
    std::vector<SteadyClock::duration> gaps_;
};

// ---- pty pair ---------------------------------------------------------------------------------

// A pty pair. The tool opens `slavePath()`; the reader side works on `master`. `slave` stays
// open for the test's own checks (tcgetattr, flush state) and so the master never sees a hang-up
// while the tool has the port closed. The slave starts in raw mode.
struct PtyPair {
    PtyPair();
    UniqueFd master;
    UniqueFd slave;
    std::string slavePath() const { return path; }
    std::string path;
};

// ---- scripted reader --------------------------------------------------------------------------

// One exchange of the script: wait for `expect` bytes from the tool, then send `reply`.
// expect 0 sends at once, right after the previous step.
struct Step {
    int expect = 0;
    Bytes reply;
};
using Script = std::vector<Step>;

inline Step Ask(std::uint8_t byte) {
    return {0, {byte}};
}
inline Step Answer(int expect, std::uint8_t byte) {
    return {expect, {byte}};
}
inline Step Answer(int expect, Bytes reply) {
    return {expect, std::move(reply)};
}
inline Step Silent(int expect) {
    return {expect, {}};
}
void Append(Script& script, const Script& more);
Script Repeat(const Step& step, int times);

enum class Transport { Tcp, Pty };
const char* Name(Transport transport);

// A reader stand-in that plays a script and records every byte the tool sent.
//
// Tcp: listens on 127.0.0.1 port 0 and accepts one connection. Pty: talks on the master of its
// own pty pair, a line far faster than its nominal rate. Either way it answers at once, as a
// real reader does: a reply goes out as soon as the bytes it answers have come, and unprompted
// bytes (a cancel's two CAN) go back to back.
//
// After the script the reader keeps recording until the tool closes the TCP connection or
// Finish() is called. Every wait is bounded; a tool that sends too little ends the script early
// (scriptCompleted() is then false).
class ScriptedReader {
  public:
    explicit ScriptedReader(Transport transport);
    ~ScriptedReader();
    ScriptedReader(const ScriptedReader&) = delete;
    ScriptedReader& operator=(const ScriptedReader&) = delete;

    // The settings the tool uses to reach this reader (baud index 4 is 115200).
    LinkSettings Settings(std::int32_t baudIndex = 4) const;
    Transport transport() const { return transport_; }
    int port() const { return port_; }
    PtyPair* pty() { return pty_.get(); }

    // Plays `script` on a thread of its own.
    void Start(Script script);
    // Stops recording (after a last look for bytes already queued) and joins the thread.
    // Returns every byte the tool sent.
    Bytes Finish();
    // Waits (at most `limit`) until the reader has received `count` bytes in all. A serial close
    // discards output the reader has not read yet, so a test that wants the last bytes waits here.
    bool WaitForBytes(std::size_t count, std::chrono::milliseconds limit);
    bool scriptCompleted() const { return completed_; }
    bool accepted() const { return accepted_; }
    // Tcp: a connection waits to be accepted (the reader was not started).
    bool ConnectionPending() const;

  private:
    void Run(Script script);
    bool ReadExactly(int fd, int count, SteadyClock::time_point& firstByte);
    void WriteAll(int fd, const Bytes& bytes);
    void Drain(int fd, bool finalLook);

    Transport transport_;
    UniqueFd listener_;
    UniqueFd connection_;
    std::unique_ptr<PtyPair> pty_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> completed_{false};
    std::atomic<bool> accepted_{false};
    std::mutex mutex_;
    Bytes received_;
};

// ---- expected wire bytes ----------------------------------------------------------------------

// CRC-16/XMODEM computed bit by bit.
std::uint16_t ReferenceCrc(const std::uint8_t* data, std::size_t count);

// One XMODEM block as the reader must receive it: header, number, complement, data field (image
// bytes from `offset`, then one 0x1A and 0x00 up to `size` when short), CRC high byte first for
// 1024, checksum for 128.
Bytes ReferenceBlock(int size, std::uint8_t number, const Bytes& image, std::size_t offset);

// The 27-byte request frame for these credentials and length, laid out by hand.
Bytes ReferenceFrame(std::string_view user, std::string_view password, std::uint32_t length);

// Concatenation helper for expected streams.
class Wire {
  public:
    Wire& Add(const Bytes& bytes, int times = 1);
    Wire& Byte(std::uint8_t byte, int times = 1);
    // All blocks of `image` in order, numbered from 1, each sent once.
    Wire& AllBlocks(int size, const Bytes& image);
    Bytes bytes;
};

// Where two byte streams first differ ("equal" when they do not), for readable failures of long
// streams.
std::string FirstDifference(const Bytes& got, const Bytes& want);

// Deterministic image content that contains every byte value, XMODEM control bytes included.
Bytes MakeImage(std::size_t length, std::uint32_t seed = 1);

// ---- files ------------------------------------------------------------------------------------

using testkit::TempDir;

// Milliseconds since `start`.
inline double MsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

}  // namespace quill::test
