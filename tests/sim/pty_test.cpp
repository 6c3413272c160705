// The simulator on its pty, driven by the real engine (which opens the link as a serial port) and
// by a raw test-side peer. The simulator answers at once, so the pty is a line far faster than
// the rate the engine sets on it: every answer arrives while the engine's write still waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "tests/sim/engine_frontend.h"
#include "tests/sim/sim_harness.h"

namespace simtest {
namespace {

// Starts the simulator on a pty whose link lives in `dir`; checks the readiness line.
std::vector<std::string> PtyArgs(const TempDir& dir, std::vector<std::string> more = {}) {
    // The link and the saved image both live in the test's own temporary directory; any extra
    // flags follow them in the order given.
    std::vector<std::string> args{"--pty", (dir / "reader"), "--save", (dir / "image.bin")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

void ExpectReady(SimProcess& sim, const TempDir& dir) {
    // The simulator prints this once the link exists; an empty string means the line did not come
    // within 5 s or the output closed.
    EXPECT_EQ(sim.ReadLine(5000), "serial line at " + (dir / "reader"));
}

// flavour goes to --flavour, baudIndex to SerialSettings, and size is the byte count of the random
// image.
struct EngineCase {
    const char* name;
    const char* flavour;
    int baudIndex;
    std::size_t size;
    friend void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }
};

class EngineOverPty : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineOverPty, UpgradeSucceedsAndTheImageArrivesWhole) {
    const EngineCase& c = GetParam();
    TempDir dir;
    SimProcess sim(PtyArgs(dir, {"--flavour", c.flavour}));
    ExpectReady(sim, dir);
    const Bytes image = RandomImage(c.size, 21);
    WriteFile((dir / "fw.bin"), image);

    EngineFrontEnd seen;
    const auto report =
        RunEngine((dir / "fw.bin"), SerialSettings((dir / "reader"), c.baudIndex), &seen);
    // seen.messages staying empty means the engine reported nothing besides its final status.
    EXPECT_TRUE(report.ok()) << quill::DescribeFailure(report);
    EXPECT_EQ(seen.status, "Upgrade successful, please wait for Reader restart...");
    EXPECT_TRUE(seen.messages.empty());

