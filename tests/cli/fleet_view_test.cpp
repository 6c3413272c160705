// What the operator sees of a fleet on a real terminal (a pty): the live view only where the
// outcome lines cannot reach the same terminal, lines that fit the terminal's width also after
// a resize, a silent reader and readers waiting for a retry told apart, and a summary table
// whose columns line up for names in CJK and emoji. Against the real simulator on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/fleet_view.h"
#include "fleet_support.h"

namespace quill::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A pty read on the test's thread: Pump until the screen holds a text.
struct Pty {
    Pty(unsigned short columns = 100) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = columns;
        int m = -1, s = -1;
        if (::openpty(&m, &s, nullptr, nullptr, &size) == 0) {
            master = UniqueFd(m);
            slave = UniqueFd(s);
        }
    }
    void Resize(unsigned short columns) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = columns;
        ::ioctl(master.get(), TIOCSWINSZ, &size);
    }
    bool WaitFor(std::string_view text, Ms limit) {
        return ReadUntil(master.get(), &screen, text, limit);
    }
    UniqueFd master;
    UniqueFd slave;
    std::string screen;
};

// The CLI with standard error on the pty and standard output on a pipe of the test's (through
// Child), or on a file when `outFile` is given.
std::unique_ptr<Child> StartFleet(const std::vector<std::string>& args, const std::string& config,
                                  int slave, const std::string& outFile = "") {
    std::vector<std::string> argv;
    if (outFile.empty()) {
        argv = {CliPath()};
    } else {
        argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\"", CliPath()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(SpawnOptions{
        .argv = argv, .env = {{"XDG_CONFIG_HOME", config}, {"OUT", outFile}}, .stderrFd = slave});
}

class FleetOnATerminal : public FleetFixture {};

// `| tee log`: standard output is a pipe, so the outcome lines may reach this terminal too.
// No live view then (no cursor movement, nothing hidden), the progress lines instead; with
// standard output on a file the live view is drawn.
TEST_F(FleetOnATerminal, NoLiveViewWhenTheOutcomesMayReachTheSameTerminal) {
    const std::string firmware = dir.Write("fw.bin", Pattern(20000, 21));
    for (const bool piped : {true, false}) {
        SCOPED_TRACE(piped ? "standard output a pipe" : "standard output a file");
        SimReaders sim(2, {"--baud", "115200"});
        ASSERT_TRUE(sim.up());
        Pty pty;
        auto cli = StartFleet(
            {"--fleet", Fleet(sim.Target(1) + " a\n" + sim.Target(2) + " b\n"), firmware}, config,
            pty.slave.get(), piped ? "" : dir / "out.txt");
        pty.slave.reset();
        const RunResult run = cli->Finish(Ms(30000));
        pty.WaitFor("\n\n\n", Ms(500));  // whatever is left on the pty
        EXPECT_EQ(run.exitCode, 0) << pty.screen;
        if (piped) {
            EXPECT_EQ(pty.screen.find("\033["), std::string::npos) << pty.screen;
            EXPECT_NE(pty.screen.find("progress: a: transfer started"), std::string::npos)
                << pty.screen;
            EXPECT_NE(run.out.find("a (" + sim.Target(1) + "): Upgrade successful"),
                      std::string::npos);
        } else {
            EXPECT_NE(pty.screen.find("\033[?25l"), std::string::npos) << pty.screen;
            EXPECT_NE(pty.screen.find("running 2"), std::string::npos) << pty.screen;
        }
        sim.Finish(2);
    }
}

// Every line of every frame fits the terminal (one column to spare), and every redraw goes up
// exactly the rows the last frame took: no line is left behind, before or after a resize.
TEST_F(FleetOnATerminal, EveryFrameFitsTheTerminalAlsoAfterAResize) {
    const std::string firmware = dir.Write("fw.bin", Pattern(40000, 22));
    SimReaders sim(2, {"--baud", "115200"});
    ASSERT_TRUE(sim.up());
    Pty pty(60);
    auto cli = StartFleet(
        {"--fleet",
         Fleet(sim.Target(1) + " a-reader-with-a-rather-long-name\n" + sim.Target(2) + " b\n"),
         firmware},
        config, pty.slave.get(), dir / "out.txt");
    ASSERT_TRUE(pty.WaitFor("running 2", Ms(15000))) << pty.screen;
    ASSERT_TRUE(pty.WaitFor("left\r\n", Ms(2000)));
    const std::size_t resizedAt = pty.screen.size();
    pty.Resize(30);
    ::kill(cli->pid(), SIGWINCH);  // as the terminal does for its foreground job
    const RunResult run = cli->Finish(Ms(30000));
    pty.WaitFor("\n\n\n", Ms(500));
    EXPECT_EQ(run.exitCode, 0);
    sim.Finish(2);

    // Frames: each starts with "\r\033[NA\033[J" (the first without), lines end in "\r\n".
    const std::regex up("\r\033\\[([0-9]+)A\033\\[J");
    std::size_t previousRows = 0;
    std::size_t frames = 0;
    std::size_t at = pty.screen.find("\033[?25l");
    ASSERT_NE(at, std::string::npos);
    at += 6;
    const std::string& s = pty.screen;
    while (at < s.size()) {
        std::smatch m;
        const std::string rest = s.substr(at);
        const bool hasUp = std::regex_search(rest, m, up);
        const std::size_t end = hasUp ? at + static_cast<std::size_t>(m.position(0)) : s.size();
        std::istringstream frame(s.substr(at, end - at));
        std::string line;
        std::size_t rows = 0;
        const std::size_t limit = at < resizedAt ? 59 : 29;
        while (std::getline(frame, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty() || line.find("\033[?25h") != std::string::npos) {
                continue;
            }
            ++rows;
            // A frame drawn just before the resize may still be the wide one.
            if (at + 200 < resizedAt || at > resizedAt + 200) {
                EXPECT_LE(cli::DisplayWidth(line), limit) << line;
            }
        }
        if (!hasUp) {
            break;
        }
        if (frames > 0 && at + 200 < resizedAt) {
            EXPECT_EQ(std::stoul(m[1]), previousRows) << "a redraw left lines behind";
        }
        previousRows = rows;
        ++frames;
        at += static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    EXPECT_GT(frames, 3u);
}

// A reader that stops answering shows "no answer for N s" in place of a decaying rate; a reader
// whose link did not open waits for its retry, counted apart ("retrying 1"), and Ctrl-C during
// that wait ends it "interrupted", not with the failure before it.
TEST_F(FleetOnATerminal, SilentAndRetryingReadersAreToldApart) {
    const std::string firmware = dir.Write("fw.bin", Pattern(20000, 23));
    SimReaders sim(1, {"--fault", "silent-after-block=2"});
    ASSERT_TRUE(sim.up());
    Pty pty;
    const testkit::RefusingPort closed;  // held until the fleet has ended
    auto cli = StartFleet(
        {"--fleet",
         Fleet(sim.Target(1) + " quiet\n127.0.0.1:" + std::to_string(closed.port) + " away\n"),
         "--journal", dir / "journal", "--json", "--retries", "3", "--retry-delay", "30", firmware},
        config, pty.slave.get(), dir / "out.txt");
    ASSERT_TRUE(pty.WaitFor("no answer for 2 s", Ms(15000))) << pty.screen;
    ASSERT_TRUE(pty.WaitFor("retrying 1", Ms(5000))) << pty.screen;
    const std::string counts = pty.screen.substr(pty.screen.rfind("done "));
    EXPECT_NE(counts.find("waiting 0  running 1  retrying 1"), std::string::npos) << counts;
    ::kill(cli->pid(), SIGINT);
    const RunResult run = cli->Finish(Ms(15000));
    EXPECT_EQ(run.exitCode, 130);
    const Bytes journal = ReadFile(dir / "journal");
    const auto byName = ByName(JsonLines(std::string(journal.begin(), journal.end())));
    ASSERT_EQ(byName.count("away"), 1u);
    // Its link never opened: the stop found it before anything was sent.
    EXPECT_EQ(byName.at("away").at("reason"), "interrupted before anything was sent");
    EXPECT_EQ(byName.at("away").at("status"), "Upgrade Fail");
    EXPECT_EQ(byName.at("quiet").at("reason"), "interrupted");
    sim.Finish(1);
}

// Names in CJK and emoji take two columns a character: the summary table pads by what the
// terminal shows, so every row's TARGET starts in the same column.
TEST_F(FleetOnATerminal, SummaryColumnsLineUpForWideNames) {
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 24));
    SimReaders sim(3, {});
    ASSERT_TRUE(sim.up());
    const std::vector<std::string> names = {"東京-倉庫-1", "\xF0\x9F\x9A\x80-dock", "plain"};
    std::string text;
    for (int k = 1; k <= 3; ++k) {
        text += sim.Target(k) + " " + names[static_cast<std::size_t>(k - 1)] + "\n";
    }
    const RunResult run = RunCli({"--fleet", Fleet(text), "--quiet", firmware}, config);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    sim.Finish(3);
    const std::size_t header = run.out.find("NAME");
    ASSERT_NE(header, std::string::npos) << run.out;
    std::istringstream table(run.out.substr(header));
    std::string line;
    std::vector<std::size_t> columns;
    while (std::getline(table, line) && line.find(" readers: ") == std::string::npos) {
        const std::size_t target = line.find("TARGET") != std::string::npos
                                       ? line.find("TARGET")
                                       : line.find("127.0.0.1:");
        ASSERT_NE(target, std::string::npos) << line;
        columns.push_back(cli::DisplayWidth(line.substr(0, target)));
    }
    ASSERT_EQ(columns.size(), 4u) << run.out;
    for (const std::size_t c : columns) {
        EXPECT_EQ(c, columns.front()) << run.out;
    }
    EXPECT_EQ(cli::DisplayWidth("東京"), 4u);
    EXPECT_EQ(cli::DisplayWidth("\xF0\x9F\x9A\x80"), 2u);
    EXPECT_EQ(cli::DisplayWidth("e\xCC\x81"), 1u);  // e and a combining acute accent
}

}  // namespace
}  // namespace quill::testing
