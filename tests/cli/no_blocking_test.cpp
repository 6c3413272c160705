// Nothing slow holds up the others: each slow part made slow for real (a name server on
// 127.0.0.1 that never answers, a journal whose every sync takes a second, a trace FIFO whose
// reader stalls, a fleet file from a pipe that does not end), with the other readers' transfers
// going on and a stop acting within a second, CAN on the wire. Then the file and name faults:
// the simulator's --save beside a planted link, one serial reader under two names, --trace
// through the tool's own descriptors, journal keys and texts, and the descriptor limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fleet_support.h"

namespace quill::testing {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Waits until `count` different readers of a fleet (or the one upgrade) reported at least
// `percent` on standard error's progress lines; false when the limit ran out first.
bool WaitForProgress(LineSource& err, int count, int percent, Ms limit) {
    const auto deadline = Clock::now() + limit;
    std::set<std::string> past;
    while (static_cast<int>(past.size()) < count) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
        const std::string line = err.WaitFor("% (", std::max(left, Ms(1)));
        if (line.empty()) {
            return false;
        }
        const auto pct = line.find('%');
        const auto start = line.find_last_of(' ', pct - 1) + 1;
        if (std::stoi(line.substr(start, pct - start)) >= percent) {
            past.insert(line.substr(0, start));
        }
    }
    return true;
}

class NoBlockingTest : public FleetFixture {};

// --- A name server that never answers ---

class SilentNameServer : public NoBlockingTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a namespace of its own needs root";
        }
        server_ =
            std::make_unique<Child>(SpawnOptions{.argv = {SilentNameServerPath(), dir.path()}});
        const std::string ready = server_->WaitForLine("ready ", Ms(10000));
        ASSERT_FALSE(ready.empty()) << "the name server did not come up";
        prefix = {"/usr/bin/nsenter", "--target", ready.substr(6), "--mount", "--net", "--"};
    }
    static std::string SilentNameServerPath() { return QUILLMERE_SILENT_NAME_SERVER_PATH; }
    bool Asked() { return !server_->WaitForLine("query ", Ms(10000)).empty(); }

    std::unique_ptr<Child> server_;
    std::vector<std::string> prefix;
};

TEST_F(SilentNameServer, TheOtherTransfersGoOnAndAStopCancelsThemAtOnce) {
    const std::string firmware = dir.Write("fw.bin", Pattern(75776, 7));
    // At 115200 baud each image takes about 7 s: the lookup is still waiting when they are half
    // way (one try of 30 s), and the stop comes in the middle of them.
    SimReaders sim(3, {"--baud", "115200"}, prefix);
    ASSERT_TRUE(sim.up());
    const std::string fleet = Fleet("reader-gate.site-a:61613 gate\n" + sim.Target(1) + " a\n" +
                                    sim.Target(2) + " b\n" + sim.Target(3) + " c\n");
    FleetChild cli({"--fleet", fleet, "--jobs", "4", "--json", firmware}, config, prefix);
    ASSERT_TRUE(Asked());
    ASSERT_TRUE(WaitForProgress(*cli.err, 3, 50, Ms(30000))) << cli.err->Rest(Ms(100));
    ::kill(cli.child->pid(), SIGINT);
    const auto stopped = Clock::now();
    std::vector<Fields> ends;
    for (int k = 0; k < 3; ++k) {
        const std::string line = sim.WaitForLine("session ", Ms(5000));
        ASSERT_FALSE(line.empty());
        EXPECT_LT(Seconds(stopped), 1.0) << "session " << k << " ended late";
        ends.push_back(testkit::ParseSimSummary(line));
    }
    const RunResult run = cli.child->Finish(Ms(5000));
    EXPECT_LT(Seconds(stopped), 1.0) << "the tool ended late";
    EXPECT_EQ(run.exitCode, 130) << run.out;
    for (const Fields& s : ends) {
        EXPECT_EQ(s.at("reason"), "cancelled-by-tool");
    }
    const auto byName = ByName(JsonLines(run.out));
    EXPECT_EQ(byName.at("gate").at("reason"), "interrupted before anything was sent");
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_EQ(byName.at(name).at("reason"), "interrupted") << name;
    }
}