    // The summary comes only after the session ends. Its sha256 must match the whole image, and
    // the saved file must equal the image byte by byte, so no fill from the last block is kept.
    const auto s = ParseSummary(sim.ReadLine(10000));
    EXPECT_EQ(s.at("reason"), "ok");
    EXPECT_EQ(s.at("flavour"), c.flavour);
    EXPECT_EQ(s.at("padding"), "ok");
    EXPECT_EQ(s.at("sha256"), Sha256Of(image, image.size()));
    EXPECT_EQ(sim.Wait(10000), 0);
    EXPECT_EQ(ReadFile((dir / "image.bin")), image);
    // lstat looks at the link itself, so a link with a vanished target still counts; a nonzero
    // result means the simulator removed the link.
    struct stat gone {};
    EXPECT_NE(lstat((dir / "reader").c_str(), &gone), 0) << "the link is removed at exit";
}

INSTANTIATE_TEST_SUITE_P(
    Sim, EngineOverPty,
    ::testing::Values(EngineCase{"Crc115200", "crc", 4, 3000},
                      EngineCase{"Checksum115200", "checksum", 4, 300},
                      // At 9600 baud the engine waits out 1.07 s of wire time after each
                      // block; the answer that came at once must still be there.
                      EngineCase{"Crc9600", "crc", 0, 1100}),
    [](const auto& p) { return std::string(p.param.name); });

// fault is passed as --fault; step is the engine's expected end state and reason the summary's
// reason field.
struct EngineFaultCase {
    const char* name;
    std::string fault;
    quill::UpgradeStep step;
    const char* reason;
    friend void PrintTo(const EngineFaultCase& c, std::ostream* os) { *os << c.name; }
};

class EngineFaultOverPty : public ::testing::TestWithParam<EngineFaultCase> {};

// NAKs, junk asks and cancels (two CAN back to back) sent at once must all reach the engine's
// reads.
TEST_P(EngineFaultOverPty, EngineSeesTheFault) {
    const EngineFaultCase& c = GetParam();
    TempDir dir;
    SimProcess sim(PtyArgs(dir, {"--fault", c.fault}));
    ExpectReady(sim, dir);
    const Bytes image = RandomImage(3000, 4);
    WriteFile((dir / "fw.bin"), image);
    const auto report = RunEngine((dir / "fw.bin"), SerialSettings((dir / "reader"), 4));
    EXPECT_EQ(report.step, c.step) << quill::DescribeFailure(report);
    EXPECT_EQ(ParseSummary(sim.ReadLine(10000)).at("reason"), c.reason);
    // Waiting lets the simulator end by itself rather than be killed by the destructor; its status
    // is not checked.
    sim.Wait(10000);
}

// NAKs, a NAKed EOT and junk before the ask are all recovered from, so the upgrade still succeeds;
// cancels end as Cancelled, and refuse makes the reader turn down the frame.
INSTANTIATE_TEST_SUITE_P(
    Sim, EngineFaultOverPty,
    ::testing::Values(
        EngineFaultCase{"NakBlock", "nak-block=2:2", quill::UpgradeStep::Succeeded, "ok"},
        EngineFaultCase{"EotNak", "eot-nak=2", quill::UpgradeStep::Succeeded, "ok"},
        EngineFaultCase{"GarbageSync", "garbage-sync=3", quill::UpgradeStep::Succeeded, "ok"},
        EngineFaultCase{"CancelAtSync", "cancel-at-sync", quill::UpgradeStep::Cancelled,
                        "cancelled"},
        EngineFaultCase{"CancelAtBlock", "cancel-at-block=2", quill::UpgradeStep::Cancelled,
                        "cancelled"},
        EngineFaultCase{"Refuse", "refuse=0x33", quill::UpgradeStep::Refused, "fault"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SimPty, EachOpenOfTheSlaveIsOneSession) {
    TempDir dir;
    // With --sessions 2 the same link serves two opens in a row. Sizes 501 and 502 and their seeds
    // differ, so each summary's sha256 can match only its own session.
    SimProcess sim(PtyArgs(dir, {"--sessions", "2"}));
    ExpectReady(sim, dir);
    for (int i = 1; i <= 2; ++i) {
        const Bytes image = RandomImage(500 + i, static_cast<unsigned>(i));
        WriteFile((dir / "fw.bin"), image);
        const auto report = RunEngine((dir / "fw.bin"), SerialSettings((dir / "reader"), 4));
        EXPECT_TRUE(report.ok()) << i << ": " << quill::DescribeFailure(report);
        const auto s = ParseSummary(sim.ReadLine(10000));
        EXPECT_EQ(s.at("session"), std::to_string(i));
        EXPECT_EQ(s.at("sha256"), Sha256Of(image, image.size()));
    }
    EXPECT_EQ(sim.Wait(10000), 0);
}

// O_NOCTTY keeps the pty from becoming this process's controlling terminal, and raw mode stops
// bytes from being translated, turned into signals or held for a line. If open fails this returns
// -1, the attribute calls fail quietly, and callers check the descriptor.
int OpenRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios attributes{};
    tcgetattr(fd, &attributes);
    cfmakeraw(&attributes);
    cfsetispeed(&attributes, B115200);
    cfsetospeed(&attributes, B115200);
    tcsetattr(fd, TCSANOW, &attributes);
    return fd;
}

TEST(SimPty, ClosingTheSlaveEndsTheSession) {
    TempDir dir;
    SimProcess sim(PtyArgs(dir));
    ExpectReady(sim, dir);
    const int fd = OpenRaw((dir / "reader"));
    ASSERT_GE(fd, 0);
    FrameFields fields;
    // The frame announces 4000 bytes, but no block is ever sent, so the session can only end
    // through the close.
    fields.length = 4000;
    const Bytes frame = BuildFrame(fields);
    // 27 bytes: 4 header bytes, 12 of user, 6 of password, 4 of length and one check byte.
    ASSERT_EQ(write(fd, frame.data(), frame.size()), 27);
    EXPECT_EQ(ReadBurst(fd, 5, 2000, 100).size(), 5u);
    EXPECT_EQ(ReadByteWithin(fd, 2000), 'C');
    close(fd);
    const auto s = ParseSummary(sim.ReadLine(5000));
    EXPECT_EQ(s.at("verdict"), "accepted");
    EXPECT_EQ(s.at("reason"), "closed");
    // A session ended by the peer closing the line counts as a failure, so the simulator exits
    // with 1.
    EXPECT_EQ(sim.Wait(5000), 1);
}

// A reader cancels with its two CAN back to back: the second is already waiting when the first
// has been read.
TEST(SimPty, CancelsWithTwoCanBackToBack) {
    TempDir dir;
    SimProcess sim(PtyArgs(dir, {"--fault", "cancel-at-block=1"}));
    ExpectReady(sim, dir);
    const int fd = OpenRaw((dir / "reader"));
    ASSERT_GE(fd, 0);
    const Bytes image = RandomImage(2000, 8);
    FrameFields fields;
    fields.length = static_cast<std::uint32_t>(image.size());
    const Bytes frame = BuildFrame(fields);
    ASSERT_EQ(write(fd, frame.data(), frame.size()), 27);
    EXPECT_EQ(ReadBurst(fd, 5, 2000, 100).size(), 5u);
    EXPECT_EQ(ReadByteWithin(fd, 2000), 'C');
    // Block 1 in 1024-byte CRC form (1029 bytes); the fault makes the reader cancel on it instead
    // of acknowledging.
    const Bytes block = BuildBlock(1024, 1, image, 0);
    ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    EXPECT_EQ(ReadByteWithin(fd, 2000), 0x18);
    // A zero timeout polls without waiting, so this passes only if the second CAN was already
    // buffered.
    EXPECT_EQ(ReadByteWithin(fd, 0), 0x18) << "the second CAN came late";
    close(fd);
    EXPECT_EQ(ParseSummary(sim.ReadLine(5000)).at("reason"), "cancelled");
    sim.Wait(5000);
}

TEST(SimPty, StaleLinkIsReplacedAndRemovedOnSigterm) {
    TempDir dir;
    // A dangling link is left at the path; the simulator must swap it for a link to its new pty.
    ASSERT_EQ(symlink("/nonexistent/pts/99", (dir / "reader").c_str()), 0);
    // --sessions 0 keeps the simulator waiting for sessions until a signal stops it.
    SimProcess sim(PtyArgs(dir, {"--sessions", "0"}));
    ExpectReady(sim, dir);
    char target[PATH_MAX] = {};
    // One byte of the buffer is held back because readlink writes no terminator.
    ASSERT_GT(readlink((dir / "reader").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(5000), 0);
    struct stat gone {};
    EXPECT_NE(lstat((dir / "reader").c_str(), &gone), 0);
}

TEST(SimPty, RefusesToReplaceAFileThatIsNoLink) {
    TempDir dir;
    WriteFile((dir / "reader"), Bytes{1, 2, 3});
    SimProcess sim(PtyArgs(dir));
    // With a regular file at the link path, no readiness line is printed, the exit status is 2,
    // and the file keeps its three bytes.
    EXPECT_EQ(sim.ReadLine(5000), "");
    EXPECT_EQ(sim.Wait(5000), 2);
    EXPECT_EQ(ReadFile((dir / "reader")), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace simtest
