// In-memory fixtures: a scripted reader on a MemoryLine (simulated time, no threads, no sleeps)
// and a front end that times the wait hook on that line's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "link/device_link.h"
#include "testkit/memory_channels.h"
#include "testkit/memory_line.h"

namespace quill::test {

// A reader that plays a Script on a MemoryLine: it waits for `expect` bytes from the tool, then
// sends `reply`, `answerDelay` after the last of those bytes reached it (0: at once). With
// `bitsPerSecond` set, the bytes reach it no earlier than their wire time at that rate after the
// write began (a paced line); otherwise at once (a line faster than its nominal rate, as a pty
// or a USB CDC-ACM device). Unprompted bytes (expect 0) follow the previous step at once, back
// to back.
class MemoryReader final : public MemoryPeer {
  public:
    explicit MemoryReader(Script script, std::chrono::microseconds answerDelay = {},
                          int bitsPerSecond = 0)
        : script_(std::move(script)), delay_(answerDelay), bitsPerSecond_(bitsPerSecond) {}

    // Sends the leading unprompted steps; call once the line exists (the link need not be open).
    void Start(MemoryLine& line);
    void OnToolBytes(MemoryLine& line, const std::uint8_t* bytes, int count) override;

    bool scriptCompleted() const { return step_ == script_.size(); }
    std::size_t stepsDone() const { return step_; }

  private:
    void Play(MemoryLine& line, TimePoint at);

    Script script_;
    std::chrono::microseconds delay_;
    int bitsPerSecond_;
    std::size_t step_ = 0;
    int heard_ = 0;  // bytes of the current step received so far
};

// A RecordingFrontEnd whose wait hook is timed on a MemoryLine's simulated clock: the gaps are
// exact, whatever the machine's load.
class MemoryFrontEnd : public RecordingFrontEnd {
  public:
    explicit MemoryFrontEnd(MemoryLine& line) : line_(line), last_(line.Now()) {}
    void OnWait() override {
        const TimePoint now = line_.Now();
        largest_ = std::max(largest_, now - last_);
        last_ = now;
        ++calls_;
    }
    bool CancelRequested() override {
        if (!stop_ && stopAt_ && line_.Now() >= *stopAt_) {
            stop_ = true;
        }
        return stop_;
    }
    // Restarts the gap timing from the line's current time.
    void StartTiming() {
        last_ = line_.Now();
        largest_ = {};
        calls_ = 0;
    }
    // The largest stretch of simulated time without a hook call, up to now.
    Clock::duration LargestGap() const { return std::max(largest_, line_.Now() - last_); }
    int calls() const { return calls_; }
    // Asks to stop from simulated time `at` on.
    void StopAt(TimePoint at) { stopAt_ = at; }

  private:
    MemoryLine& line_;
    TimePoint last_;
    Clock::duration largest_{};
    int calls_ = 0;
    std::optional<TimePoint> stopAt_;
    bool stop_ = false;
};

// Settings that open a link given a MemoryChannels with the serial rules (at the baud index's
// rate) or the TCP rules.
LinkSettings MemorySettings(Transport transport, std::int32_t baudIndex = 4);

// Milliseconds of simulated time since the line's epoch.
double SimMs(MemoryLine& line);

// A link to a scripted reader on a MemoryLine: the line, the reader on it, a front end timing the
// hook on its clock, and the link through the line's channels (not yet opened).
struct MemoryRig {
    explicit MemoryRig(Script script) : reader(std::move(script)) { line.SetPeer(&reader); }
    MemoryLine line;
    MemoryReader reader;
    MemoryFrontEnd frontEnd{line};
    MemoryChannels channels{line};
    DeviceLink link{frontEnd, &channels};
};

}  // namespace quill::test
