// The simulator over TCP with a test-side sender: request checks, the receiver's answers to
// good, bad, repeated and misplaced blocks, the summary line, --save, sessions and flags.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/sim_harness.h"

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

// XMODEM control bytes as the receiver sends and reads them. kNak doubles as the checksum
// flavour's ask: the tests expect it where a CRC receiver would ask with 'C'.
constexpr std::uint8_t kAck = 0x06, kNak = 0x15, kCan = 0x18, kEot = 0x04;

// One row of the transfer table. size is both the length put in the request frame and the length
// of the random image. blockSize picks the block shape BuildBlock makes: 1024 for the CRC flavour,
// 128 for the checksum flavour.
struct TransferCase {
    const char* name;
    const char* flavour;
    int blockSize;
    std::size_t size;
    // Makes googletest print only the case name when a parameter is shown.
    friend void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }
};

class Transfer : public ::testing::TestWithParam<TransferCase> {};

// A full run on one connection: every block must be ACKed in turn, then the EOT. After that the
// summary, the exit status and the file written by --save are checked against the image.
TEST_P(Transfer, WholeImageIsAcknowledgedSummarisedAndSaved) {
    const TransferCase& c = GetParam();
    TempDir dir;
    // The seed is the size itself, so each case gets its own image and the same one on every run.
    const Bytes image = RandomImage(c.size, static_cast<unsigned>(c.size));
    Accepted a({"--tcp", "0", "--flavour", c.flavour, "--save", (dir / "image.bin")},
               static_cast<std::uint32_t>(c.size), c.blockSize == 1024 ? 'C' : kNak);
    std::size_t blocks = 0;
    // Sends one block per started block of image. For example, 1025 bytes at 1024 give offsets 0
    // and 1024, so two blocks. Size 0 sends no block at all, only the EOT.
    for (std::size_t offset = 0; offset < image.size(); offset += c.blockSize) {
        // The block number is the running count cut to 8 bits. Over 592 blocks the numbers go
        // 1..255, then 0..255, then 0..80.
        const auto number = static_cast<std::uint8_t>(blocks + 1);
        ASSERT_EQ(a.Send(BuildBlock(c.blockSize, number, image, offset)), kAck) << offset;
        ++blocks;
    }
    ASSERT_EQ(a.SendByte(kEot), kAck);
    const auto s = a.Summary();
    EXPECT_EQ(s.at("session"), "1");
    EXPECT_EQ(s.at("verdict"), "accepted");
    EXPECT_EQ(s.at("reason"), "ok");
    EXPECT_EQ(s.at("requested"), std::to_string(c.size));
    // bytes counts whole blocks, padding included. CrcBlockPlusOne expects 2048 here while
    // requested stays 1025.
    EXPECT_EQ(s.at("bytes"), std::to_string(blocks * c.blockSize));
    EXPECT_EQ(s.at("blocks"), std::to_string(blocks));
    EXPECT_EQ(s.at("flavour"), c.flavour);
    // Any case that sends a block expects "ok", even CrcExactBlock, whose only block carries no
    // padding tail.
    EXPECT_EQ(s.at("padding"), c.size == 0 ? "none" : "ok");
    EXPECT_EQ(s.at("complete"), "yes");
    // The digest covers only the requested bytes of the image, not the padding sent in the last
    // block.
    EXPECT_EQ(s.at("sha256"), Sha256Of(image, image.size()));
    // Exit status 0 within the wait shows the simulator ends by itself after this single session.
    EXPECT_EQ(a.sim.Wait(5000), 0);
    // The saved file is cut back to the requested length. CrcOne writes 1 byte although 1024 went
    // over the wire.
    EXPECT_EQ(ReadFile((dir / "image.bin")), image);
}

// 75776 is the largest accepted length: TooLarge asks for 75777 and is refused. At 1024 it takes
// 74 blocks.
INSTANTIATE_TEST_SUITE_P(
    Sim, Transfer,
    ::testing::Values(TransferCase{"CrcEmpty", "crc", 1024, 0},
                      TransferCase{"CrcOne", "crc", 1024, 1},
                      TransferCase{"CrcExactBlock", "crc", 1024, 1024},
                      TransferCase{"CrcBlockPlusOne", "crc", 1024, 1025},
                      TransferCase{"CrcLargest", "crc", 1024, 75776},
                      TransferCase{"ChecksumTwoBlocks", "checksum", 128, 130},
                      // 592 blocks: the 8-bit block number wraps from 255 to 0.
                      TransferCase{"ChecksumLargest", "checksum", 128, 75776}),
    [](const auto& p) { return std::string(p.param.name); });

