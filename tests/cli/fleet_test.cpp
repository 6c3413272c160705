// quillmere-cli --fleet against real simulated readers on 127.0.0.1 and on ptys: the image every
// reader stored, waves and --jobs seen from the runs' own times, the failure budget, retries,
// resuming from a journal, signals in the middle of a fleet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/fleet_journal.h"
#include "fleet_support.h"

namespace quill::testing {
namespace {

double Num(const Fields& f, const char* key) {
    return std::stod(f.at(key));
}

// The most runs that were in flight at one time, from their began/ended seconds.
int MaxOverlap(const std::vector<Fields>& lines) {
    std::vector<std::pair<double, int>> edges;
    for (const Fields& f : lines) {
        if (f.count("summary") == 0 && f.at("result") != "skipped" &&
            f.at("result") != "not-started") {
            edges.emplace_back(Num(f, "began_s"), 1);
            edges.emplace_back(Num(f, "ended_s"), -1);
        }
    }
    std::sort(edges.begin(), edges.end());  // an end before a start at the same instant
    int now = 0;
    int most = 0;
    for (const auto& [at, step] : edges) {
        now += step;
        most = std::max(most, now);
    }
    return most;
}

class FleetTest : public FleetFixture {
  protected:
    // Sixteen readers of `sim` with long names, as a --json fleet of 16 jobs whose standard
    // output goes into a FIFO of 4 KiB made at `fifo`: their JSON lines (about 7 KiB) do not fit.
    // *out is the FIFO's reading end, for the test to leave unread (invalid when none was made).
    SpawnOptions SixteenIntoAFifo(const SimReaders& sim, const std::string& fifo,
                                  const std::string& firmware, UniqueFd* out) {
        if (::mkfifo(fifo.c_str(), 0600) == 0) {
            *out = UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            ::fcntl(out->get(), F_SETPIPE_SZ, 4096);
        }
        std::string text;
        for (int k = 1; k <= 16; ++k) {
            text += sim.Target(k) + " reader-with-a-long-name-" + std::to_string(k) + "\n";
        }
        return {.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\"", CliPath(), "--fleet",
                         Fleet(text), "--json", "--jobs", "16", firmware},
                .env = {{"XDG_CONFIG_HOME", config}, {"OUT", fifo}}};
    }
};

// --- A mixed fleet: TCP readers of one simulator and serial readers on ptys ---

TEST_F(FleetTest, MixedFleetStoresExactlyTheImageInEveryReader) {
    const Bytes image = Pattern(5000, 7);
    const std::string firmware = dir.Write("fw.bin", image);
    SimReaders tcp(3, {"--save", dir / "got.bin"});
    SimPty crc(dir / "line-crc", {"--save", dir / "pty-crc.bin"});
    SimPty checksum(dir / "line-sum",
                    {"--flavour", "checksum", "--baud", "57600", "--save", dir / "pty-sum.bin"});
    ASSERT_TRUE(tcp.up() && crc.up() && checksum.up());
    const std::string fleet =
        Fleet("# two waves: the serial line first\n" + crc.link() + " 115200 serial-crc\n" +
              checksum.link() + " 57600 serial-sum   # slower line\n---\n" + tcp.Target(1) +
              " door-1\n" + tcp.Target(2) + "\n\n" + tcp.Target(3) + " door 3\n");
    const RunResult run =
        RunCli({"--fleet", fleet, "--json", "--journal", dir / "journal", "--jobs", "4", firmware},
               config);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<Fields> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 6u) << run.out;
    const std::string sha = Sha256Hex(image);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at("result"), "upgraded") << run.out;
        EXPECT_EQ(lines[i].at("status"), "Upgrade successful, please wait for Reader restart...");
        EXPECT_EQ(lines[i].at("sha256"), sha);
        EXPECT_EQ(lines[i].at("image_bytes"), "5000");
    }
    EXPECT_EQ(lines.back().at("summary"), "true");
    EXPECT_EQ(lines.back().at("upgraded"), "5");
    EXPECT_EQ(lines.back().at("ok"), "true");
    const auto byName = ByName(lines);
    EXPECT_EQ(byName.at("serial-crc").at("block_size"), "1024");
    EXPECT_EQ(byName.at("serial-sum").at("block_size"), "128");
    EXPECT_EQ(byName.at(tcp.Target(2)).at("wave"), "2");  // a reader without a name
    EXPECT_EQ(byName.at("door 3").at("target"), tcp.Target(3));
    EXPECT_NE(run.err.find("SHA-256 " + sha), std::string::npos) << run.err;

    for (const Fields& s : tcp.Finish(3)) {
        EXPECT_EQ(s.at("reason"), "ok");
        EXPECT_EQ(s.at("sha256"), sha);
    }
    crc.Finish(1);
    checksum.Finish(1);
    for (const char* saved :
         {"got-1.bin", "got-2.bin", "got-3.bin", "pty-crc.bin", "pty-sum.bin"}) {
        EXPECT_EQ(ReadFile(dir / saved), image) << saved;
    }
    // The journal holds the same five outcomes.
    const Bytes journal = ReadFile(dir / "journal");
    EXPECT_EQ(JsonLines(std::string(journal.begin(), journal.end())).size(), 5u);
}