TEST_F(SilentNameServer, TheLookUpEndsWithTheConnectsLimit) {
    const std::string firmware = dir.Write("fw.bin", Pattern(2000, 3));
    const auto began = Clock::now();
    FleetChild cli({"--tcp", "reader-gate.site-a:61613", "--json", firmware}, config, prefix);
    ASSERT_TRUE(Asked());
    const RunResult run = cli.child->Finish(Ms(40000));
    const double took = Seconds(began);
    EXPECT_EQ(run.exitCode, 3) << run.out;
    EXPECT_NE(run.out.find("Open Connection Faill"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("timed out"), std::string::npos) << run.out;
    EXPECT_GE(took, 19.5);
    EXPECT_LT(took, 25.0);
}

// --- A journal whose every sync takes a second ---

// Six fast readers and `slowReaders` slow ones (about 7 s each at 115200 baud) in one wave, all
// at once, with a journal whose every sync takes a second (a preloaded shim: the tool itself
// runs as it is).
class SlowJournal : public NoBlockingTest {
  protected:
    void Start(int slowReaders, int seed) {
        const std::string firmware = dir.Write("fw.bin", Pattern(75776, seed));
        fast = std::make_unique<SimReaders>(6, std::vector<std::string>{});
        slow =
            std::make_unique<SimReaders>(slowReaders, std::vector<std::string>{"--baud", "115200"});
        ASSERT_TRUE(fast->up() && slow->up());
        std::string text;
        for (int k = 1; k <= 6; ++k) {
            text += fast->Target(k) + " f" + std::to_string(k) + "\n";
        }
        for (int k = 1; k <= slowReaders; ++k) {
            text += slow->Target(k) + " s" + std::to_string(k) + "\n";
        }
        const char* asan = std::getenv("ASAN_OPTIONS");
        cli = std::make_unique<FleetChild>(
            std::vector<std::string>{"--fleet", Fleet(text), "--jobs",
                                     std::to_string(6 + slowReaders), "--json", "--journal",
                                     journal, firmware},
            config, std::vector<std::string>{},
            std::vector<std::pair<std::string, std::string>>{
                {"LD_PRELOAD", QUILLMERE_SLOW_SYNC_SHIM_PATH},
                {"QUILLMERE_SLOW_SYNC_FILE", journal},
                {"ASAN_OPTIONS",
                 std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
    }
    std::string journal = dir / "journal";
    std::unique_ptr<SimReaders> fast;
    std::unique_ptr<SimReaders> slow;
    std::unique_ptr<FleetChild> cli;
};

TEST_F(SlowJournal, ASlowJournalSyncHoldsUpNoTransfer) {
    ASSERT_NO_FATAL_FAILURE(Start(2, 5));
    // Each reader's line comes only once its journal line is in the file, synced.
    for (int k = 0; k < 8; ++k) {
        const std::string line = cli->child->WaitForLine("{\"target\"", Ms(30000));
        ASSERT_FALSE(line.empty());
        EXPECT_NE(Text(ReadFile(journal)).find(line + "\n"), std::string::npos) << line;
    }
    const RunResult run = cli->child->Finish(Ms(20000));
    EXPECT_EQ(run.exitCode, 0) << run.out << cli->err->Rest(Ms(100));
    double slowest = 0;
    for (const Fields& f : JsonLines(run.out)) {
        if (f.count("summary") == 0) {
            EXPECT_EQ(f.at("result"), "upgraded") << f.at("name");
            if (f.at("name")[0] == 'f') {
                slowest = std::max(slowest, std::stod(f.at("seconds")));
            }
        }
    }
    // A fast transfer takes a fraction of a second; had the syncs held the loop, the last of the
    // six would have waited for five of them.
    EXPECT_LT(slowest, 3.0);
    EXPECT_EQ(JsonLines(Text(ReadFile(journal))).size(), 8u);
    for (const Fields& s : slow->Finish(2)) {
        EXPECT_EQ(s.at("reason"), "ok");
    }
}

// --- A stop while journal lines wait for their sync ---

// Six fast readers end at once and their journal lines queue behind syncs of a second each,
// while three slow ones (about 7 s each at 115200 baud) are in the middle of their images: a
// SIGINT then cancels the three on the wire within a second, however many lines still wait, and
// every outcome is still in the journal, synced, before it is shown. Nine runs: the loop waits in
// its epoll set.
TEST_F(SlowJournal, AStopWhileLinesWaitForTheirSyncCancelsEveryTransferAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Start(3, 11));
    // The slow transfers are under way and the second sync has begun: the lines after it wait.
    const auto limit = Clock::now() + Ms(30000);
    auto seen = [&] {
        const std::string err = cli->err->Rest(Ms(50));
        return err.find("progress: s1: transfer started") != std::string::npos &&
               err.find("progress: s2: transfer started") != std::string::npos &&
               err.find("progress: s3: transfer started") != std::string::npos &&
               err.find("slow sync 2\n") != std::string::npos;
    };
    while (!seen()) {
        ASSERT_LT(Clock::now(), limit) << cli->err->Rest(Ms(0));
    }
    ASSERT_LT(JsonLines(Text(ReadFile(journal))).size(), 6u) << "no line waits for its sync";
    ::kill(cli->child->pid(), SIGINT);
    const auto stopped = Clock::now();
    for (int k = 0; k < 3; ++k) {
        const std::string line = slow->WaitForLine("session ", Ms(5000));
        ASSERT_FALSE(line.empty());
        EXPECT_LT(Seconds(stopped), 1.0) << "session " << k << " ended late";
        EXPECT_EQ(testkit::ParseSimSummary(line).at("reason"), "cancelled-by-tool") << line;
    }
    // The tool ends once the lines that waited, and the three stopped runs' own, are synced.
    const RunResult run = cli->child->Finish(Ms(30000));
    EXPECT_EQ(run.exitCode, 130) << run.out << cli->err->Rest(Ms(100));
    const std::string inJournal = Text(ReadFile(journal));
    const auto byName = ByName(JsonLines(run.out));
    ASSERT_EQ(byName.size(), 9u) << run.out;
    for (const auto& [name, f] : byName) {
        EXPECT_EQ(f.at("reason"), name[0] == 'f' ? "" : "interrupted") << name;
    }
    EXPECT_EQ(JsonLines(inJournal).size(), 9u) << inJournal;
    std::istringstream shown(run.out);
    for (std::string line; std::getline(shown, line);) {
        if (line.rfind("{\"target\"", 0) == 0) {
            EXPECT_NE(inJournal.find(line + "\n"), std::string::npos) << line;
        }
    }
    for (const Fields& s : fast->Finish(6)) {
        EXPECT_EQ(s.at("reason"), "ok");
    }
}

// --- A trace whose reader stalls ---

struct StalledTrace {
    explicit StalledTrace(std::string fifo) : path(std::move(fifo)) {
        if (::mkfifo(path.c_str(), 0600) == 0) {
            reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        }
    }
    // Everything until the writer closes, at most `limit`.
    std::string ReadToEnd(Ms limit) {
        std::string text;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            pollfd p{reader.get(), POLLIN, 0};
            ::poll(&p, 1, 100);
            char buffer[65536];
            const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            }
        }
        return text;
    }
    // True once the FIFO has no room left (a writer that waits for room waits now), false when
    // `limit` ran out first.
    bool WaitUntilFull(Ms limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // A writer of our own, for the look only: the FIFO is writable while it has room.
            const UniqueFd look(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            pollfd p{look.get(), POLLOUT, 0};
            if (look && ::poll(&p, 1, 0) == 0) {
                return true;
            }
            ::poll(nullptr, 0, 10);
        }
        return false;
    }
    std::string path;
    UniqueFd reader;
};

// One upgrade of about 7 s (115200 baud) with --trace to a FIFO that nobody reads yet.
class StalledTraceTest : public NoBlockingTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.up());
        ASSERT_TRUE(trace.reader.valid());
        cli = std::make_unique<FleetChild>(
            std::vector<std::string>{"--tcp", sim.Target(1), "--trace", dir / "trace",
                                     dir.Write("fw.bin", Pattern(75776, 2))},
            config);
    }
    SimReaders sim{1, {"--baud", "115200"}};
    StalledTrace trace{dir / "trace"};
    std::unique_ptr<FleetChild> cli;
};

