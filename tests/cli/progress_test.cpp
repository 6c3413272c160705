// The progress line while a reader stops answering: instead of a frozen bar whose time left
// climbs, it says how long the reader has been silent and counts the resends. The real CLI
// against the simulator on 127.0.0.1, its standard error on a pipe and on a pty.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "support.h"

namespace quill::testing {
namespace {

struct Reader {
    explicit Reader(const std::string& fault)
        : child({.argv = {SimPath(), "--tcp", "0", "--sessions", "1", "--fault", fault}}) {
        const std::string ready = child.WaitForLine("listening on 127.0.0.1:", Ms(5000));
        if (!ready.empty()) {
            address = "127.0.0.1:" + ready.substr(ready.rfind(':') + 1);
        }
    }
    Child child;
    std::string address;
};

SpawnOptions Upgrade(const TempDir& dir, const std::string& address, int stderrFd = -1) {
    WriteFile(dir / "fw.bin", Pattern(5000, 3));
    return {.argv = {CliPath(), "--tcp", address, "--password-file", "-", dir / "fw.bin"},
            .env = {{"XDG_CONFIG_HOME", dir / "config"}},
            .stdinText = "12345\n",
            .stderrFd = stderrFd};
}

// The reader loses its ACK of block 2 once: the tool waits out its read (3 s on TCP), sends
// block 2 again and carries on. On a pipe that resend gets a line of its own.
TEST(ProgressWhileTheReaderIsSilent, APipeGetsALineForAnUnansweredResend) {
    TempDir dir;
    Reader reader("drop-ack=2");
    ASSERT_NE(reader.address, "");
    const RunResult r = RunProcess(Upgrade(dir, reader.address), Ms(30000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::size_t resend = r.err.find(", block 2 resent 1 time\n");
    ASSERT_NE(resend, std::string::npos) << r.err;
    const std::size_t start = r.err.rfind('\n', resend) + 1;  // npos + 1 is the first line
    EXPECT_EQ(
        r.err.substr(start, resend - start).rfind("progress: no answer from the reader for ", 0),
        0u)
        << r.err;
    EXPECT_EQ(r.err.find("resent 2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("progress: 100% (5000 of 5000 bytes)"), std::string::npos) << r.err;
    EXPECT_EQ(reader.child.Finish(Ms(15000)).exitCode, 0);
}

// The reader goes silent after block 1. The live bar says so within about 2 s, in place of
// the rate and the time left, and counts the resends of block 2 as they go out.
TEST(ProgressWhileTheReaderIsSilent, TheLiveBarSaysSoAndCountsTheResends) {
    TempDir dir;
    Reader reader("silent-after-block=1");
    ASSERT_NE(reader.address, "");
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd masterFd(master), slaveFd(slave);
    Child cli(Upgrade(dir, reader.address, slave));
    slaveFd.reset();
    std::string screen;
    ASSERT_TRUE(ReadUntil(master, &screen, "no answer from the reader for 2 s", Ms(10000)))
        << screen;
    ASSERT_TRUE(ReadUntil(master, &screen,
                          "no answer from the reader for 3 s, block 2 resent 1 time", Ms(10000)))
        << screen;
    // The silent redraws carry no rate and no time left.
    const std::size_t silent = screen.find("no answer from the reader");
    const std::size_t redraw = screen.rfind('\r', silent);
    ASSERT_NE(redraw, std::string::npos);
    const std::string line = screen.substr(redraw, silent - redraw);
    EXPECT_EQ(line.find("left"), std::string::npos) << line;
    EXPECT_EQ(line.find("KiB/s"), std::string::npos) << line;
    cli.Terminate(Ms(10000));
    reader.child.Terminate(Ms(10000));
}

}  // namespace
}  // namespace quill::testing
