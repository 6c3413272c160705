// The run's typed events: what a front end hears of a transfer without reading the wire, and the
// reader's silence told in one text (StallWatch) for the window's bar, the CLI's bar and its
// lines on a pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/device_link.h"
#include "memory_fixtures.h"
#include "upgrade/run_events.h"
#include "upgrade/upgrade_run.h"

namespace quill::test {
namespace {

const Bytes kAccept = {0x0A, 0x00, 0x30, 0x00, 0xC6};

// Every transfer event as one text, with the stall text at each send as the bar would show it.
class TransferLog final : public RunEvents {
  public:
    explicit TransferLog(DeviceLink& link) : link_(link) {}
    void TransferBegan(std::int32_t total, const StallWatch& stall) override {
        stall_ = &stall;
        events.push_back("Began:" + std::to_string(total));
    }
    void Progress(std::int32_t acknowledged) override {
        events.push_back("Progress:" + std::to_string(acknowledged));
    }
    void BlockSent(const BlockSend& send) override {
        events.push_back((send.eot ? std::string("Eot") : "Block:" + std::to_string(send.block)) +
                         " resends " + std::to_string(send.resends) +
                         (send.unanswered ? " unanswered" : ""));
    }
    void ReaderHeard() override { ++heard; }
    void Stall(const BlockSend&, const std::string& text) override {
        events.push_back("Stall:" + text);
        bars.push_back(stall_->Text(link_.Now()));
    }
    void FirstEotWritten() override { events.push_back("FirstEot"); }
    void TransferEnded() override {
        stall_ = nullptr;
        events.push_back("Ended");
    }
    std::vector<std::string> events;
    std::vector<std::string> bars;
    int heard = 0;

  private:
    DeviceLink& link_;
    const StallWatch* stall_ = nullptr;
};

struct EventRun {
    UpgradeReport report;
    std::vector<std::string> events;
    std::vector<std::string> bars;
    int heard = 0;
};

EventRun RunOnMemory(const Script& script, int imageBytes) {
    MemoryRig rig(script);
    TransferLog log(rig.link);
    const Bytes image = MakeImage(static_cast<std::size_t>(imageBytes), 3);
    const UpgradeJob job{FirmwareBytes(image), MemorySettings(Transport::Tcp),
                         UpgradeCredentials()};
    EventRun run;
    run.report = RunUpgradeJob(job, rig.link, rig.frontEnd, &log);
    run.events = log.events;
    run.bars = log.bars;
    run.heard = log.heard;
    return run;
}

// A block the reader said nothing to is sent again: that send is a stall, told in the operator's
// words with the simulated seconds of silence; the EOT the reader NAKs once is a resend that was
// answered, no stall.
TEST(RunEvents, TransferToldTypedWithTheStallOnce) {
    Script script = {Answer(27, kAccept), Ask(kAskCrc),    Silent(1029),   Answer(1029, kAck),
                     Answer(1029, kAck),  Answer(1, kNak), Answer(1, kAck)};
    const EventRun run = RunOnMemory(script, 2000);
    ASSERT_TRUE(run.report.ok()) << DescribeFailure(run.report);
    const std::vector<std::string> want = {
        "Began:2000",
        "Block:1 resends 0",
        "Block:1 resends 1 unanswered",
        "Stall:no answer from the reader for 3 s, block 1 resent 1 time",
        "Progress:1024",
        "Block:2 resends 0",
        "Progress:2048",
        "Eot resends 0",
        "FirstEot",
        "Eot resends 1",
        "Ended",
    };
    EXPECT_EQ(run.events, want);
    // The bar shows the same words at that moment: the silence is past two seconds.
    EXPECT_EQ(run.bars,
              std::vector<std::string>{"no answer from the reader for 3 s, block 1 resent 1 time"});
    EXPECT_EQ(run.heard, 5);  // 'C', two ACKs, the NAK and the EOT's ACK
}

struct SilenceCase {
    const char* name;
    double seconds;  // since the reader's last byte
    int resends;     // of block 4 (or of the EOT)
    bool eot;
    const char* text;
};

TEST(StallWatch, TextOnlyAfterTwoSilentSeconds) {
    const SilenceCase cases[] = {
        {"SilentButShort", 1.9, 3, false, ""},
        {"SilentNoResend", 2.0, 0, false, "no answer from the reader for 2 s"},
        {"OneResend", 4.2, 1, false, "no answer from the reader for 4 s, block 4 resent 1 time"},
        {"TwoResends", 6.6, 2, false, "no answer from the reader for 7 s, block 4 resent 2 times"},
        {"EndOfTransmission", 3.0, 2, true,
         "no answer from the reader for 3 s, end of transmission resent 2 times"},
    };
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        StallWatch stall;
        const TimePoint began = TimePoint{} + std::chrono::hours(1);
        stall.Began(began);
        for (int send = 0; send <= c.resends; ++send) {
            const BlockSend told = stall.Sent(c.eot, 4, 1024);
            EXPECT_EQ(told.resends, send);
            EXPECT_EQ(told.unanswered, send > 0);  // nothing was heard between the sends
        }
        const auto at = began + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(c.seconds));
        EXPECT_EQ(stall.Text(at), c.text);
        // A byte from the reader ends the silence, and the next send of the same block was
        // answered.
        stall.Heard(at);
        EXPECT_EQ(stall.Text(at), "");
        EXPECT_FALSE(stall.Sent(c.eot, 4, 1024).unanswered);
    }
}

}  // namespace
}  // namespace quill::test