TEST_F(StalledTraceTest, ATraceThatCannotKeepUpLosesLinesAndNotTheUpgrade) {
    // The pipe holds 64 KiB, a sixth of the trace: the run goes on past it while nobody reads.
    ASSERT_TRUE(WaitForProgress(*cli->err, 1, 60, Ms(30000))) << cli->err->Rest(Ms(100));
    const std::string text = trace.ReadToEnd(Ms(30000));
    const RunResult run = cli->child->Finish(Ms(10000));
    const std::string err = cli->err->Rest(Ms(1000));
    EXPECT_EQ(run.exitCode, 0) << err;
    EXPECT_EQ(run.out, "Upgrade successful, please wait for Reader restart...\n");
    EXPECT_NE(err.find("could not keep up: "), std::string::npos) << err;
    EXPECT_EQ(text.rfind("# quillmere-cli link trace", 0), 0u);
    const std::string note = "# the trace could not keep up: lines were lost here\n";
    const auto first = text.find(note);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(note, first + 1), std::string::npos) << "said more than once";
    EXPECT_NE(text.find("# outcome: Upgrade successful, please wait for Reader restart...\n"),
              std::string::npos);
    EXPECT_EQ(sim.Finish(1).at(0).at("reason"), "ok");
}

TEST_F(StalledTraceTest, AStopActsAtOnceWhileTheTraceIsStalled) {
    // About a fifth of the image is across when the FIFO is full; a few blocks later (90 ms each
    // at 115200 baud) the next block's line has met it.
    ASSERT_TRUE(trace.WaitUntilFull(Ms(30000))) << cli->err->Rest(Ms(100));
    ::poll(nullptr, 0, 300);
    ::kill(cli->child->pid(), SIGINT);
    const auto stopped = Clock::now();
    const RunResult run = cli->child->Finish(Ms(5000));
    EXPECT_LT(Seconds(stopped), 1.0);
    EXPECT_EQ(run.exitCode, 130);
    EXPECT_EQ(sim.Finish(1).at(0).at("reason"), "cancelled-by-tool");
}

