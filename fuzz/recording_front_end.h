// A front end for fuzzing: records the progress calls and checks they pair up.
#pragma once

#include <string>

#include "app/window_run.h"
#include "fuzz/sender_checks.h"
#include "link/frontend.h"
#include "testkit/memory_line.h"

namespace quill::fuzz {

class RecordingFrontEnd : public WindowFrontEnd {
  public:
    void SetStatusText(std::string_view text) override { status = std::string(text); }
    void ShowMessage(std::string_view) override { ++messages; }
    void LockControls() override { ++locks; }
    void UnlockControls() override { ++unlocks; }
    void TransferBegan(std::int32_t, const StallWatch&) override {
        QUILL_CHECK(!progressShown);
        progressShown = true;
        ++begins;
    }
    void Progress(std::int32_t position) override {
        QUILL_CHECK(progressShown && position > lastPosition);
        lastPosition = position;
    }
    void TransferEnded() override {
        QUILL_CHECK(progressShown);
        progressShown = false;
        ++ends;
    }
    bool ExchangeData(bool fromControls, std::string& value) override {
        if (fromControls) {
            value = path;
        }
        return true;
    }
    LinkSettingsRead ReadLinkSettings() override { return settings; }
    // How often the waits call the hook: once a second, as the window's do on its event loop
    // (the CLI's quiet waits look up even less often), so that a silence of a read limit costs a
    // few slices rather than dozens; the checks hold the waits to it. Every slice is the same
    // branches again, only its count differs, and that count tells the fuzzer little.
    Ms WaitHookInterval() override { return kHookInterval; }
    static constexpr Ms kHookInterval{1000};
    // Times the wait hook on the in-memory line's simulated clock, when one is given. Called at
    // every slice of simulated time: kept out of the coverage tracing, which it would only slow.
    __attribute__((no_sanitize("coverage"))) void OnWait() override {
        if (clock != nullptr) {
            const TimePoint now = clock->Now();
            if (lastWait.time_since_epoch().count() != 0 && now - lastWait > largestGap) {
                largestGap = now - lastWait;
            }
            lastWait = now;
        }
    }

    // Back to a front end that has heard nothing, keeping the strings' room: a fuzz target keeps
    // one for all its inputs.
    void Reset() {
        path.clear();
        settings = LinkSettings();
        status.clear();
        messages = locks = unlocks = begins = ends = 0;
        progressShown = false;
        lastPosition = 0;
        clock = nullptr;
        lastWait = {};
        largestGap = {};
    }

    std::string path;
    LinkSettings settings;
    std::string status;
    int messages = 0, locks = 0, unlocks = 0, begins = 0, ends = 0;
    bool progressShown = false;
    std::int32_t lastPosition = 0;
    MemoryLine* clock = nullptr;
    TimePoint lastWait{};
    Clock::duration largestGap{};
};

}  // namespace quill::fuzz