// One spoilt request. frame is what is sent and extraArgs follow "--tcp 0" on the command line.
// code must come back in byte 3 of the reply and reason in the summary.
struct RefusalCase {
    const char* name;
    FrameFields frame;
    std::vector<std::string> extraArgs;
    std::uint8_t code;
    const char* reason;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

// Starts from the default frame with a nonzero length, so the summary's requested field shows the
// frame's value. It then applies one change. Each captureless lambda in the table converts to this
// function pointer.
FrameFields With(void (*change)(FrameFields&)) {
    FrameFields fields;
    fields.length = 1000;
    change(fields);
    return fields;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ReplyCarriesTheReasonsCode) {
    const RefusalCase& c = GetParam();
    std::vector<std::string> args{"--tcp", "0"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    SimProcess sim(args);
    // With port "0" the system picks a free port, which WaitListening reads from the readiness
    // line.
    const int fd = ConnectLoopback(sim.WaitListening());
    ASSERT_GE(fd, 0);
    SendAll(fd, BuildFrame(c.frame));
    // Reads up to 64 bytes so that anything sent after the 5-byte reply shows up as a wrong size.
    const Bytes reply = ReadBurst(fd, 64, 2000, 200);
    ASSERT_EQ(reply.size(), 5u);
    // The five reply bytes together must add up to a multiple of 256.
    unsigned sum = 0;
    for (const auto b : reply) {
        sum += b;
    }
    EXPECT_EQ(sum % 256, 0u);
    // The reply repeats the frame's first head byte and its command. Byte 1 is left unchecked.
    EXPECT_EQ(reply[0], 0x0A);
    EXPECT_EQ(reply[2], 0x30);
    EXPECT_EQ(reply[3], c.code);
    close(fd);
    // The summary line is expected only once the connection is closed. The 15 s wait covers the
    // simulator noticing that.
    const auto s = ParseSummary(sim.ReadLine(15000));
    EXPECT_EQ(s.at("verdict"), "refused");
    EXPECT_EQ(s.at("reason"), c.reason);
    EXPECT_EQ(s.at("requested"), std::to_string(c.frame.length));
    EXPECT_EQ(s.at("padding"), "none");
    EXPECT_EQ(s.at("complete"), "no");
    // Nothing was taken, so the digest is the one of zero bytes.
    EXPECT_EQ(s.at("sha256"), Sha256Of({}, 0));
    // A refused session ends the process with status 1.
    EXPECT_EQ(sim.Wait(5000), 1);
}

// FaultWithCode sends a correct frame. The refuse fault alone makes it refused, with the code
// taken from the fault's value and reason "fault". OtherExpectedUser sends the default credentials
// while the simulator expects another user.
INSTANTIATE_TEST_SUITE_P(
    Sim, Refusal,
    ::testing::Values(
        RefusalCase{
            "HeadFirstByte", With([](FrameFields& f) { f.head0 = 0x0B; }), {}, 0x01, "bad-head"},
        RefusalCase{
            "HeadSecondByte", With([](FrameFields& f) { f.head1 = 0xFE; }), {}, 0x01, "bad-head"},
        RefusalCase{"LengthByte",
                    With([](FrameFields& f) { f.lengthByte = 0x17; }),
                    {},
                    0x02,
                    "bad-length-byte"},
        RefusalCase{
            "Command", With([](FrameFields& f) { f.command = 0x31; }), {}, 0x03, "bad-command"},
        RefusalCase{
            "CheckByte", With([](FrameFields& f) { f.checkOffset = 1; }), {}, 0x04, "bad-check"},
        RefusalCase{"UserName",
                    With([](FrameFields& f) { f.user = "admim"; }),
                    {},
                    0x05,
                    "bad-credentials"},
        // A user name that only starts like the expected one: the whole field counts.
        RefusalCase{"UserNameLonger",
                    With([](FrameFields& f) { f.user = "admin1"; }),
                    {},
                    0x05,
                    "bad-credentials"},
        RefusalCase{"Password",
                    With([](FrameFields& f) { f.password = "12346"; }),
                    {},
                    0x05,
                    "bad-credentials"},
        RefusalCase{"OtherExpectedUser",
                    With([](FrameFields&) {}),
                    {"--user", "operator"},
                    0x05,
                    "bad-credentials"},
        RefusalCase{
            "TooLarge", With([](FrameFields& f) { f.length = 75777; }), {}, 0x06, "too-large"},
        RefusalCase{
            "FaultWithCode", With([](FrameFields&) {}), {"--fault", "refuse=200"}, 200, "fault"}),
    [](const auto& p) { return std::string(p.param.name); });

// A 12-character user and a 6-character password are accepted. The bad-argument table rejects 13
// and 7 characters.
TEST(SimTcp, OwnCredentialsAreAccepted) {
    SimProcess sim({"--tcp", "0", "--user", "operator1234", "--password", "abcdef"});
    const int fd = ConnectLoopback(sim.WaitListening());
    // length stays 0, so an EOT straight after the first ask completes the transfer with reason
    // "ok".
    FrameFields fields;
    fields.user = "operator1234";
    fields.password = "abcdef";
    SendAll(fd, BuildFrame(fields));
    const Bytes reply = ReadBurst(fd, 5, 2000, 100);
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_EQ(reply[3], 0);
    EXPECT_EQ(ReadByteWithin(fd, 2000), 'C');
    SendAll(fd, Bytes{kEot});
    EXPECT_EQ(ReadByteWithin(fd, 2000), kAck);
    close(fd);
    EXPECT_EQ(ParseSummary(sim.ReadLine(5000)).at("reason"), "ok");
    EXPECT_EQ(sim.Wait(5000), 0);
}

// spoilAt counts from the block's first byte on the wire. For a 1024 block: 0 start byte, 1
// number, 2 its complement, 3..1026 data, 1027 and 1028 the CRC. For a 128 block, 131 is the
// checksum.
struct SpoiltBlockCase {
    const char* name;
    const char* flavour;
    int blockSize;
    std::size_t spoilAt;  // offset into the block on the wire that is changed
    friend void PrintTo(const SpoiltBlockCase& c, std::ostream* os) { *os << c.name; }
};

class SpoiltBlock : public ::testing::TestWithParam<SpoiltBlockCase> {};

TEST_P(SpoiltBlock, IsNakedAndTheGoodResendAcknowledged) {
    const SpoiltBlockCase& c = GetParam();
    const Bytes image = RandomImage(static_cast<std::size_t>(c.blockSize), 5);
    Accepted a({"--tcp", "0", "--flavour", c.flavour}, static_cast<std::uint32_t>(image.size()),
               c.blockSize == 1024 ? 'C' : kNak);
    const Bytes good = BuildBlock(c.blockSize, 1, image, 0);
    Bytes bad = good;
    // Flips the lowest bit of one byte, enough to break the number complement, the data check or
    // the check bytes themselves.
    bad[c.spoilAt] ^= 0x01;
    // The NAK must not end the session. The intact copy that follows is ACKed, and it is kept as
    // the only block.
    EXPECT_EQ(a.Send(bad), kNak);
    EXPECT_EQ(a.Send(good), kAck);
    EXPECT_EQ(a.SendByte(kEot), kAck);
    const auto s = a.Summary();
    EXPECT_EQ(s.at("blocks"), "1");
    EXPECT_EQ(s.at("complete"), "yes");
    EXPECT_EQ(s.at("sha256"), Sha256Of(image, image.size()));
}

INSTANTIATE_TEST_SUITE_P(Sim, SpoiltBlock,
                         ::testing::Values(SpoiltBlockCase{"CrcHighByte", "crc", 1024, 1027},
                                           SpoiltBlockCase{"CrcLowByte", "crc", 1024, 1028},
                                           SpoiltBlockCase{"CrcData", "crc", 1024, 500},
                                           SpoiltBlockCase{"CrcComplement", "crc", 1024, 2},
                                           SpoiltBlockCase{"ChecksumByte", "checksum", 128, 131},
                                           SpoiltBlockCase{"ChecksumData", "checksum", 128, 3},
                                           SpoiltBlockCase{"ChecksumComplement", "checksum", 128,
                                                           2}),
                         [](const auto& p) { return std::string(p.param.name); });

// A block sent again with the same number is ACKed a second time but stored once. bytes stays 2048
// and the saved file equals the image.
TEST(SimTcp, RepeatedBlockIsAcknowledgedAndKeptOnce) {
    const Bytes image = RandomImage(2048, 9);
    TempDir dir;
    Accepted a({"--tcp", "0", "--save", (dir / "out")}, 2048);
    const Bytes first = BuildBlock(1024, 1, image, 0);
    EXPECT_EQ(a.Send(first), kAck);
    EXPECT_EQ(a.Send(first), kAck);
    EXPECT_EQ(a.Send(BuildBlock(1024, 2, image, 1024)), kAck);
    EXPECT_EQ(a.SendByte(kEot), kAck);
    const auto s = a.Summary();
    EXPECT_EQ(s.at("bytes"), "2048");
    EXPECT_EQ(s.at("blocks"), "2");
    EXPECT_EQ(a.sim.Wait(5000), 0);
    EXPECT_EQ(ReadFile((dir / "out")), image);
}

// After block 1, block 3 arrives with block 2 skipped.
TEST(SimTcp, BlockOutOfOrderCancels) {
    const Bytes image = RandomImage(4096, 9);
    TempDir dir;
    Accepted a({"--tcp", "0", "--save", (dir / "out")}, 4096);
    EXPECT_EQ(a.Send(BuildBlock(1024, 1, image, 0)), kAck);
    SendAll(a.fd, BuildBlock(1024, 3, image, 2048));
    // The cancel is exactly two CAN. Reading up to 8 bytes would catch any extra byte.
    EXPECT_EQ(ReadBurst(a.fd, 8, 2000, 200), (Bytes{kCan, kCan}));
    const auto s = a.Summary();
    EXPECT_EQ(s.at("reason"), "out-of-order");
    EXPECT_EQ(s.at("complete"), "no");
    EXPECT_EQ(s.at("blocks"), "1");
    // Padding is judged bad although nothing past the first block was kept.
    EXPECT_EQ(s.at("padding"), "bad");
    EXPECT_EQ(a.sim.Wait(5000), 1);
    // With the session failed, --save writes no file, so opening the path fails.
    EXPECT_FALSE(std::ifstream((dir / "out")).good()) << "an incomplete image is not saved";
}

// Number 0 as the very first block counts as out of order, not as a repeat of an earlier block.
TEST(SimTcp, FirstBlockNumberOtherThanOneCancels) {
    const Bytes image = RandomImage(1024, 9);
    Accepted a({"--tcp", "0"}, 1024);
    SendAll(a.fd, BuildBlock(1024, 0, image, 0));
    EXPECT_EQ(ReadBurst(a.fd, 8, 2000, 200), (Bytes{kCan, kCan}));
    EXPECT_EQ(a.Summary().at("reason"), "out-of-order");
}

// Requested 100 bytes fit in block 1. Block 2 would start at byte 1024, past the request, so it is
// cancelled as an overrun.
TEST(SimTcp, BlockBeyondTheRequestedLengthCancels) {
    const Bytes image = RandomImage(2048, 9);
    Accepted a({"--tcp", "0"}, 100);
    EXPECT_EQ(a.Send(BuildBlock(1024, 1, image, 0)), kAck);
    SendAll(a.fd, BuildBlock(1024, 2, image, 1024));
    EXPECT_EQ(ReadBurst(a.fd, 8, 2000, 200), (Bytes{kCan, kCan}));
    EXPECT_EQ(a.Summary().at("reason"), "overrun");
}

// The default flavour asks with 'C' and takes 1024 blocks. A 128 block is NAKed like a damaged
// one, and the right-sized resend of number 1 is ACKed.
TEST(SimTcp, BlockOfTheOtherSizeIsNaked) {
    const Bytes image = RandomImage(1024, 9);
    Accepted a({"--tcp", "0"}, 1024);
    EXPECT_EQ(a.Send(BuildBlock(128, 1, image, 0)), kNak);
    EXPECT_EQ(a.Send(BuildBlock(1024, 1, image, 0)), kAck);
    EXPECT_EQ(a.SendByte(kEot), kAck);
    EXPECT_EQ(a.Summary().at("complete"), "yes");
}

TEST(SimTcp, PaddingOtherThanOneSubThenZerosIsBad) {
    const Bytes image = RandomImage(1000, 9);
    Bytes padded = image;
    // The image is already a full block, so BuildBlock adds no tail. The 24 bytes of 0x1A are the
    // only padding.
    padded.resize(1024, 0x1A);  // a run of 0x1A, as many senders pad
    Accepted a({"--tcp", "0"}, 1000);
    EXPECT_EQ(a.Send(BuildBlock(1024, 1, padded, 0)), kAck);
    EXPECT_EQ(a.SendByte(kEot), kAck);
    const auto s = a.Summary();
    EXPECT_EQ(s.at("padding"), "bad");
    EXPECT_EQ(s.at("complete"), "yes");
    // A wrong padding shape still leaves the transfer complete. The digest is over the 1000
    // requested bytes.
    EXPECT_EQ(s.at("sha256"), Sha256Of(image, 1000));
}

// A reader that checks its image refuses an end before the whole image: an ACK would tell the
// sender that a reader holding half an image has taken it.
TEST(SimTcp, EarlyEndOfTransmissionIsIncomplete) {
    const Bytes image = RandomImage(2048, 9);
    Accepted a({"--tcp", "0"}, 2048);
    EXPECT_EQ(a.Send(BuildBlock(1024, 1, image, 0)), kAck);
    // Both EOTs sent while only 1024 of 2048 bytes are in hand are NAKed.
    EXPECT_EQ(a.SendByte(kEot), kNak);
    EXPECT_EQ(a.SendByte(kEot), kNak);
    const auto s = a.Summary();
    EXPECT_EQ(s.at("reason"), "incomplete");
    EXPECT_EQ(s.at("complete"), "no");
    // The digest covers the 1024 bytes received before the session ended.
    EXPECT_EQ(s.at("sha256"), Sha256Of(image, 1024));
    EXPECT_EQ(a.sim.Wait(5000), 1);
}

// A NAKed EOT leaves the session open. The next block still follows on as number 2, and a later
// EOT is ACKed.
TEST(SimTcp, AfterARefusedEarlyEndTheRestOfTheImageIsStillTaken) {
    const Bytes image = RandomImage(2048, 9);
    Accepted a({"--tcp", "0"}, 2048);
    EXPECT_EQ(a.Send(BuildBlock(1024, 1, image, 0)), kAck);
    EXPECT_EQ(a.SendByte(kEot), kNak);
    EXPECT_EQ(a.Send(BuildBlock(1024, 2, image, 1024)), kAck);
    EXPECT_EQ(a.SendByte(kEot), kAck);
    const auto s = a.Summary();
    EXPECT_EQ(s.at("reason"), "ok");
    EXPECT_EQ(s.at("complete"), "yes");
    EXPECT_EQ(s.at("sha256"), Sha256Of(image, image.size()));
    EXPECT_EQ(a.sim.Wait(5000), 0);
}

// Two CAN in a row make the simulator close without sending anything. -2 from ReadByteWithin means
// the peer closed.
TEST(SimTcp, TwoCanFromTheSenderEndTheSessionUnanswered) {
    const Bytes image = RandomImage(2048, 9);
    Accepted a({"--tcp", "0"}, 2048);
    EXPECT_EQ(a.Send(BuildBlock(1024, 1, image, 0)), kAck);
    SendAll(a.fd, Bytes{kCan, kCan});
    EXPECT_EQ(ReadByteWithin(a.fd, 500), -2) << "nothing is answered, the connection ends";
    EXPECT_EQ(a.Summary().at("reason"), "cancelled-by-tool");
}

// Summary() closes the socket right after block 1. The session ends as "closed" with the 1024
// bytes it had.
TEST(SimTcp, SenderClosingMidTransferEndsTheSession) {
    const Bytes image = RandomImage(2048, 9);
    Accepted a({"--tcp", "0"}, 2048);
    EXPECT_EQ(a.Send(BuildBlock(1024, 1, image, 0)), kAck);
    const auto s = a.Summary();
    EXPECT_EQ(s.at("reason"), "closed");
    EXPECT_EQ(s.at("bytes"), "1024");
}

// Only 600 of the block's 1029 bytes are sent. The receiver waits about a second for the rest and
// then NAKs. 900 ms leaves slack below that second.
TEST(SimTcp, BlockThatStopsHalfwayIsNakedAfterAboutASecond) {
    const Bytes image = RandomImage(1024, 9);
    Accepted a({"--tcp", "0"}, 1024);
    const Bytes block = BuildBlock(1024, 1, image, 0);
    const auto sent = Clock::now();
    SendAll(a.fd, block.data(), 600);
    EXPECT_EQ(ReadByteWithin(a.fd, 3000), kNak);
    const auto waited = Clock::now() - sent;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    // The partial bytes were dropped with the NAK, so the full block sent again on the same
    // connection is taken as block 1.
    EXPECT_EQ(a.Send(block), kAck);
    EXPECT_EQ(a.SendByte(kEot), kAck);
    EXPECT_EQ(a.Summary().at("complete"), "yes");
}

// A frame cut after 20 bytes gets no reply at all. The simulator closes and reports a refusal with
// its own reason.
TEST(SimTcp, FrameThatStopsShortEndsRefusedWithoutReply) {
    SimProcess sim({"--tcp", "0"});
    const int fd = ConnectLoopback(sim.WaitListening());
    FrameFields fields;
    const Bytes frame = BuildFrame(fields);
    SendAll(fd, frame.data(), 20);
    EXPECT_EQ(ReadByteWithin(fd, 5000), -2) << "no reply; the session ends";
    close(fd);
    const auto s = ParseSummary(sim.ReadLine(5000));
    EXPECT_EQ(s.at("verdict"), "refused");
    EXPECT_EQ(s.at("reason"), "short-frame");
    EXPECT_EQ(sim.Wait(5000), 1);
}

// Before any block the receiver keeps sending 'C'. Consecutive asks must fall between 180 and 600
// ms apart. Four asks give three such gaps to check.
TEST(SimTcp, AsksRepeatUntilTheFirstBlockBeginsAndThenStop) {
    SimProcess sim({"--tcp", "0"});
    const int fd = ConnectLoopback(sim.WaitListening());
    FrameFields fields;
    fields.length = 1024;
    SendAll(fd, BuildFrame(fields));
    ASSERT_EQ(ReadBurst(fd, 5, 2000, 100).size(), 5u);
    auto last = Clock::now();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ReadByteWithin(fd, 1000), 'C') << i;
        const auto now = Clock::now();
        if (i > 0) {
            EXPECT_GE(now - last, std::chrono::milliseconds(180)) << i;
            EXPECT_LE(now - last, std::chrono::milliseconds(600)) << i;
        }
        last = now;
    }
    const Bytes block = BuildBlock(1024, 1, RandomImage(1024, 1), 0);
    SendAll(fd, block.data(), 1);  // the first byte of a block silences the asks
    // No new ask may come within 600 ms, longer than the widest gap allowed between asks.
    EXPECT_EQ(ReadByteWithin(fd, 600), -1);
    SendAll(fd, block.data() + 1, block.size() - 1);
    EXPECT_EQ(ReadByteWithin(fd, 2000), kAck);
    close(fd);
}