// --- A fleet file from a pipe that does not end ---

TEST_F(NoBlockingTest, AStopEndsTheWaitForAFleetFileFromAPipe) {
    const std::string firmware = dir.Write("fw.bin", Pattern(2000, 3));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const std::string part = "127.0.0.1:9 first\n";
    ASSERT_EQ(::write(writeEnd.get(), part.data(), part.size()), static_cast<ssize_t>(part.size()));
    Child cli(SpawnOptions{.argv = {CliPath(), "--fleet", "/dev/stdin", firmware},
                           .env = {{"XDG_CONFIG_HOME", config}},
                           .stdinFd = readEnd.get()});
    readEnd.reset();
    // Once the tool has taken the first part it waits for the rest.
    int pending = 1;
    for (int k = 0; k < 1000 && pending > 0; ++k) {
        ASSERT_EQ(::ioctl(writeEnd.get(), FIONREAD, &pending), 0);
        if (pending > 0) {
            ::poll(nullptr, 0, 10);
        }
    }
    ASSERT_EQ(pending, 0);
    ::kill(cli.pid(), SIGINT);
    const auto stopped = Clock::now();
    const RunResult run = cli.Finish(Ms(5000));
    EXPECT_LT(Seconds(stopped), 1.0);
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_NE(run.err.find("interrupted before anything was sent"), std::string::npos) << run.err;
}

// --- The file and name faults ---

TEST_F(NoBlockingTest, TheSimulatorsSaveWritesThroughNoPlantedLink) {
    const Bytes image = Pattern(3000, 9);
    const std::string firmware = dir.Write("fw.bin", image);
    SimReaders sim(1, {"--save", dir / "got.bin"});
    const std::string saved = dir / "got-1.bin";  // reader 1's
    ASSERT_TRUE(sim.up());
    const std::string victim = dir / "victim";
    WriteFile(victim, "precious");
    // The name the simulator used to write first.
    const std::string planted = saved + ".tmp." + std::to_string(sim.pid());
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    const RunResult run = RunCli({"--tcp", sim.Target(1), firmware}, config);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(sim.Finish(1).at(0).at("reason"), "ok");
    EXPECT_EQ(Text(ReadFile(victim)), "precious");
    EXPECT_EQ(ReadFile(saved), image);
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        entries += entry.path().filename().string().rfind("got-1.bin.tmp", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(entries, 1) << "only the planted link is left";
}

TEST_F(NoBlockingTest, OneSerialReaderUnderTwoNamesIsOneReader) {
    int master = -1;
    int slave = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    UniqueFd m(master);
    UniqueFd s(slave);
    const std::string link = dir / "reader-link";
    ASSERT_EQ(::symlink(name, link.c_str()), 0);
    const std::string firmware = dir.Write("fw.bin", Pattern(2000, 3));
    const RunResult run = RunCli(
        {"--fleet", Fleet(std::string(name) + " a\n---\n" + link + " b\n"), firmware}, config);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("line 3: \"" + link + "\" reaches the same reader as line 1"),
              std::string::npos)
        << run.err;
}

