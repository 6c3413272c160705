// What terminals, pipes and remote sessions do to quillmere-cli in the middle of a fleet or an
// upgrade, against the real simulator on 127.0.0.1: a standard output whose reader goes away
// (`| head -2`, `| true`), Ctrl-Z and `fg` on a real terminal (a pty), and a second Ctrl-C while
// the tool is blocked. Checked on the wire (the simulator's summaries) and in the journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "fleet_support.h"

namespace quill::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A pty whose master is read on a thread of its own, so that the tool's standard error never
// fills it; the screen is everything the tool wrote there.
class PtyScreen {
  public:
    PtyScreen() {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
            master_ = UniqueFd(master);
            slave_ = UniqueFd(slave);
            reader_ = std::thread([this] { Pump(); });
        }
    }
    ~PtyScreen() {
        done_ = true;
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    int slave() const { return slave_.get(); }
    // Once the child holds the slave: ours is closed, so the end of the child ends the screen.
    void ReleaseSlave() { slave_.reset(); }
    std::string Text() const {
        const std::lock_guard lock(mutex_);
        return text_;
    }
    // True once the screen holds `text` after offset `from`.
    bool WaitFor(std::string_view text, Ms limit, std::size_t from = 0) const {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            {
                const std::lock_guard lock(mutex_);
                if (text_.find(text, std::min(from, text_.size())) != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(Ms(10));
        }
        return false;
    }
    std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return text_.size();
    }

  private:
    void Pump() {
        while (!done_) {
            pollfd pfd{master_.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                return;  // EIO: no process holds the slave any more
            }
            const std::lock_guard lock(mutex_);
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    UniqueFd master_;
    UniqueFd slave_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

// A FIFO the test reads standard output from; it can close its end to make the tool's next
// write fail with EPIPE, as `| head -2` does.
class OutputFifo {
  public:
    explicit OutputFifo(const std::string& path) : path_(path) {
        if (::mkfifo(path.c_str(), 0600) == 0) {
            fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        }
    }
    bool valid() const { return fd_.valid(); }
    const std::string& path() const { return path_; }
    // The next `count` lines, waiting at most `limit`.
    std::string ReadLines(int count, Ms limit) {
        const auto deadline = Clock::now() + limit;
        while (std::count(text_.begin(), text_.end(), '\n') < count && Clock::now() < deadline) {
            pollfd pfd{fd_.get(), POLLIN, 0};
            ::poll(&pfd, 1, 50);
            char buffer[4096];
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n > 0) {
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return text_;
    }
    void Close() { fd_.reset(); }
    void Shrink() { ::fcntl(fd_.get(), F_SETPIPE_SZ, 4096); }

  private:
    std::string path_;
    UniqueFd fd_;
    std::string text_;
};

// The CLI with its standard output on `out` (a FIFO or a file, through a shell's redirection)
// and its standard error on `errFd`.
SpawnOptions CliInto(const std::string& out, std::vector<std::string> args,
                     const std::string& config, int errFd, bool ownJob = false) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\"", CliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return {.argv = argv,
            .env = {{"XDG_CONFIG_HOME", config}, {"OUT", out}},
            .stderrFd = errFd,
            .ownJob = ownJob};
}
SpawnOptions CliInto(const OutputFifo& fifo, std::vector<std::string> args,
                     const std::string& config, int errFd) {
    return CliInto(fifo.path(), std::move(args), config, errFd);
}

std::string Text(const std::string& path) {
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<Fields> Journal(const std::string& path) {
    const Bytes journal = ReadFile(path);
    return JsonLines(std::string(journal.begin(), journal.end()));
}

class CliSignals : public ::testing::Test {
  protected:
    TempDir dir;
    std::string config = dir / "config";
};

// --- A standard output whose reader goes away ---

// `| head -2`: the reader of standard output is gone after two lines (the image line and the
// first outcome). The next outcome cannot be written: the readers still in flight are stopped
// with the three CAN, every reader that ran is in the journal, and the status says the output
// was lost.
TEST_F(CliSignals, AFleetWhoseOutputReaderWentAwayCancelsOnTheWireAndKeepsItsJournal) {
    const std::string firmware = dir.Write("fw.bin", Pattern(75776, 11));
    SimReaders fast(1, {"--baud", "460800"});    // about 1.7 s for the image
    SimReaders medium(1, {"--baud", "230400"});  // about 3.4 s
    SimReaders slow(2, {"--baud", "115200"});    // about 6.8 s
    ASSERT_TRUE(fast.up() && medium.up() && slow.up());
    WriteFile(dir / "fleet.txt", fast.Target(1) + " fast\n" + medium.Target(1) + " medium\n" +
                                     slow.Target(1) + " s1\n" + slow.Target(2) + " s2\n");
    OutputFifo out(dir / "out");
    ASSERT_TRUE(out.valid());
    int errPipe[2];
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    Child cli(CliInto(
        out, {"--fleet", dir / "fleet.txt", "--journal", dir / "journal", "--jobs", "4", firmware},
        config, errPipe[1]));
    ::close(errPipe[1]);
    LineSource err{UniqueFd(errPipe[0])};
    const std::string shown = out.ReadLines(2, Ms(15000));  // the image line, then "fast (...)"
    ASSERT_NE(shown.find("fast (" + fast.Target(1) + "): Upgrade successful"), std::string::npos)
        << shown;
    out.Close();  // as head does once it has its two lines
    const RunResult run = cli.Finish(Ms(20000));
    ASSERT_FALSE(run.timedOut);
    const std::string errText = err.Rest(Ms(1000));
    EXPECT_EQ(run.signal, 0) << "killed by " << run.signal;
    EXPECT_EQ(run.exitCode, 4) << errText;

    EXPECT_EQ(fast.Finish(1).at(0).at("reason"), "ok");
    EXPECT_EQ(medium.Finish(1).at(0).at("reason"), "ok");
    const std::vector<Fields> cut = slow.Finish(2);
    ASSERT_EQ(cut.size(), 2u);
    for (const Fields& s : cut) {
        EXPECT_EQ(s.at("reason"), "cancelled-by-tool") << "the tool's cancel on the wire";
    }
    const auto byName = ByName(Journal(dir / "journal"));
    ASSERT_EQ(byName.size(), 4u) << "every reader that ran is in the journal";
    EXPECT_EQ(byName.at("fast").at("result"), "upgraded");
    EXPECT_EQ(byName.at("medium").at("result"), "upgraded");
    for (const char* name : {"s1", "s2"}) {
        EXPECT_EQ(byName.at(name).at("result"), "failed");
        EXPECT_EQ(byName.at(name).at("reason"), "interrupted");
    }
}

// Standard error whose reader went away (`2>&1 | head`, a closed SSH channel): the next progress
// line cannot be written, and that stops the fleet just as a lost standard output does.
TEST_F(CliSignals, AFleetWhoseErrorReaderWentAwayCancelsOnTheWire) {
    const std::string firmware = dir.Write("fw.bin", Pattern(75776, 16));
    SimReaders sim(2, {"--baud", "115200"});  // about 7 s
    ASSERT_TRUE(sim.up());
    WriteFile(dir / "fleet.txt", sim.Target(1) + " a\n" + sim.Target(2) + " b\n");
    int errPipe[2];
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    Child cli({.argv = {CliPath(), "--fleet", dir / "fleet.txt", "--journal", dir / "journal",
                        "--json", firmware},
               .env = {{"XDG_CONFIG_HOME", config}},
               .stderrFd = errPipe[1]});
    ::close(errPipe[1]);
    {
        LineSource err{UniqueFd(errPipe[0])};
        ASSERT_FALSE(err.WaitFor("transfer started", Ms(15000)).empty());
        ASSERT_FALSE(err.WaitFor("transfer started", Ms(15000)).empty());
    }  // closed: the next progress line (25 %) fails with EPIPE
    const RunResult run = cli.Finish(Ms(20000));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0) << "killed by " << run.signal;
    EXPECT_EQ(run.exitCode, 4) << run.out;
    for (const Fields& s : sim.Finish(2)) {
        EXPECT_EQ(s.at("reason"), "cancelled-by-tool");
    }
    const std::vector<Fields> journal = Journal(dir / "journal");
    ASSERT_EQ(journal.size(), 2u);
    for (const Fields& f : journal) {
        EXPECT_EQ(f.at("reason"), "interrupted");
    }
}

// A standard output nobody reads (a pager left open): the first wave's outcome lines fill it,
// yet standard error's progress goes on for the next wave, and once standard output is read
// every line is there.
TEST_F(CliSignals, StandardErrorKeepsGoingWhileStandardOutputIsNotRead) {
    const std::string firmware = dir.Write("fw.bin", Pattern(20000, 17));
    SimReaders fast(16, {});
    SimReaders slow(1, {"--baud", "115200"});  // about 1.8 s
    ASSERT_TRUE(fast.up() && slow.up());
    std::string text;
    for (int k = 1; k <= 16; ++k) {
        text += fast.Target(k) + " reader-with-a-long-name-" + std::to_string(k) + "\n";
    }
    text += "---\n" + slow.Target(1) + " slow\n";
    WriteFile(dir / "fleet.txt", text);
    OutputFifo out(dir / "out");
    ASSERT_TRUE(out.valid());
    out.Shrink();  // 4 KiB: the sixteen JSON lines (about 7 KiB) do not fit
    int errPipe[2];
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    Child cli(CliInto(out, {"--fleet", dir / "fleet.txt", "--json", "--jobs", "16", firmware},
                      config, errPipe[1]));
    ::close(errPipe[1]);
    LineSource err{UniqueFd(errPipe[0])};
    EXPECT_FALSE(err.WaitFor("progress: slow: transfer started", Ms(15000)).empty())
        << err.Rest(Ms(500));
    EXPECT_FALSE(err.WaitFor("progress: slow:  75%", Ms(15000)).empty()) << err.Rest(Ms(500));
    const std::string written = out.ReadLines(18, Ms(20000));
    const RunResult run = cli.Finish(Ms(10000));
    EXPECT_EQ(run.exitCode, 0) << err.Rest(Ms(500));
    EXPECT_EQ(JsonLines(written).size(), 18u) << written;
    fast.Finish(16);
    slow.Finish(1);
}

// `| true`: the single upgrade's outcome cannot be written. The upgrade itself went through;
// the tool is not killed by SIGPIPE, it says so and ends with status 4.
TEST_F(CliSignals, ASingleUpgradeWhoseOutputReaderWentAwaySaysSo) {
    const std::string firmware = dir.Write("fw.bin", Pattern(20000, 12));
    SimReaders sim(1, {"--baud", "115200"});
    ASSERT_TRUE(sim.up());
    OutputFifo out(dir / "out");
    ASSERT_TRUE(out.valid());
    int errPipe[2];
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    Child cli(CliInto(out, {"--tcp", sim.Target(1), firmware}, config, errPipe[1]));
    ::close(errPipe[1]);
    LineSource err{UniqueFd(errPipe[0])};
    ASSERT_FALSE(err.WaitFor("progress:", Ms(15000)).empty());  // standard output is open
    out.Close();
    const RunResult run = cli.Finish(Ms(20000));
    const std::string errText = err.Rest(Ms(1000));
    EXPECT_EQ(run.signal, 0) << "killed by " << run.signal;
    EXPECT_EQ(run.exitCode, 4) << errText;
    EXPECT_NE(errText.find("standard output could not be written"), std::string::npos) << errText;
    EXPECT_EQ(sim.Finish(1).at(0).at("reason"), "ok");
}

// --- A stop before the link opens ---

struct SlowReadCase {
    const char* name;
    bool fleet;
};

void PrintTo(const SlowReadCase& c, std::ostream* os) {
    *os << c.name;
}

class StopDuringASlowFirmwareRead : public CliSignals,
                                    public ::testing::WithParamInterface<SlowReadCase> {};

// The firmware file sits on a slow network mount (every read 400 ms; a whole image takes about
// 4 s). SIGINT during the read takes effect at the next piece, nothing connects to the reader,
// and the report says nothing was sent.
TEST_P(StopDuringASlowFirmwareRead, TakesEffectPromptlyAndOpensNothing) {
    const std::string firmware = dir.Write("fw.bin", Pattern(75776, 15));
    SilentListener reader;
    std::vector<std::string> args;
    if (GetParam().fleet) {
        WriteFile(dir / "fleet.txt", "127.0.0.1:" + std::to_string(reader.port()) + " r\n");
        args = {"--fleet", dir / "fleet.txt", "--json", firmware};
    } else {
        args = {"--tcp", "127.0.0.1:" + std::to_string(reader.port()), "--json", firmware};
    }
    FleetChild cli(args, config, {}, SlowReadEnv(firmware));
    LineSource& err = *cli.err;
    ASSERT_FALSE(err.WaitFor("slow read", Ms(10000)).empty()) << err.Rest(Ms(500));
    const auto sent = Clock::now();
    ::kill(cli.child->pid(), SIGINT);
    const RunResult run = cli.child->Finish(Ms(10000));
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    const std::string errText = err.Rest(Ms(1000));
    ASSERT_FALSE(run.timedOut);
    EXPECT_LT(seconds, 2.0) << "the stop waited for the whole file";
    EXPECT_EQ(run.exitCode, 130) << errText;
    EXPECT_FALSE(reader.WasConnected()) << "a stop before the link opens opens nothing";
    const std::vector<Fields> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty()) << run.out;
    EXPECT_EQ(lines.front().at("status"), "Upgrade Fail");
    EXPECT_EQ(lines.front().at("reason"), "interrupted before anything was sent");
    EXPECT_EQ(lines.front().at("acknowledged_bytes"), "0");
}

INSTANTIATE_TEST_SUITE_P(Cases, StopDuringASlowFirmwareRead,
                         ::testing::Values(SlowReadCase{"single", false},
                                           SlowReadCase{"fleet", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Ctrl-Z and fg on a terminal ---

// The live view hides the cursor; Ctrl-Z shows it again before the process stops, and after
// `fg` the view is drawn afresh and the transfers carry on to their end, also when the stop
// outlasted the tool's own read limit (3 s on TCP).
TEST_F(CliSignals, CtrlZRestoresTheCursorAndTheTransfersSurviveFg) {
    const std::string firmware = dir.Write("fw.bin", Pattern(40000, 13));
    SimReaders sim(2, {"--baud", "115200"});  // about 3.5 s each
    ASSERT_TRUE(sim.up());
    WriteFile(dir / "fleet.txt", sim.Target(1) + " a\n" + sim.Target(2) + " b\n");
    PtyScreen screen;
    // Standard output to a file: the outcome lines do not reach the terminal, so the live view
    // is drawn there.
    Child cli(
        CliInto(dir / "out.json",
                {"--fleet", dir / "fleet.txt", "--journal", dir / "journal", "--json", firmware},
                config, screen.slave(), true));
    screen.ReleaseSlave();
    // Both transfers are under way (past the synchronisation: a reader asks for the first
    // block every 250 ms until it comes, and a stop then leaves a queue of asks behind).
    for (const char* name : {"a", "b"}) {
        ASSERT_TRUE(
            screen.WaitFor("  " + std::string(name) + std::string(23, ' ') + " [#", Ms(15000)))
            << screen.Text();
    }
    ASSERT_TRUE(screen.WaitFor("\033[?25l", Ms(1000)));

    ::kill(cli.pid(), SIGTSTP);
    ASSERT_TRUE(WaitForState(cli.pid(), 'T', Ms(5000))) << "not stopped";
    const std::string atStop = screen.Text();
    EXPECT_GT(atStop.rfind("\033[?25h"), atStop.rfind("\033[?25l"))
        << "the cursor is shown before the process stops";
    // Stopped longer than the tool's 3 s read limit, well within the reader's 10 s.
    const auto resume = Clock::now() + Ms(4000);
    while (Clock::now() < resume) {
        ASSERT_EQ(ProcessState(cli.pid()), 'T');
        std::this_thread::sleep_for(Ms(100));
    }
    const std::size_t before = screen.size();
    ::kill(cli.pid(), SIGCONT);
    EXPECT_TRUE(screen.WaitFor("\033[?25l", Ms(3000), before)) << "the view is drawn afresh";

    const RunResult run = cli.Finish(Ms(30000));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << Text(dir / "out.json") << screen.Text();
    for (const Fields& s : sim.Finish(2)) {
        EXPECT_EQ(s.at("reason"), "ok") << "seconds=" << s.at("seconds");
    }
    const std::vector<Fields> journal = Journal(dir / "journal");
    ASSERT_EQ(journal.size(), 2u);
    for (const Fields& f : journal) {
        EXPECT_EQ(f.at("result"), "upgraded");
    }
    EXPECT_TRUE(screen.WaitFor("\033[?25h", Ms(2000), screen.Text().rfind("\033[?25l")))
        << "the cursor is shown at the end";
}

// --- A second Ctrl-C while the tool is blocked ---

struct BlockedCase {
    const char* name;
    bool fullOutput;  // standard output is a FIFO nobody reads; else a reader holds its answer
    int signals;      // SIGINTs, 200 ms apart after the second, as an operator presses Ctrl-C
    double within;    // seconds from the last signal to the end of the process
};

void PrintTo(const BlockedCase& c, std::ostream* os) {
    *os << c.name;
}

class SecondSignalWhileBlocked : public CliSignals,
                                 public ::testing::WithParamInterface<BlockedCase> {};

// The first SIGINT cannot end the run (the outcome cannot be written, or the image is across and
// the reader's answer is awaited); the second ends the process within about a second, with the
// terminal's cursor shown again. A third, before that second is up, ends it at once: each press
// does not buy the blocked tool another second.
TEST_P(SecondSignalWhileBlocked, EndsPromptlyWithTheCursorRestored) {
    const BlockedCase& c = GetParam();
    const int readers = c.fullOutput ? 16 : 1;
    const std::string firmware = dir.Write("fw.bin", Pattern(20000, 14));
    SimReaders sim(readers, c.fullOutput ? std::vector<std::string>{"--baud", "115200"}
                                         : std::vector<std::string>{"--fault", "eot-hold=60000"});
    ASSERT_TRUE(sim.up());
    std::string text;
    for (int k = 1; k <= readers; ++k) {
        text += sim.Target(k) + " reader-with-a-long-name-" + std::to_string(k) + "\n";
    }
    WriteFile(dir / "fleet.txt", text);
    const std::vector<std::string> args = {"--fleet", dir / "fleet.txt", "--json", "--jobs",
                                           "16",      firmware};
    PtyScreen screen;
    OutputFifo out(dir / "out");
    ASSERT_TRUE(out.valid());
    out.Shrink();
    // A FIFO on standard output: no live view (the outcome lines may reach the terminal through
    // it), progress lines instead. A file: the live view, with the cursor hidden.
    auto cli = std::make_unique<Child>(
        c.fullOutput ? CliInto(out, args, config, screen.slave())
                     : CliInto(dir / "out.json", args, config, screen.slave()));
    screen.ReleaseSlave();
    ASSERT_TRUE(screen.WaitFor(c.fullOutput ? "transfer started" : "\033[?25l", Ms(15000)))
        << screen.Text();
    if (c.fullOutput) {
        // Every reader's session has ended: the sixteen outcome lines (about 7 KiB) are more
        // than the FIFO holds, so the tool is blocked writing them.
        for (const Fields& s : sim.Finish(readers)) {
            EXPECT_EQ(s.at("reason"), "ok");
        }
    } else {
        ASSERT_FALSE(sim.WaitForLine("eot-hold:", Ms(15000)).empty());  // the image is across
    }
    ::kill(cli->pid(), SIGINT);
    ASSERT_FALSE(WaitForState(cli->pid(), 'Z', Ms(1500))) << "the first signal did not block";
    auto last = Clock::now();
    ::kill(cli->pid(), SIGINT);
    for (int k = 3; k <= c.signals; ++k) {
        std::this_thread::sleep_for(Ms(200));
        ASSERT_NE(ProcessState(cli->pid()), 'Z') << "the process ended before signal " << k;
        last = Clock::now();
        ::kill(cli->pid(), SIGINT);
    }
    const RunResult run = cli->Finish(Ms(5000));
    const double seconds = std::chrono::duration<double>(Clock::now() - last).count();
    ASSERT_FALSE(run.timedOut) << "the last signal did not end the process";
    EXPECT_LT(seconds, c.within);
    EXPECT_EQ(run.exitCode, 130);
    const std::size_t hidden = screen.Text().rfind("\033[?25l");
    if (!c.fullOutput || hidden != std::string::npos) {
        EXPECT_TRUE(screen.WaitFor("\033[?25h", Ms(1000), hidden)) << "the cursor is shown again";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondSignalWhileBlocked,
                         ::testing::Values(BlockedCase{"standard_output_full", true, 2, 3.0},
                                           BlockedCase{"reader_holds_its_answer", false, 2, 3.0},
                                           // The grace is 1 s: past 0.6 s it was waited out.
                                           BlockedCase{"third_signal_ends_it_at_once", true, 3,
                                                       0.6}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quill::testing