TEST(SimTcp, BaudAndAnswerDelayHoldAnswersBack) {
    // 1029 bytes at 19200 baud take 536 ms on the wire; the delay adds 100 ms to every answer.
    SimProcess sim({"--tcp", "0", "--baud", "19200", "--answer-delay", "100"});
    const int fd = ConnectLoopback(sim.WaitListening());
    FrameFields fields;
    fields.length = 1024;
    auto sent = Clock::now();
    SendAll(fd, BuildFrame(fields));
    ASSERT_EQ(ReadBurst(fd, 5, 3000, 100).size(), 5u);
    // The reply may come no sooner than the 100 ms answer delay plus part of the frame's time on
    // the wire.
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(100 + 14));
    ASSERT_EQ(ReadByteWithin(fd, 2000), 'C');
    sent = Clock::now();
    // A zero timeout only looks once: -1 shows no second ask is already waiting before the block
    // goes out.
    EXPECT_EQ(ReadByteWithin(fd, 0), -1);
    SendAll(fd, BuildBlock(1024, 1, RandomImage(1024, 1), 0));
    EXPECT_EQ(ReadByteWithin(fd, 3000), kAck);
    // Example from the numbers above: 536 ms of wire time for the block plus 100 ms of delay
    // before the ACK.
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(536 + 100));
    close(fd);
}