class TraceThroughOwnDescriptor : public NoBlockingTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(TraceThroughOwnDescriptor, IsWrittenAsThePipeItIs) {
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 4));
    SimReaders sim(1, {});
    ASSERT_TRUE(sim.up());
    const RunResult run = RunCli({"--tcp", sim.Target(1), "--trace", GetParam(), firmware}, config);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("# quillmere-cli link trace"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("# outcome: Upgrade successful"), std::string::npos) << run.err;
    sim.Finish(1);
}

INSTANTIATE_TEST_SUITE_P(Paths, TraceThroughOwnDescriptor,
                         ::testing::Values("/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"));

TEST_F(NoBlockingTest, AReaderWhoseNameIsNotUtf8IsSkippedByTheNextRun) {
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 6));
    const std::string link = dir / "reader-\xff\xfe";
    SimPty sim(link, {});
    ASSERT_TRUE(sim.up());
    const std::string fleet = Fleet(link + " r\n");
    const std::string journal = dir / "journal";
    const RunResult first =
        RunCli({"--fleet", fleet, "--journal", journal, "--json", firmware}, config);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(ByName(JsonLines(first.out)).at("r").at("result"), "upgraded");
    sim.Finish(1);
    const RunResult again =
        RunCli({"--fleet", fleet, "--journal", journal, "--json", firmware}, config);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(ByName(JsonLines(again.out)).at("r").at("result"), "skipped") << again.out;
}

TEST_F(NoBlockingTest, ACrlfJournalIsReadAndItsTextsReachTheTerminalHarmless) {
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 8));
    const std::string sha = Sha256Hex(ReadFile(firmware));
    SimReaders sim(1, {});
    ASSERT_TRUE(sim.up());
    const std::string journal = dir / "journal";
    // Edited on another system: CRLF line ends, and a time that would retitle the terminal.
    WriteFile(journal, "{\"target\":\"" + sim.Target(1) + "\",\"sha256\":\"" + sha +
                           "\",\"result\":\"upgraded\",\"ok\":true,"
                           "\"time\":\"\\u001b]2;owned\\u0007 \\u009b2J\"}\r\n");
    const RunResult run =
        RunCli({"--fleet", Fleet(sim.Target(1) + " r\n"), "--journal", journal, firmware}, config);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("skipped: upgraded with this image at ?]2;owned? ?2J"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(run.err.find("could not be read"), std::string::npos) << run.err;
}

TEST_F(NoBlockingTest, AJournalThatIsADanglingLinkCreatesNothing) {
    const std::string firmware = dir.Write("fw.bin", Pattern(2000, 3));
    const std::string journal = dir / "journal";
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), journal.c_str()), 0);
    const RunResult run =
        RunCli({"--fleet", Fleet("127.0.0.1:9 a\n"), "--journal", journal, firmware}, config);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("is a symbolic link to a file that does not exist"), std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

struct LimitCase {
    const char* name;
    const char* nofile;  // soft:hard
    bool heldBack;
};

class DescriptorLimit : public NoBlockingTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DescriptorLimit, JobsThatDoNotFitAreHeldBackNotFailed) {
    const LimitCase& c = GetParam();
    const std::string firmware = dir.Write("fw.bin", Pattern(2000, 3));
    SimReaders sim(40, {});
    ASSERT_TRUE(sim.up());
    std::string text;
    for (int k = 1; k <= 40; ++k) {
        text += sim.Target(k) + "\n";
    }
    std::vector<std::string> args = {"/usr/bin/prlimit",
                                     std::string("--nofile=") + c.nofile,
                                     "--",
                                     CliPath(),
                                     "--fleet",
                                     Fleet(text),
                                     "--jobs",
                                     "256",
                                     "--json",
                                     firmware};
    const RunResult run =
        RunProcess(SpawnOptions{.argv = args, .env = {{"XDG_CONFIG_HOME", config}}}, Ms(60000));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Fields> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("upgraded"), "40") << run.err;
    const auto held = run.err.find("--jobs 256 does not fit in the open-file limit of 48");
    EXPECT_EQ(held != std::string::npos, c.heldBack) << run.err;
    sim.Finish(40);
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorLimit,
                         ::testing::Values(LimitCase{"hard_limit_low", "48:48", true},
                                           LimitCase{"soft_limit_raised", "48:4096", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quill::testing
