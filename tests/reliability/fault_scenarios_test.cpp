// Faults beyond the simulator's own, made by a relay between the engine and the simulator (TCP)
// and by answer delays on a pty line. Every row checks the outcome text, a bounded time, and
// what the reader stored: the exact image or nothing complete. A complete image on the reader's
// side is always the file's bytes, never one with a block skipped or kept twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rel_support.h"

namespace quill::rel {
namespace {

// The operator's texts, written out: the test holds the tool to them, not to its own constants.
constexpr const char* kSuccessText = "Upgrade successful, please wait for Reader restart...";
constexpr const char* kFailText = "Upgrade Fail";

using testing::Pattern;
using testing::Sha256Hex;
using testing::TempDir;
using A = Spoil::Ack;

struct Row {
    const char* name;
    Spoil spoil;
    std::vector<std::string> simArgs;
    int imageBytes;
    bool ok;             // the tool reports success
    bool stored;         // the reader ends with the complete image
    const char* reason;  // part of the failure's reason line; "" when not checked
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Checks the reader's summary and saved file against what the row says.
void ExpectStored(Sim& sim, const std::string& saved, const Bytes& image, bool stored) {
    auto summary = sim.NextSummary();
    ASSERT_FALSE(summary.empty()) << "no session summary from the simulator";
    EXPECT_EQ(summary["complete"], stored ? "yes" : "no") << "reason=" << summary["reason"];
    struct stat st {};
    if (summary["complete"] == "yes") {
        EXPECT_EQ(summary["sha256"], Sha256Hex(image));
        EXPECT_EQ(testing::ReadFile(saved), image);
    } else {
        EXPECT_NE(::stat(saved.c_str(), &st), 0) << "an incomplete image was saved";
    }
}

Spoil Ack(int n, A how) {
    Spoil s;
    s.ack = n;
    s.ackSpoil = how;
    return s;
}
Spoil Field(int Spoil::*field, int value) {
    Spoil s;
    s.*field = value;
    return s;
}
Spoil Close(int when, int block = 0) {
    Spoil s;
    s.closeWhen = when;
    s.closeBlock = block;
    return s;
}
Spoil Banner(std::size_t length) {
    Spoil s;
    const std::string text = "\r\nBOOT v2.1 ok\r\n....";
    s.beforeFirstAsk.assign(text.begin(), text.begin() + static_cast<long>(length));
    return s;
}
Spoil Flag(bool Spoil::*field) {
    Spoil s;
    s.*field = true;
    return s;
}

const std::vector<std::string> kCrc = {"--flavour", "crc"};
const std::vector<std::string> kSum = {"--flavour", "checksum"};
constexpr int kThree = 2500;  // three 1024-byte blocks, the last one short

class RelayFaults : public ::testing::TestWithParam<Row> {};

TEST_P(RelayFaults, OutcomeAndStoredImage) {
    const Row& row = GetParam();
    TempDir dir;
    const Bytes image = Pattern(static_cast<std::size_t>(row.imageBytes), 7);
    testing::WriteFile(dir / "fw.bin", image);
    std::vector<std::string> args = row.simArgs;
    args.insert(args.end(), {"--save", dir / "got.bin"});
    Sim sim(args);
    ASSERT_TRUE(sim.ready());
    Relay relay(sim.port(), row.spoil);

    EngineFrontEnd frontEnd;
    frontEnd.path = dir / "fw.bin";
    frontEnd.settings = TcpTo(relay.port());
    DeviceLink link(frontEnd);
    const auto start = SteadyClock::now();
    const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials{}).report;
    const auto took = SteadyClock::now() - start;
    relay.Join();

