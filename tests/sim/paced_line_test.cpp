// The paced serial line (tests/common/paced_pty_relay.cpp) between a pty of the test's own, on
// the peer's side, and the pty it makes for the tool: bytes arrive in order and unchanged both
// ways, no faster than the line's rate, and the line ends when a side hangs up or on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/sim_harness.h"

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

int OpenRawTty(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios attributes{};
    tcgetattr(fd, &attributes);
    cfmakeraw(&attributes);
    tcsetattr(fd, TCSANOW, &attributes);
    return fd;
}

// Reads exactly `count` bytes, at most until `limit`; *last receives when the last one came.
Bytes ReadExactly(int fd, std::size_t count, std::chrono::milliseconds limit,
                  Clock::time_point* last) {
    Bytes bytes;
    const auto end = Clock::now() + limit;
    std::uint8_t chunk[4096];
    while (bytes.size() < count && Clock::now() < end) {
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, 50) <= 0 || (watch.revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t got = read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
        *last = Clock::now();
    }
    return bytes;
}

// A pty pair of the test's own stands for the simulator's; the relay joins its slave to a new
// pty for the tool, whose slave the test opens as the tool would.
struct PacedLine {
    TempDir dir;
    int peerMaster = -1;
    int peerSlave = -1;
    std::string peerName;
    SimProcess relay;
    int tool = -1;

    static std::vector<std::string> Args(PacedLine& line, long baud) {
        char name[PATH_MAX] = {};
        openpty(&line.peerMaster, &line.peerSlave, name, nullptr, nullptr);
        // Not inherited by the relay: the peer's hang-up must be the close of the test's copy.
        fcntl(line.peerMaster, F_SETFD, FD_CLOEXEC);
        fcntl(line.peerSlave, F_SETFD, FD_CLOEXEC);
        line.peerName = name;
        return {"--baud", std::to_string(baud), "--peer", line.peerName,
                "--link", line.dir / "line"};
    }

    explicit PacedLine(long baud) : relay(PacedRelayPath(), Args(*this, baud)) {
        EXPECT_EQ(relay.ReadLine(5000), "paced line at " + (dir / "line"));
        tool = OpenRawTty(dir / "line");
        EXPECT_GE(tool, 0);
    }
    ~PacedLine() {
        for (const int fd : {tool, peerMaster, peerSlave}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

struct PaceCase {
    const char* name;
    long baud;
    std::size_t bytes;
    friend void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }
};

class PacedLinePace : public ::testing::TestWithParam<PaceCase> {};

// Both directions at once, each written in one go: every byte arrives, in order, and the last
// one no sooner than the wire time of them all (10 bits a byte).
TEST_P(PacedLinePace, PassesBothWaysInOrderNoFasterThanTheRate) {
    const PaceCase& c = GetParam();
    PacedLine line(c.baud);
    ASSERT_GE(line.tool, 0);
    Bytes toPeer(c.bytes);
    Bytes toTool(c.bytes);
    for (std::size_t i = 0; i < c.bytes; ++i) {
        toPeer[i] = static_cast<std::uint8_t>(i);
        toTool[i] = static_cast<std::uint8_t>(255 - i % 256);
    }
    const auto wireTime =
        std::chrono::microseconds(static_cast<long long>(c.bytes) * 10 * 1000000 / c.baud);
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(wireTime * 10) +
                       std::chrono::milliseconds(5000);

    const auto start = Clock::now();
    ASSERT_EQ(write(line.tool, toPeer.data(), toPeer.size()), static_cast<ssize_t>(c.bytes));
    ASSERT_EQ(write(line.peerMaster, toTool.data(), toTool.size()), static_cast<ssize_t>(c.bytes));
    Clock::time_point peerLast{};
    Bytes atPeer;
    std::thread peerSide([&] { atPeer = ReadExactly(line.peerMaster, c.bytes, limit, &peerLast); });
    Clock::time_point toolLast{};
    const Bytes atTool = ReadExactly(line.tool, c.bytes, limit, &toolLast);
    peerSide.join();

    EXPECT_EQ(atPeer, toPeer);
    EXPECT_EQ(atTool, toTool);
    EXPECT_GE(peerLast - start, wireTime) << "tool to peer, faster than " << c.baud;
    EXPECT_GE(toolLast - start, wireTime) << "peer to tool, faster than " << c.baud;
}

INSTANTIATE_TEST_SUITE_P(Sim, PacedLinePace,
                         ::testing::Values(PaceCase{"At9600", 9600, 960},
                                           PaceCase{"At115200", 115200, 8192}),
                         [](const auto& p) { return std::string(p.param.name); });

// The tool writes its last bytes and closes at once (a cancel's CAN, say): the peer still gets
// them, paced, and then the line ends and its link is removed.
TEST(PacedLine, ToolHangingUpEndsTheLineAfterItsLastBytes) {
    PacedLine line(9600);
    ASSERT_GE(line.tool, 0);
    const Bytes last(50, 0x18);
    ASSERT_EQ(write(line.tool, last.data(), last.size()), 50);
    close(line.tool);
    line.tool = -1;
    Clock::time_point when{};
    EXPECT_EQ(ReadExactly(line.peerMaster, last.size(), std::chrono::milliseconds(5000), &when),
              last);
    EXPECT_EQ(line.relay.Wait(5000), 0);
    struct stat gone {};
    EXPECT_NE(lstat((line.dir / "line").c_str(), &gone), 0) << "the link is removed at exit";
}

TEST(PacedLine, PeerHangingUpEndsTheLine) {
    PacedLine line(115200);
    ASSERT_GE(line.tool, 0);
    close(line.peerMaster);
    line.peerMaster = -1;
    EXPECT_EQ(line.relay.Wait(5000), 0);
}

TEST(PacedLine, SigtermEndsTheLineBeforeAnyTool) {
    TempDir dir;
    char name[PATH_MAX] = {};
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    SimProcess relay(PacedRelayPath(), {"--baud", "9600", "--peer", name, "--link", dir / "line"});
    EXPECT_EQ(relay.ReadLine(5000), "paced line at " + (dir / "line"));
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(5000), 0);
    close(master);
    close(slave);
}

}  // namespace
}  // namespace simtest