// Session 1 is a full good run. Session 2 is a connection closed at once. One failed session out
// of two makes the exit status 1.
TEST(SimTcp, SessionsAreNumberedAndOneFailureFailsTheExit) {
    SimProcess sim({"--tcp", "0", "--sessions", "2"});
    const int port = sim.WaitListening();
    const Bytes image = RandomImage(100, 2);
    // A 100-byte image fits in one 1024 block, so the transcript has one block entry.
    EXPECT_EQ(RunTranscript(port, image, 1024), "reply:00 sync:C b1:A eot:A");
    const auto first = ParseSummary(sim.ReadLine(5000));
    EXPECT_EQ(first.at("session"), "1");
    EXPECT_EQ(first.at("complete"), "yes");
    const int fd = ConnectLoopback(port);
    // Connecting and closing at once is enough to start and end session 2.
    close(fd);
    const auto second = ParseSummary(sim.ReadLine(5000));
    EXPECT_EQ(second.at("session"), "2");
    EXPECT_EQ(second.at("reason"), "closed");
    EXPECT_EQ(sim.Wait(5000), 1);
}

// With sessions 0 the simulator keeps accepting connections. SIGTERM ends it with status 0 after
// two good sessions.
TEST(SimTcp, UnlimitedSessionsEndCleanlyOnSigterm) {
    SimProcess sim({"--tcp", "0", "--sessions", "0"});
    const int port = sim.WaitListening();
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(RunTranscript(port, RandomImage(10, 2), 1024), "reply:00 sync:C b1:A eot:A");
        EXPECT_EQ(ParseSummary(sim.ReadLine(5000)).at("session"), std::to_string(i));
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(5000), 0);
}