    EXPECT_EQ(frontEnd.status, row.ok ? kSuccessText : kFailText)
        << DescribeFailure(report) << " step=" << static_cast<int>(report.step)
        << " reply=" << report.replyCount << " xmodem=" << XmodemResultCode(report);
    EXPECT_EQ(report.ok(), row.ok);
    if (*row.reason != 0) {
        EXPECT_NE(DescribeFailure(report).find(row.reason), std::string::npos)
            << DescribeFailure(report);
    }
    EXPECT_FALSE(link.connected() || link.HasSocket());
    EXPECT_EQ(frontEnd.progressBegins, frontEnd.progressEnds);
    EXPECT_LT(took, std::chrono::seconds(40)) << "the run must end";
    ExpectStored(sim, dir / "got.bin", image, row.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Tcp, RelayFaults,
    ::testing::Values(
        Row{"corrupt_first_block", Field(&Spoil::flipByteInBlock, 1), kCrc, kThree, true, true, ""},
        Row{"corrupt_middle_block", Field(&Spoil::flipByteInBlock, 2), kCrc, kThree, true, true,
            ""},
        Row{"corrupt_last_block", Field(&Spoil::flipByteInBlock, 3), kCrc, kThree, true, true, ""},
        Row{"corrupt_middle_checksum_block", Field(&Spoil::flipByteInBlock, 2), kSum, 300, true,
            true, ""},
        Row{"byte_dropped_in_block", Field(&Spoil::dropByteInBlock, 2), kCrc, kThree, true, true,
            ""},
        Row{"byte_added_in_block", Field(&Spoil::addByteInBlock, 2), kCrc, kThree, true, true, ""},
        Row{"ack_lost", Ack(2, A::Lose), kCrc, kThree, true, true, ""},
        Row{"ack_turned_to_garbage", Ack(2, A::Garbage), kCrc, kThree, true, true, ""},
        Row{"garbage_before_ack", Ack(2, A::GarbageBefore), kCrc, kThree, true, true, ""},
        Row{"ack_doubled", Ack(1, A::Double), kCrc, kThree, true, true, ""},
        Row{"last_ack_doubled", Ack(3, A::Double), kCrc, kThree, true, true, ""},
        Row{"boot_banner_of_15_bytes", Banner(15), kCrc, kThree, true, true, ""},
        Row{"boot_banner_of_16_bytes", Banner(16), kCrc, kThree, false, false,
            "no synchronisation"},
        Row{"stale_asks", Field(&Spoil::extraAsks, 3), kCrc, kThree, true, true, ""},
        Row{"stale_checksum_asks", Field(&Spoil::extraAsks, 2), kSum, 300, true, true, ""},
        Row{"single_can_at_sync", Flag(&Spoil::canBeforeFirstAsk), kCrc, kThree, true, true, ""},
        Row{"can_can_at_sync", Flag(&Spoil::canCanForFirstAsk), kCrc, kThree, false, false,
            "reader cancelled"},
        Row{"single_can_before_ack", Ack(2, A::CanBefore), kCrc, kThree, true, true, ""},
        Row{"can_can_for_a_block", Ack(2, A::CanCan), kCrc, kThree, false, false,
            "reader cancelled"},
        // A cancel is not recognised after the EOT: the tool goes on sending EOTs.
        Row{"can_can_for_the_eot", Ack(4, A::CanCan), kCrc, kThree, false, true, ""},
        Row{"nak_then_ack_after_eot",
            {},
            {"--flavour", "crc", "--fault", "eot-nak=1"},
            kThree,
            true,
            true,
            ""},
        Row{"close_after_the_frame", Close(1), kCrc, kThree, false, false,
            "connection closed by the reader"},
        Row{"close_after_the_reply", Close(2), kCrc, kThree, false, false,
            "connection closed by the reader"},
        Row{"close_at_the_first_block", Close(3, 1), kCrc, kThree, false, false,
            "connection closed by the reader"},
        Row{"close_at_the_last_block", Close(3, 3), kCrc, kThree, false, false,
            "connection closed by the reader"},
        Row{"close_at_the_eot", Close(4), kCrc, kThree, false, false,
            "connection closed by the reader"}),
    [](const auto& p) { return std::string(p.param.name); });

// Answers held back on a serial line: the tool reads each answer within 1000 ms of starting to
// wait, so a delay past that fails the run; a delay just inside may go either way, but never
// ends with a wrong image on the reader.
struct DelayRow {
    int delayMs;
    int verdict;  // 1 must succeed, 0 must fail, -1 either
};

class SerialDelay : public ::testing::TestWithParam<DelayRow> {};

TEST_P(SerialDelay, LateAnswersFailCleanly) {
    const DelayRow& row = GetParam();
    TempDir dir;
    const Bytes image = Pattern(1500, 3);
    testing::WriteFile(dir / "fw.bin", image);
    Sim sim({"--pty", dir / "line", "--answer-delay", std::to_string(row.delayMs), "--save",
             dir / "got.bin"});
    ASSERT_TRUE(sim.ready());

    EngineFrontEnd frontEnd;
    frontEnd.path = dir / "fw.bin";
    frontEnd.settings = SerialAt(dir / "line");
    DeviceLink link(frontEnd);
    const auto start = SteadyClock::now();
    const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials{}).report;
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(60));
    EXPECT_FALSE(link.HoldsSerialPort());
    if (row.verdict >= 0) {
        EXPECT_EQ(report.ok(), row.verdict == 1) << DescribeFailure(report);
    }
    EXPECT_EQ(frontEnd.status, report.ok() ? kSuccessText : kFailText);

    auto summary = sim.NextSummary();
    ASSERT_FALSE(summary.empty());
    if (report.ok()) {
        EXPECT_EQ(summary["complete"], "yes");
    }
    if (summary["complete"] == "yes") {
        EXPECT_EQ(summary["sha256"], Sha256Hex(image));
        EXPECT_EQ(testing::ReadFile(dir / "got.bin"), image);
    }
    EXPECT_NE(summary["reason"], "out-of-order") << "a block was skipped";
}

INSTANTIATE_TEST_SUITE_P(Pty, SerialDelay,
                         ::testing::Values(DelayRow{500, 1}, DelayRow{990, -1}, DelayRow{1010, 0},
                                           DelayRow{1500, 0}),
                         [](const auto& p) { return std::to_string(p.param.delayMs) + "ms"; });

}  // namespace
}  // namespace quill::rel