TEST_F(FleetTest, ImageChangedOnDiskDuringTheFleetIsNotWhatReadersGet) {
    const Bytes image = Pattern(8192, 11);
    const std::string firmware = dir.Write("fw.bin", image);
    SimReaders slow(1, {"--baud", "38400", "--save", dir / "slow.bin"});  // about 2.4 s
    SimReaders fast(2, {"--save", dir / "fast.bin"});
    ASSERT_TRUE(slow.up() && fast.up());
    const std::string fleet =
        Fleet(slow.Target(1) + " slow\n---\n" + fast.Target(1) + "\n" + fast.Target(2) + "\n");
    FleetChild cli({"--fleet", fleet, "--json", firmware}, config);
    ASSERT_FALSE(cli.err->WaitFor("progress: slow: transfer started", Ms(10000)).empty());
    dir.Write("fw.bin", Pattern(20000, 99));  // a new build lands while the fleet runs
    const RunResult run = cli.child->Finish(Ms(60000));
    EXPECT_EQ(run.exitCode, 0) << run.out << cli.err->Rest(Ms(1000));
    slow.Finish(1);
    fast.Finish(2);
    EXPECT_EQ(ReadFile(dir / "slow-1.bin"), image);
    EXPECT_EQ(ReadFile(dir / "fast-1.bin"), image);
    EXPECT_EQ(ReadFile(dir / "fast-2.bin"), image);
}

// However many runs are in flight, one thread drives them all: sixteen readers that each hold
// their answer to the end of transmission keep sixteen runs waiting at once, and the fleet still
// has only its main thread and the one that drives the runs (and none grows with --jobs).
TEST_F(FleetTest, SixteenRunsInFlightAreDrivenByOneThread) {
    constexpr int kReaders = 16;
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 21));
    SimReaders sim(kReaders, {"--fault", "eot-hold=6000"});
    ASSERT_TRUE(sim.up());
    std::string text;
    for (int k = 1; k <= kReaders; ++k) {
        text += sim.Target(k) + "\n";
    }
    FleetChild cli({"--fleet", Fleet(text), "--json", "--quiet", "--jobs", "16", firmware}, config);
    for (int k = 0; k < kReaders; ++k) {
        ASSERT_FALSE(sim.WaitForLine("eot-hold:", Ms(15000)).empty()) << "reader " << k + 1;
    }
    const int threads = ThreadsOf(cli.child->pid());
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, 4);
    const RunResult run = cli.child->Finish(Ms(60000));
    EXPECT_EQ(run.exitCode, 0) << run.out << cli.err->Rest(Ms(1000));
    const std::vector<Fields> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kReaders + 1)) << run.out;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at("result"), "upgraded") << run.out;
    }
    for (const Fields& s : sim.Finish(kReaders)) {
        EXPECT_EQ(s.at("reason"), "ok");
    }
}