TEST(SimTcp, ListensOnTheGivenAddress) {
    SimProcess sim({"--tcp", "127.0.0.1:0"});
    EXPECT_GT(sim.WaitListening(), 0);
}

// When says is left empty, find matches at position 0. Such cases then check only the exit status,
// the empty standard output and the single error line.
struct BadArgsCase {
    const char* name;
    std::vector<std::string> args;
    const char* says = "";  // a part of the error line
    friend void PrintTo(const BadArgsCase& c, std::ostream* os) { *os << c.name; }
};

class BadArguments : public ::testing::TestWithParam<BadArgsCase> {};

TEST_P(BadArguments, ExitTwoWithOneLineOnStandardError) {
    const BadArgsCase& c = GetParam();
    TempDir dir;
    // Each argument is wrapped in single quotes so the shell passes it through unchanged, empty
    // values such as "--tcp=" included.
    std::string command = std::string(SimPath());
    for (const auto& arg : c.args) {
        command += " '" + arg + "'";
    }
    command += " >" + (dir / "out") + " 2>" + (dir / "err");
    const int status = std::system(command.c_str());
    // A run ended by a signal would not be an exit with status 2, so this is asserted first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_TRUE(ReadFile((dir / "out")).empty());
    const Bytes err = ReadFile((dir / "err"));
    EXPECT_FALSE(err.empty());
    // The error must be exactly one newline-ended line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_NE(std::string(err.begin(), err.end()).find(c.says), std::string::npos)
        << std::string(err.begin(), err.end());
}

