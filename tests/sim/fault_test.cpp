// Every fault the simulator offers, each against a well-behaved sender over TCP: what the sender
// saw, and what the simulator's summary says about the session.
#include <gtest/gtest.h>

#include <chrono>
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
    // The reader's timing: what a sender that takes every answer for the message it sent last
    // makes of it. The second ask reads as a NAK of block 1, which then goes twice; from there
    // each ACK is taken for the block after the one it answers, the EOT's included.
    {"AskTwice",
     {"ask-twice"},
     "reply:00 sync:C b1:CA b2:A b3:A eot:A",
     "accepted",
     "ok",
     "yes",
     "3"},
    {"AskTwiceThenEotRefused",
     {"ask-twice", "eot-nak=1"},
     "reply:00 sync:C b1:CA b2:A b3:A eot:A",
     "accepted",
     "closed",
     "no",
     "3"},
    {"LoseFirstBlock",
     {"lose-first-block"},
     "reply:00 sync:C b1:CA b2:A b3:A eot:A",
     "accepted",
     "ok",
     "yes",
     "3"},
    // The held ACK comes after the sender's read limit, while its resend is on the way.
    {"HoldAck",
     {"hold-ack=2:1200"},
     "reply:00 sync:C b1:A b2:TA b3:A eot:A",
     "accepted",
     "ok",
     "yes",
     "3"},
};

INSTANTIATE_TEST_SUITE_P(Sim, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- The reader's timing, byte by byte ---

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t kAck = 0x06, kNak = 0x15, kEot = 0x04;

// Nothing more within `ms`: -1 from the read.
bool QuietFor(int fd, int ms) {
    return ReadByteWithin(fd, ms) == -1;
}

// Block 1 goes twice, to a reader that asked twice or that did not hear it the first time.
struct BlockOneTwiceCase {
    const char* name;
    const char* fault;
    const char* flavour;
    int blockSize;
    std::uint8_t ask;
    friend void PrintTo(const BlockOneTwiceCase& c, std::ostream* os) { *os << c.name; }
};

class BlockOneTwice : public ::testing::TestWithParam<BlockOneTwiceCase> {};

// ask-twice: both asks in one write, the second there as soon as the first has been read; only
// the first ask is doubled, and the copy of block 1 that answers the second ask is a repeat.
// lose-first-block: the first block goes by unheard, with no answer but the reader's ask, at
// once, as from a reader that has just begun to listen; the block sent again is kept.
TEST_P(BlockOneTwice, TheCopyIsTakenOnceAndTheImageArrivesWhole) {
    const BlockOneTwiceCase& c = GetParam();
    const bool askTwice = std::string(c.fault) == "ask-twice";
    const Bytes image = RandomImage(static_cast<std::size_t>(c.blockSize) + 10, 3);
    Accepted a({"--tcp", "0", "--flavour", c.flavour, "--fault", c.fault},
               static_cast<std::uint32_t>(image.size()), c.ask);
    if (askTwice) {
        EXPECT_EQ(ReadByteWithin(a.fd, 0), c.ask) << "the second ask was not behind the first";
        EXPECT_EQ(ReadByteWithin(a.fd, 2000), c.ask) << "the next ask, single";
        EXPECT_TRUE(QuietFor(a.fd, 0));
    }
    const Bytes first = BuildBlock(c.blockSize, 1, image, 0);
    const auto sent = Clock::now();
    EXPECT_EQ(a.Send(first), askTwice ? kAck : c.ask);
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(200)) << "the answer waited";
    EXPECT_EQ(a.Send(first), kAck);
    EXPECT_EQ(a.Send(BuildBlock(c.blockSize, 2, image, static_cast<std::size_t>(c.blockSize))),
              kAck);
    EXPECT_EQ(a.SendByte(kEot), kAck);
    const auto s = a.Summary();
    EXPECT_EQ(s.at("complete"), "yes");
    EXPECT_EQ(s.at("blocks"), "2");
    EXPECT_EQ(s.at("sha256"), Sha256Of(image, image.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Sim, BlockOneTwice,
    ::testing::Values(BlockOneTwiceCase{"AskTwiceCrc", "ask-twice", "crc", 1024, 'C'},
                      BlockOneTwiceCase{"AskTwiceChecksum", "ask-twice", "checksum", 128, kNak},
                      BlockOneTwiceCase{"LoseFirstCrc", "lose-first-block", "crc", 1024, 'C'},
                      BlockOneTwiceCase{"LoseFirstChecksum", "lose-first-block", "checksum", 128,
                                        kNak}),
    [](const auto& p) { return std::string(p.param.name); });

// ask-every=MS: the asks keep their own period, and stop once a block has begun.
TEST(SimTiming, AsksComeAtTheirOwnIntervalUntilABlockBegins) {
    const Bytes image = RandomImage(1000, 4);
    Accepted a({"--tcp", "0", "--fault", "ask-every=900"}, 1000);
    auto last = Clock::now();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ReadByteWithin(a.fd, 3000), 'C');
        const auto now = Clock::now();
        // 250 ms apart would be the default period; a late read of the first ask shortens the
        // gap seen here by its lateness, hence the allowance.
        EXPECT_GE(now - last, std::chrono::milliseconds(800)) << "ask " << i + 2;
        last = now;
    }
    SendAll(a.fd, BuildBlock(1024, 1, image, 0));
    EXPECT_EQ(ReadByteWithin(a.fd, 2000), kAck);
    EXPECT_TRUE(QuietFor(a.fd, 1200)) << "an ask after the block had come";
    EXPECT_EQ(a.SendByte(kEot), kAck);
    EXPECT_EQ(a.Summary().at("complete"), "yes");
}