// --- Waves and --jobs, from the runs' own began/ended times ---

struct ScheduleCase {
    const char* name;
    int jobs;
    std::vector<int> waveSizes;
    int expectedOverlap;  // the most runs in flight at once
};

class FleetSchedule : public FleetTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(FleetSchedule, WavesRunInOrderAndJobsBoundTheRunsInFlight) {
    const ScheduleCase& c = GetParam();
    int readers = 0;
    for (const int n : c.waveSizes) {
        readers += n;
    }
    const std::string firmware = dir.Write("fw.bin", Pattern(6000, 3));
    // At 115200 baud six blocks take about 0.55 s: long enough for the runs to overlap.
    SimReaders sim(readers, {"--baud", "115200"});
    ASSERT_TRUE(sim.up());
    std::string text;
    int k = 1;
    for (std::size_t w = 0; w < c.waveSizes.size(); ++w) {
        if (w > 0) {
            text += "-----\n";
        }
        for (int i = 0; i < c.waveSizes[w]; ++i, ++k) {
            text += sim.Target(k) + " w" + std::to_string(w + 1) + "-r" + std::to_string(k) + "\n";
        }
    }
    const RunResult run = RunCli(
        {"--fleet", Fleet(text), "--json", "--jobs", std::to_string(c.jobs), firmware}, config);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<Fields> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(readers + 1));
    EXPECT_EQ(MaxOverlap(lines), c.expectedOverlap) << run.out;
    // No reader of a wave begins before every reader of the wave before it has ended.
    for (const Fields& later : lines) {
        for (const Fields& earlier : lines) {
            if (later.count("summary") == 0 && earlier.count("summary") == 0 &&
                std::stoi(later.at("wave")) > std::stoi(earlier.at("wave"))) {
                EXPECT_GE(Num(later, "began_s"), Num(earlier, "ended_s"))
                    << later.at("name") << " began before " << earlier.at("name") << " ended";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FleetSchedule,
                         ::testing::Values(ScheduleCase{"one_wave_two_jobs", 2, {5}, 2},
                                           ScheduleCase{"two_waves_wider_than_jobs", 3, {4, 2}, 3},
                                           ScheduleCase{
                                               "three_waves_jobs_to_spare", 8, {2, 3, 1}, 3}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- The failure budget ---

struct BudgetCase {
    const char* name;
    int jobs;
    int maxFailures;
    int contacted;  // readers the simulator saw: those started before the budget was spent
};

class FleetBudget : public FleetTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(FleetBudget, NoNewUpgradeStartsOnceTheBudgetIsSpent) {
    const BudgetCase& c = GetParam();
    const std::string firmware = dir.Write("fw.bin", Pattern(2000, 5));
    SimReaders sim(8, {"--fault", "refuse=9", "--sessions", "0"});
    ASSERT_TRUE(sim.up());
    std::string text;
    for (int k = 1; k <= 8; ++k) {
        text += sim.Target(k) + "\n";
    }
    const RunResult run =
        RunCli({"--fleet", Fleet(text), "--json", "--jobs", std::to_string(c.jobs),
                "--max-failures", std::to_string(c.maxFailures), firmware},
               config);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::vector<Fields> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 9u);
    int failed = 0;
    int notStarted = 0;
    for (const Fields& f : lines) {
        if (f.count("summary") != 0) {
            continue;
        }
        failed += f.at("result") == "failed";
        notStarted += f.at("result") == "not-started";
        if (f.at("result") == "not-started") {
            EXPECT_NE(f.at("reason").find("--max-failures"), std::string::npos);
        }
    }
    EXPECT_EQ(failed, c.contacted);
    EXPECT_EQ(notStarted, 8 - c.contacted);
    EXPECT_EQ(sim.Finish(c.contacted).size(), static_cast<std::size_t>(c.contacted));
}

// Every run takes at least the 200 ms pause after the link opens, so all --jobs runs have started
// before the first one can fail.
INSTANTIATE_TEST_SUITE_P(Cases, FleetBudget,
                         ::testing::Values(BudgetCase{"one_at_a_time", 1, 2, 2},
                                           BudgetCase{"in_flight_runs_finish", 3, 1, 3},
                                           BudgetCase{"first_failure_stops", 1, 1, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Retries ---

struct RetryCase {
    const char* name;
    std::vector<std::string> simArgs;  // empty: no reader at all (a closed port)
    int attempts;                      // with --retries 2
    const char* reason;
};

class FleetRetry : public FleetTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FleetRetry, RetriesAnUnopenedLinkOrFailedTransferNeverARefusal) {
    const RetryCase& c = GetParam();
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 8));
    std::unique_ptr<SimReaders> sim;
    const testkit::RefusingPort closed;  // held until the fleet has ended
    std::string target = "127.0.0.1:" + std::to_string(closed.port);
    if (!c.simArgs.empty()) {
        std::vector<std::string> args = c.simArgs;
        args.insert(args.end(), {"--sessions", "0"});
        sim = std::make_unique<SimReaders>(1, args);
        ASSERT_TRUE(sim->up());
        target = sim->Target(1);
    }
    const RunResult run = RunCli({"--fleet", Fleet(target + " r\n"), "--json", "--retries", "2",
                                  "--retry-delay", "0.05", firmware},
                                 config);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto byName = ByName(JsonLines(run.out));
    ASSERT_EQ(byName.count("r"), 1u) << run.out;
    EXPECT_EQ(byName.at("r").at("attempts"), std::to_string(c.attempts));
    EXPECT_NE(byName.at("r").at("reason").find(c.reason), std::string::npos)
        << byName.at("r").at("reason");
    EXPECT_EQ(run.err.find("retry 1 of 2") != std::string::npos, c.attempts > 1) << run.err;
    if (sim) {
        EXPECT_EQ(sim->Finish(c.attempts).size(), static_cast<std::size_t>(c.attempts));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FleetRetry,
    ::testing::Values(
        RetryCase{"link_not_opened", {}, 3, "the link cannot be opened"},
        RetryCase{"transfer_failed", {"--fault", "close-at-block=2"}, 3, "connection closed"},
        RetryCase{"refused", {"--fault", "refuse=5"}, 1, "reader refused with reply byte 0x05"}),
    [](const auto& p) { return std::string(p.param.name); });

// The delay doubles from one retry to the next, so a reader still restarting is not hammered:
// the notes say so, and the waits are as long as they say.
TEST_F(FleetTest, RetryDelayDoublesFromOneRetryToTheNext) {
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 9));
    const testkit::RefusingPort closed;  // held until the fleet has ended
    const auto began = std::chrono::steady_clock::now();
    const RunResult run =
        RunCli({"--fleet", Fleet("127.0.0.1:" + std::to_string(closed.port) + " r\n"), "--json",
                "--retries", "3", "--retry-delay", "0.5", firmware},
               config);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    for (const char* note : {"r: retry 1 of 3 in 0.5 s: ", "r: retry 2 of 3 in 1.0 s: ",
                             "r: retry 3 of 3 in 2.0 s: "}) {
        EXPECT_NE(run.err.find(note), std::string::npos) << note << "\n" << run.err;
    }
    EXPECT_GE(seconds, 3.5) << "the waits were shorter than the notes said";
    EXPECT_EQ(ByName(JsonLines(run.out)).at("r").at("attempts"), "4") << run.out;
}

// --- Many runs in one epoll set ---

// Twenty readers through ten runs: every run's second reader gets a socket whose number the
// first one's had. Its waits still end when the reader answers, not at their deadlines: a connect
// left to its 20 s limit fails the reader, a reply or ACK left to its 3 s one makes it take many
// times the first round's 0.2 s.
TEST_F(FleetTest, ASecondRoundOnReusedDescriptorsKeepsThePaceOfTheFirst) {
    constexpr int kReaders = 20;
    const std::string firmware = dir.Write("fw.bin", Pattern(5000, 25));
    SimReaders sim(kReaders, {});
    ASSERT_TRUE(sim.up());
    std::string text;
    for (int k = 1; k <= kReaders; ++k) {
        text += sim.Target(k) + " r" + std::to_string(k) + "\n";
    }
    const RunResult run =
        RunCli({"--fleet", Fleet(text), "--json", "--quiet", "--jobs", "10", firmware}, config);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<Fields> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kReaders + 1)) << run.out;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at("result"), "upgraded") << run.out;
        EXPECT_LT(Num(lines[i], "seconds"), 2.5) << lines[i].at("name") << " waited out a limit";
    }
    for (const Fields& s : sim.Finish(kReaders)) {
        EXPECT_EQ(s.at("reason"), "ok");
    }
}