// ReadersOnAFixedPort shows --readers needs port 0. FaultAimedBeyondReaders names reader 4 because
// refuse@2-4 reaches past three readers.
INSTANTIATE_TEST_SUITE_P(
    Sim, BadArguments,
    ::testing::Values(
        BadArgsCase{"NoTransport", {}},
        BadArgsCase{"BothTransports", {"--tcp", "0", "--pty", "/tmp/x"}},
        BadArgsCase{"UnknownFlag", {"--tcp", "0", "--bogus", "1"}},
        BadArgsCase{"MissingValue", {"--tcp"}}, BadArgsCase{"PortTooLarge", {"--tcp", "65536"}},
        BadArgsCase{"HostNotAnAddress", {"--tcp", "nowhere.invalid:0"}},
        BadArgsCase{"Flavour", {"--tcp", "0", "--flavour", "crc32"}},
        BadArgsCase{"UserTooLong", {"--tcp", "0", "--user", "abcdefghijklm"}},
        BadArgsCase{"PasswordTooLong", {"--tcp", "0", "--password", "1234567"}},
        BadArgsCase{"NegativeSessions", {"--tcp", "0", "--sessions", "-1"}},
        BadArgsCase{"BaudNotANumber", {"--tcp", "0", "--baud", "fast"}},
        BadArgsCase{
            "UnknownFault", {"--tcp", "0", "--fault", "explode"}, "unknown --fault explode"},
        BadArgsCase{"UnknownFaultWithValue",
                    {"--tcp", "0", "--fault", "explode=3"},
                    "unknown --fault explode"},
        BadArgsCase{"UnknownFlagWithValue", {"--tcp", "0", "--bogus=1"}, "--bogus"},
        BadArgsCase{"EmptyInlineValue", {"--tcp=", "0"}, "PORT"},
        BadArgsCase{"SaveFolderMissing",
                    {"--tcp", "0", "--save", "/nonexistent-quillmere-dir/got.bin"},
                    "/nonexistent-quillmere-dir"},
        BadArgsCase{
            "SaveFolderIsAFile", {"--tcp", "0", "--save", "/etc/passwd/got.bin"}, "not a folder"},
        BadArgsCase{"SaveIsAFolder", {"--tcp", "0", "--save", "/tmp"}, "is a folder"},
        BadArgsCase{"ReadersZero", {"--tcp", "0", "--readers", "0"}, "--readers"},
        BadArgsCase{"ReadersOverPty", {"--pty", "/tmp/x", "--readers", "2"}, "--tcp"},
        BadArgsCase{
            "ReadersOnAFixedPort", {"--tcp", "127.0.0.1:61613", "--readers", "2"}, "[HOST:]0"},
        BadArgsCase{"FaultAimedBeyondReaders",
                    {"--tcp", "0", "--readers", "3", "--fault", "refuse@2-4"},
                    "reader 4"},
        BadArgsCase{"FaultAimedAtNoReader",
                    {"--tcp", "0", "--readers", "3", "--fault", "refuse@"},
                    "READERS"},
        BadArgsCase{"FaultAimedAtABackwardRange",
                    {"--tcp", "0", "--readers", "3", "--fault", "refuse@3-2"},
                    "READERS"},
        BadArgsCase{"FaultWithoutValue", {"--tcp", "0", "--fault", "drop-ack"}},
        BadArgsCase{"FaultBlockZero", {"--tcp", "0", "--fault", "nak-block=0:1"}},
        BadArgsCase{"RefuseWithZero", {"--tcp", "0", "--fault", "refuse=0"}},
        BadArgsCase{
            "AskTwiceWithValue", {"--tcp", "0", "--fault", "ask-twice=2"}, "takes no value"},
        BadArgsCase{"AskEveryZero", {"--tcp", "0", "--fault", "ask-every=0"}, "MS"},
        BadArgsCase{"HoldAckWithoutTime", {"--tcp", "0", "--fault", "hold-ack=2"}, "N:MS"},
        BadArgsCase{"DoubleAckBlockZero", {"--tcp", "0", "--fault", "double-ack=0"}},
        BadArgsCase{"SeedNotANumber", {"--tcp", "0", "--seed", "x"}, "--seed must be a number"},
        BadArgsCase{"HelpWithAValue", {"--help=1"}, "unknown argument --help=1"},
        BadArgsCase{"UnknownFlagBeforeHelp", {"--bogus", "--help"}, "unknown argument --bogus"}),
    [](const auto& p) { return std::string(p.param.name); });

