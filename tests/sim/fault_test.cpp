// Every fault the simulator offers, each against a well-behaved sender over TCP: what the sender
// saw, and what the simulator's summary says about the session.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/sim/sim_harness.h"

namespace simtest {
namespace {

struct FaultCase {
    const char* name;
    std::vector<std::string> faults;
    const char* transcript;
    const char* verdict;
    const char* reason;
    const char* complete;
    const char* blocks;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

// Three CRC blocks: 1024, 1024 and a 452-byte tail.
constexpr std::size_t kImageSize = 2500;

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, SenderSeesTheFaultAndSummaryTellsIt) {
    const FaultCase& c = GetParam();
    std::vector<std::string> args{"--tcp", "0"};
    for (const auto& fault : c.faults) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    SimProcess sim(args);
    const int port = sim.WaitListening();
    ASSERT_GT(port, 0);
    const Bytes image = RandomImage(kImageSize, 11);

    EXPECT_EQ(RunTranscript(port, image, 1024), c.transcript);

    const auto summary = ParseSummary(sim.ReadLine(15000));
    EXPECT_EQ(summary.at("verdict"), c.verdict);
    EXPECT_EQ(summary.at("reason"), c.reason);
    EXPECT_EQ(summary.at("complete"), c.complete);
    EXPECT_EQ(summary.at("blocks"), c.blocks);
    if (std::string(c.complete) == "yes") {
        EXPECT_EQ(summary.at("sha256"), Sha256Of(image, image.size()));
    }
    EXPECT_EQ(sim.Wait(15000), std::string(c.complete) == "yes" ? 0 : 1);
}

const FaultCase kFaultCases[] = {
    {"None", {}, "reply:00 sync:C b1:A b2:A b3:A eot:A", "accepted", "ok", "yes", "3"},
    {"RefuseDefault", {"refuse"}, "reply:7F", "refused", "fault", "no", "0"},
    {"RefuseWithCode", {"refuse=0x42"}, "reply:42", "refused", "fault", "no", "0"},
    {"ReplyShort", {"reply-len=4"}, "reply:len=4", "accepted", "closed", "no", "0"},
    // Two extra reply bytes reach the sender as junk during synchronisation; the first ask
    // waits out a reply read, hence one empty read before it.
    {"ReplyLong",
     {"reply-len=7"},
     "reply:00 sync:GGTC b1:A b2:A b3:A eot:A",
     "accepted",
     "ok",
     "yes",
     "3"},
    {"SilentReply", {"silent-reply"}, "reply:len=0", "refused", "fault", "no", "0"},
    {"CancelAtSync", {"cancel-at-sync"}, "reply:00 sync:XX", "accepted", "cancelled", "no", "0"},
    {"CancelAtBlock",
     {"cancel-at-block=2"},
     "reply:00 sync:C b1:A b2:XX",
     "accepted",
     "cancelled",
     "no",
     "1"},
    {"NakBlock",
     {"nak-block=2:2"},
     "reply:00 sync:C b1:A b2:NNA b3:A eot:A",
     "accepted",
     "ok",
     "yes",
     "3"},
    {"NakTwoBlocks",
     {"nak-block=1:1", "nak-block=3:1"},
     "reply:00 sync:C b1:NA b2:A b3:NA eot:A",
     "accepted",
     "ok",
     "yes",
     "3"},
    // The block is kept though its ACK is lost; the resend is a repeat and not kept twice.
    {"DropAck",
     {"drop-ack=2"},
     "reply:00 sync:C b1:A b2:TA b3:A eot:A",
     "accepted",
     "ok",
     "yes",
     "3"},
    {"GarbageAck",
     {"garbage-ack=2"},
     "reply:00 sync:C b1:A b2:GA b3:A eot:A",
     "accepted",
     "ok",
     "yes",
     "3"},
    {"CloseAtBlock",
     {"close-at-block=2"},
     "reply:00 sync:C b1:A b2:Z",
     "accepted",
     "fault",
     "no",
     "1"},
    // The sender gives up on block 3 with three CAN, which end the silent session.
    {"SilentAfterBlock",
     {"silent-after-block=2"},
     "reply:00 sync:C b1:A b2:A b3:TTT",
     "accepted",
     "cancelled-by-tool",
     "no",
     "2"},
    {"EotNak",
     {"eot-nak=2"},
     "reply:00 sync:C b1:A b2:A b3:A eot:NNA",
     "accepted",
     "ok",
     "yes",
     "3"},
    {"GarbageSync",
     {"garbage-sync=2"},
     "reply:00 sync:GGC b1:A b2:A b3:A eot:A",
     "accepted",
     "ok",
     "yes",
     "3"},
};

INSTANTIATE_TEST_SUITE_P(Sim, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace simtest