// --- Resume from the journal ---

TEST_F(FleetTest, ResumeSkipsExactlyTheReadersDoneWithThisImage) {
    const std::string firmware = dir.Write("fw.bin", Pattern(4000, 21));
    SimReaders sim(4, {"--fault", "refuse@3", "--sessions", "0"});
    ASSERT_TRUE(sim.up());
    std::string text;
    for (int k = 1; k <= 4; ++k) {
        text += sim.Target(k) + " r" + std::to_string(k) + "\n";
    }
    const std::string fleet = Fleet(text);
    const std::string journal = dir / "journal";
    auto results = [&](const RunResult& run) {
        std::map<std::string, std::string> out;
        for (const auto& [name, f] : ByName(JsonLines(run.out))) {
            out[name] = f.at("result");
        }
        return out;
    };
    using Results = std::map<std::string, std::string>;

    const RunResult first =
        RunCli({"--fleet", fleet, "--json", "--journal", journal, firmware}, config);
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_EQ(
        results(first),
        (Results{{"r1", "upgraded"}, {"r2", "upgraded"}, {"r3", "failed"}, {"r4", "upgraded"}}));
    // The laptop lost power in the middle of the next line.
    {
        Bytes j = ReadFile(journal);
        const std::string cut = "{\"target\":\"" + sim.Target(3) + "\",\"name\":\"r3\",\"wave\":1,";
        j.insert(j.end(), cut.begin(), cut.end());
        WriteFile(journal, j);
    }
    const RunResult second =
        RunCli({"--fleet", fleet, "--json", "--journal", journal, firmware}, config);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(results(second),
              (Results{{"r1", "skipped"}, {"r2", "skipped"}, {"r3", "failed"}, {"r4", "skipped"}}));
    EXPECT_NE(second.err.find("could not be read and was passed over"), std::string::npos)
        << second.err;

    // Another image: nobody is done with it. --force: everybody again.
    const std::string other = dir.Write("other.bin", Pattern(4000, 22));
    const RunResult third =
        RunCli({"--fleet", fleet, "--json", "--journal", journal, other}, config);
    EXPECT_EQ(
        results(third),
        (Results{{"r1", "upgraded"}, {"r2", "upgraded"}, {"r3", "failed"}, {"r4", "upgraded"}}));
    const RunResult forced =
        RunCli({"--fleet", fleet, "--json", "--journal", journal, "--force", firmware}, config);
    EXPECT_EQ(
        results(forced),
        (Results{{"r1", "upgraded"}, {"r2", "upgraded"}, {"r3", "failed"}, {"r4", "upgraded"}}));

    const std::vector<Fields> summaries = sim.Finish(3 + 3 + 3 + 4);
    EXPECT_EQ(OfReader(summaries, 1).size(), 3u);
    EXPECT_EQ(OfReader(summaries, 3).size(), 4u);
    // Every line of the journal is whole again: the cut line was ended before the next one.
    const Bytes j = ReadFile(journal);
    std::vector<Fields> all;
    std::istringstream lines(std::string(j.begin(), j.end()));
    std::string line;
    int damaged = 0;
    while (std::getline(lines, line)) {
        Fields f;
        damaged += !cli::ParseFlatJson(line, f);
    }
    EXPECT_EQ(damaged, 1);  // only the cut one
}