// Scripts written for an earlier simulator pass --seed: it is still taken, and changes nothing.
TEST(SimTcp, SeedIsAcceptedAndIgnored) {
    SimProcess sim({"--tcp", "127.0.0.1:0", "--seed", "7"});
    EXPECT_GT(sim.WaitListening(), 0);
}

// --help (or -h) ends the parse where it stands: what follows it is not looked at.
TEST(SimHelp, HelpWinsOverWhatFollowsIt) {
    // These strings go through the shell unquoted, so each one splits into separate arguments. In
    // the last one, -h comes after a valid --tcp and before an unknown fault, and still wins.
    for (const char* args : {"--help", "-h", "--help --bogus", "--tcp 0 -h --fault explode"}) {
        SCOPED_TRACE(args);
        TempDir dir;
        const std::string command =
            std::string(SimPath()) + " " + args + " >" + (dir / "help") + " 2>" + (dir / "err");
        ASSERT_EQ(std::system(command.c_str()), 0);
        const Bytes help = ReadFile((dir / "help"));
        // rfind with position 0 can only match at the start, so this checks that the output begins
        // with the usage line.
        EXPECT_EQ(std::string(help.begin(), help.end()).rfind("usage: quillmere-reader-sim", 0),
                  0u);
        EXPECT_TRUE(ReadFile((dir / "err")).empty());
    }
}

// The whole --help output must appear, byte for byte, somewhere in the documentation file named by
// QUILLMERE_SIM_DOC.
TEST(SimHelp, UsageIsTheOneInTheDocumentation) {
    TempDir dir;
    const std::string command = std::string(SimPath()) + " --help >" + (dir / "help");
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Bytes help = ReadFile((dir / "help"));
    ASSERT_FALSE(help.empty());
    const Bytes doc = ReadFile(QUILLMERE_SIM_DOC);
    const std::string docText(doc.begin(), doc.end());
    EXPECT_NE(docText.find(std::string(help.begin(), help.end())), std::string::npos)
        << "docs/simulator.md must hold the --help text verbatim";
}

}  // namespace
}  // namespace simtest