TEST(SimTiming, ShortAskIntervalAsksOftenAndTheBlockStillLands) {
    const Bytes image = RandomImage(1000, 4);
    Accepted a({"--tcp", "0", "--fault", "ask-every=5"}, 1000);
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(ReadByteWithin(a.fd, 1000), 'C');
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250)) << "five asks at 5 ms";
    SendAll(a.fd, BuildBlock(1024, 1, image, 0));
    // Asks sent before the block came may still be on the way; then the ACK, and nothing more.
    int answer = 'C';
    for (int i = 0; i < 100 && answer == 'C'; ++i) {
        answer = ReadByteWithin(a.fd, 2000);
    }
    EXPECT_EQ(answer, kAck);
    EXPECT_TRUE(QuietFor(a.fd, 300));
    EXPECT_EQ(a.SendByte(kEot), kAck);
    EXPECT_EQ(a.Summary().at("complete"), "yes");
}

// double-ack=N: ACK ACK in one write for block N's first arrival, one ACK for the others.
TEST(SimTiming, DoubleAckComesInOneWrite) {
    const Bytes image = RandomImage(3000, 5);
    Accepted a({"--tcp", "0", "--fault", "double-ack=2"}, 3000);
    EXPECT_EQ(a.Send(BuildBlock(1024, 1, image, 0)), kAck);
    EXPECT_TRUE(QuietFor(a.fd, 100));
    EXPECT_EQ(a.Send(BuildBlock(1024, 2, image, 1024)), kAck);
    EXPECT_EQ(ReadByteWithin(a.fd, 0), kAck) << "the second ACK was not behind the first";
    EXPECT_TRUE(QuietFor(a.fd, 100));
    EXPECT_EQ(a.Send(BuildBlock(1024, 3, image, 2048)), kAck);
    EXPECT_TRUE(QuietFor(a.fd, 100));
    EXPECT_EQ(a.SendByte(kEot), kAck);
    const auto s = a.Summary();
    EXPECT_EQ(s.at("complete"), "yes");
    EXPECT_EQ(s.at("sha256"), Sha256Of(image, image.size()));
}

// hold-ack=N:MS: block N's ACK comes MS late; a resend that came meanwhile is answered after it,
// as a repeat, and kept once.
TEST(SimTiming, HeldAckComesLateAndTheResendMeanwhileIsARepeat) {
    const Bytes image = RandomImage(2048, 7);
    Accepted a({"--tcp", "0", "--fault", "hold-ack=1:900"}, 2048);
    const Bytes first = BuildBlock(1024, 1, image, 0);
    const auto sent = Clock::now();
    SendAll(a.fd, first);
    EXPECT_TRUE(QuietFor(a.fd, 600)) << "the ACK was not held";
    SendAll(a.fd, first);
    EXPECT_EQ(ReadByteWithin(a.fd, 2000), kAck);
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(900));
    EXPECT_EQ(ReadByteWithin(a.fd, 2000), kAck) << "the resend's answer";
    EXPECT_EQ(a.Send(BuildBlock(1024, 2, image, 1024)), kAck);
    EXPECT_EQ(a.SendByte(kEot), kAck);
    const auto s = a.Summary();
    EXPECT_EQ(s.at("complete"), "yes");
    EXPECT_EQ(s.at("blocks"), "2");
    EXPECT_EQ(s.at("sha256"), Sha256Of(image, image.size()));
}

}  // namespace
}  // namespace simtest