// Each rule of a resume on its own: a journal line counts only for the image it names, --force
// runs everybody again, and a line torn by a power cut is passed over with a warning (and ended,
// so the next line is whole). Reader 3 refuses every time.
struct ResumeCase {
    const char* name;
    bool otherImage;  // the second run loads another image
    bool force;
    bool tear;  // the first run's journal ends in a torn line
    std::map<std::string, std::string> second;
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << c.name;
}

class FleetResume : public FleetTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(FleetResume, SecondRunOfTheFleet) {
    const ResumeCase& c = GetParam();
    const std::string firmware = dir.Write("fw.bin", Pattern(4000, 41));
    const std::string other = dir.Write("other.bin", Pattern(4000, 42));
    SimReaders sim(3, {"--fault", "refuse@3", "--sessions", "0"});
    ASSERT_TRUE(sim.up());
    const std::string fleet =
        Fleet(sim.Target(1) + " r1\n" + sim.Target(2) + " r2\n" + sim.Target(3) + " r3\n");
    const std::string journal = dir / "journal";
    auto results = [](const RunResult& run) {
        std::map<std::string, std::string> out;
        for (const auto& [name, f] : ByName(JsonLines(run.out))) {
            out[name] = f.at("result");
        }
        return out;
    };
    const RunResult first =
        RunCli({"--fleet", fleet, "--json", "--journal", journal, firmware}, config);
    ASSERT_EQ(results(first), (std::map<std::string, std::string>{
                                  {"r1", "upgraded"}, {"r2", "upgraded"}, {"r3", "failed"}}));
    if (c.tear) {
        Bytes j = ReadFile(journal);
        const std::string cut = "{\"target\":\"" + sim.Target(1) + "\",\"name\":\"r1\",";
        j.insert(j.end(), cut.begin(), cut.end());
        WriteFile(journal, j);
    }
    std::vector<std::string> args = {"--fleet", fleet, "--json", "--journal", journal};
    if (c.force) {
        args.push_back("--force");
    }
    args.push_back(c.otherImage ? other : firmware);
    const RunResult second = RunCli(args, config);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(results(second), c.second);
    EXPECT_EQ(second.err.find("could not be read and was passed over") != std::string::npos, c.tear)
        << second.err;

    int ran = 0;
    for (const auto& [name, result] : c.second) {
        ran += result != "skipped";
    }
    EXPECT_EQ(sim.Finish(3 + ran).size(), static_cast<std::size_t>(3 + ran));
    const Bytes j = ReadFile(journal);
    std::istringstream lines(std::string(j.begin(), j.end()));
    std::string line;
    int damaged = 0;
    while (std::getline(lines, line)) {
        Fields f;
        damaged += !cli::ParseFlatJson(line, f);
    }
    EXPECT_EQ(damaged, c.tear ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FleetResume,
    ::testing::Values(ResumeCase{"same_image_skips_the_readers_done",
                                 false,
                                 false,
                                 false,
                                 {{"r1", "skipped"}, {"r2", "skipped"}, {"r3", "failed"}}},
                      ResumeCase{"other_image_runs_everybody",
                                 true,
                                 false,
                                 false,
                                 {{"r1", "upgraded"}, {"r2", "upgraded"}, {"r3", "failed"}}},
                      ResumeCase{"force_runs_everybody",
                                 false,
                                 true,
                                 false,
                                 {{"r1", "upgraded"}, {"r2", "upgraded"}, {"r3", "failed"}}},
                      ResumeCase{"torn_line_is_passed_over_with_a_warning",
                                 false,
                                 false,
                                 true,
                                 {{"r1", "skipped"}, {"r2", "skipped"}, {"r3", "failed"}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FleetTest, AJournalThatWouldDestroyAnotherFileIsRefused) {
    const Bytes image = Pattern(3000, 30);
    const std::string firmware = dir.Write("fw.bin", image);
    const Bytes other = Pattern(500, 31);
    const std::string notJournal = dir.Write("old.bin", other);
    SilentListener reader;
    const std::string fleet = Fleet("127.0.0.1:" + std::to_string(reader.port()) + "\n");
    const Bytes fleetText = ReadFile(fleet);
    struct Case {
        std::string journal;
        const char* reason;
    };
    for (const Case& c : {Case{firmware, "is the same file as"}, Case{fleet, "is the same file as"},
                          Case{notJournal, "not a fleet journal"}}) {
        const RunResult run =
            RunCli({"--fleet", fleet, "--journal", c.journal, "--json", firmware}, config);
        EXPECT_EQ(run.exitCode, 2) << c.journal;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        ASSERT_EQ(JsonLines(run.out).size(), 1u) << run.out;
    }
    EXPECT_EQ(ReadFile(firmware), image);
    EXPECT_EQ(ReadFile(fleet), fleetText);
    EXPECT_EQ(ReadFile(notJournal), other);
    EXPECT_FALSE(reader.WasConnected());
}

// --- Output that nobody reads ---

TEST_F(FleetTest, StandardOutputNotReadHoldsUpNoTransfer) {
    // Standard output is a FIFO of 4 KiB that the test leaves unread until every reader's
    // session has ended: the sixteen JSON lines (about 7 KiB) fill it long before.
    const std::string firmware = dir.Write("fw.bin", Pattern(20000, 6));
    SimReaders sim(16, {});
    ASSERT_TRUE(sim.up());
    UniqueFd out;
    const SpawnOptions options = SixteenIntoAFifo(sim, dir / "out", firmware, &out);
    ASSERT_TRUE(out.valid());
    Child cli(options);
    const std::vector<Fields> summaries = sim.Finish(16);
    ASSERT_EQ(summaries.size(), 16u);
    for (const Fields& s : summaries) {
        EXPECT_EQ(s.at("reason"), "ok");
    }
    std::string written;
    const auto deadline = std::chrono::steady_clock::now() + Ms(20000);
    for (;;) {
        pollfd pfd{out.get(), POLLIN, 0};
        ::poll(&pfd, 1, 100);
        char buffer[4096];
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n > 0) {
            written.append(buffer, static_cast<std::size_t>(n));
        } else if ((n == 0 && written.find("\"summary\"") != std::string::npos) ||
                   std::chrono::steady_clock::now() > deadline) {
            break;
        }
    }
    const RunResult run = cli.Finish(Ms(10000));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(JsonLines(written).size(), 17u);
}

// The output's reader goes away once every reader has ended, with the outcome lines (and so the
// summary after them) still waiting to go out: the status says the output was lost, whether the
// readers all succeeded or one failed (a playbook must not take it for an ordinary failure with
// its output in hand).
TEST_F(FleetTest, ASummaryThatCouldNotBeWrittenEndsWithTheOutputStatus) {
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 23));
    const struct {
        const char* name;
        std::vector<std::string> simArgs;
        const char* lastComplete;  // reader 16's image, as its summary says
    } rows[] = {{"every_reader_upgraded", {}, "yes"},
                {"one_reader_refused", {"--fault", "refuse@16"}, "no"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SimReaders sim(16, row.simArgs);
        ASSERT_TRUE(sim.up());
        UniqueFd out;
        const SpawnOptions options =
            SixteenIntoAFifo(sim, dir / (std::string(row.name) + ".out"), firmware, &out);
        ASSERT_TRUE(out.valid());
        Child cli(options);
        const std::vector<Fields> sessions = sim.Finish(16);
        ASSERT_EQ(sessions.size(), 16u);
        EXPECT_EQ(OfReader(sessions, 16).at(0).at("complete"), row.lastComplete);
        // Every run has ended once the thread that drove them is gone: the main thread and the
        // one blocked writing standard output are left.
        const auto deadline = std::chrono::steady_clock::now() + Ms(20000);
        while (ThreadsOf(cli.pid()) > 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(Ms(10));
        }
        ASSERT_EQ(ThreadsOf(cli.pid()), 2);
        ASSERT_TRUE(WaitForState(cli.pid(), 'S', Ms(10000))) << "the main thread does not wait";
        out.reset();
        const RunResult run = cli.Finish(Ms(10000));
        EXPECT_EQ(run.signal, 0) << "killed by " << run.signal;
        EXPECT_EQ(run.exitCode, 4) << run.err;
    }
}

// --- Signals in the middle of a fleet, and of a single upgrade ---

struct SignalCase {
    const char* name;
    int signal;
    bool fleet;
    int exitCode;
};

class FleetSignal : public FleetTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(FleetSignal, CancelsEveryTransferInFlightAndWritesTheJournal) {
    const SignalCase& c = GetParam();
    const std::string firmware = dir.Write("fw.bin", Pattern(75776, 4));
    // At 115200 baud the image takes about 7 s: the signal comes well before the end.
    SimReaders sim(4, {"--baud", "115200"});
    ASSERT_TRUE(sim.up());
    const int inFlight = c.fleet ? 3 : 1;
    std::vector<std::string> args;
    if (c.fleet) {
        const std::string fleet = Fleet(sim.Target(1) + " a\n" + sim.Target(2) + " b\n" +
                                        sim.Target(3) + " c\n---\n" + sim.Target(4) + " d\n");
        args = {"--fleet", fleet, "--json", "--journal", dir / "journal", firmware};
    } else {
        args = {"--tcp", sim.Target(1), "--json", firmware};
    }
    FleetChild cli(args, config);
    for (int k = 0; k < inFlight; ++k) {
        ASSERT_FALSE(
            cli.err->WaitFor(c.fleet ? "transfer started" : "progress:", Ms(15000)).empty());
    }
    ::kill(cli.child->pid(), c.signal);
    const RunResult run = cli.child->Finish(Ms(15000));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << cli.err->Rest(Ms(1000));
    const std::vector<Fields> lines = JsonLines(run.out);
    int interrupted = 0;
    for (const Fields& f : lines) {
        if (f.count("summary") == 0 && f.at("status") == "Upgrade Fail" &&
            f.at("reason") == "interrupted") {
            ++interrupted;
        }
    }
    EXPECT_EQ(interrupted, inFlight) << run.out;
    // Each reader in flight saw the tool's cancel on the wire; the later wave never started.
    const std::vector<Fields> summaries = sim.Finish(inFlight);
    ASSERT_EQ(summaries.size(), static_cast<std::size_t>(inFlight));
    for (const Fields& s : summaries) {
        EXPECT_EQ(s.at("reason"), "cancelled-by-tool");
    }
    if (c.fleet) {
        const auto byName = ByName(lines);
        EXPECT_EQ(byName.at("d").at("result"), "not-started");
        EXPECT_EQ(lines.back().at("interrupted"), "true");
        const Bytes journal = ReadFile(dir / "journal");
        const std::vector<Fields> written = JsonLines(std::string(journal.begin(), journal.end()));
        EXPECT_EQ(written.size(), 3u);
        for (const Fields& f : written) {
            EXPECT_EQ(f.at("reason"), "interrupted");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FleetSignal,
                         ::testing::Values(SignalCase{"fleet_sigint", SIGINT, true, 130},
                                           SignalCase{"fleet_sigterm", SIGTERM, true, 143},
                                           SignalCase{"fleet_sighup", SIGHUP, true, 129},
                                           SignalCase{"single_sigint", SIGINT, false, 130},
                                           SignalCase{"single_sighup", SIGHUP, false, 129}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quill::testing
