// A fleet rolled out as an operator does with many readers: a pause after a wave (asked on a real
// pty, or ended without one and resumed from the journal), a failure threshold per wave against
// simulated readers with faults aimed at some of them, a dry run that must send nothing (seen on
// the wire), the image's expected SHA-256, and a trace per reader attempt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fleet_support.h"

namespace quill::testing {
namespace {

// Fixture for the fleet tests; it adds a helper that lays the simulator's readers out in waves.
class FleetRollout : public FleetFixture {
  protected:
    // Writes one line per reader, its simulator target and the name rN, with a "---" line between
    // waves, and hands the text to Fleet, whose result the tests pass as the --fleet argument; for
    // {2, 2} the text is r1 and r2, then "---", then r3 and r4.
    std::string Targets(const SimReaders& sim, std::vector<int> waves) {
        std::string text;
        // k counts on across waves, so a reader's name number is its simulator reader number, the
        // number the fault options use, such as refuse@1 for r1.
        int k = 1;
        for (std::size_t w = 0; w < waves.size(); ++w) {
            // The separator goes only between waves, so no "---" line comes before the first wave.
            if (w > 0) {
                text += "---\n";
            }
            for (int i = 0; i < waves[w]; ++i, ++k) {
                text += sim.Target(k) + " r" + std::to_string(k) + "\n";
            }
        }
        return Fleet(text);
    }
};

// Counts the JSON lines whose "result" equals the given word; lines with no "result", such as the
// summary, count for nothing, and checking count first keeps at() from throwing on them.
int Count(const std::vector<Fields>& lines, const std::string& result) {
    int n = 0;
    for (const Fields& f : lines) {
        n += f.count("result") != 0 && f.at("result") == result;
    }
    return n;
}

// --- --pause-after-wave on a terminal: the question is asked on the pty, answered there ---

struct PromptCase {
    const char* name;
    std::string answer;  // what the operator types at the question
    // Status the CLI must exit with after this answer.
    int exitCode;
    // How many of the four readers must end upgraded; the rest must be reported not-started.
    int upgraded;
    const char* notStartedReason;  // "" when every reader was upgraded
};

// Runs the prompt test once for each answer in the Answers instantiation below.
class PausePrompt : public FleetRollout, public ::testing::WithParamInterface<PromptCase> {};

// Four readers in two waves of two, with a pause after wave 1: the CLI's standard error is the
// slave of a pty that it takes as its controlling terminal, and the test plays the operator on the
// master side.
TEST_P(PausePrompt, TheOperatorDecidesOnTheTerminal) {
    const PromptCase& c = GetParam();
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 3));
    SimReaders sim(4, {"--sessions", "0"});
    ASSERT_TRUE(sim.up());
    const std::string fleet = Targets(sim, {2, 2});
    int master = -1;
    int slave = -1;
    // Both ends are needed: the slave goes to the child, and the master stays here to read the
    // question and type the answer.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Only the master is wrapped, so it is closed when the test ends; the slave is closed by hand
    // once the child has it.
    UniqueFd masterFd(master);
    // The password comes on standard input: the answer must be read from the terminal.
    Child cli(SpawnOptions{.argv = {CliPath(), "--fleet", fleet, "--json", "--pause-after-wave",
                                    "1", "--password-file", "-", firmware},
                           .env = {{"XDG_CONFIG_HOME", config}},
                           .stdinText = "12345\n",
                           .stderrFd = slave,
                           .controllingTerminal = true});
    ::close(slave);
    std::string screen;
    // The question's tail names the 2 readers of wave 2; if it does not show within 30 s the test
    // stops and prints what the screen showed.
    ASSERT_TRUE(ReadUntil(master, &screen, "(2 readers left)? [y/N] ", Ms(30000))) << screen;
    EXPECT_NE(screen.find("wave 1 of 2 ended: 2 readers, 2 upgraded, 0 failed"), std::string::npos)
        << screen;
    // Written on the master, the answer reaches the CLI as terminal input, the same way keyboard
    // input would.
    ASSERT_EQ(::write(master, c.answer.data(), c.answer.size()),
              static_cast<ssize_t>(c.answer.size()));
    // The terminal is read to its end while the fleet goes on, so that nothing blocks on it.
    std::thread drain([&] { ReadUntil(master, &screen, "\x01never\x01", Ms(60000)); });
    const RunResult run = cli.Finish(Ms(60000));
    // Joined only after the CLI has finished, so the whole screen is there for the failure
    // messages below.
    drain.join();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << screen;
    const std::vector<Fields> lines = JsonLines(run.out);
    EXPECT_EQ(Count(lines, "upgraded"), c.upgraded) << run.out;
    // Every reader that was not upgraded must be listed as not-started, so the two counts add up
    // to the four readers.
    EXPECT_EQ(Count(lines, "not-started"), 4 - c.upgraded) << run.out;
    for (const Fields& f : lines) {
        if (f.count("result") != 0 && f.at("result") == "not-started") {
            // Wave 1 finished before the question was asked, so only wave 2's readers can be left
            // unstarted.
            EXPECT_EQ(f.at("wave"), "2");
            // Each such line must carry the case's reason; in the cases where all four are
            // upgraded, no line reaches this check.
            EXPECT_NE(f.at("reason").find(c.notStartedReason), std::string::npos) << f.at("reason");
        }
    }
    // The simulator must have seen exactly one session per upgraded reader, so no unstarted reader
    // was contacted.
    EXPECT_EQ(sim.Finish(c.upgraded).size(), static_cast<std::size_t>(c.upgraded));
}

// "yes" and "Y" go on; "n", an unclear answer followed by "no", and end of input (Ctrl-D, 0x04)
// stop after wave 1 with status 0; Ctrl-C (0x03) ends with 130, the shell's status for SIGINT.
INSTANTIATE_TEST_SUITE_P(
    Answers, PausePrompt,
    ::testing::Values(PromptCase{"yes", "yes\n", 0, 4, ""},
                      PromptCase{"y_upper_case", "Y\n", 0, 4, ""},
                      PromptCase{"no", "n\n", 0, 2, "paused after wave 1"},
                      PromptCase{"unclear_then_no", "maybe\nno\n", 0, 2, "paused after wave 1"},
                      PromptCase{"end_of_input", "\x04", 0, 2, "paused after wave 1"},
                      PromptCase{"ctrl_c", "\x03", 130, 2, "interrupted before it started"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- --pause-after-wave without a terminal: the run ends after the wave; the next one goes on ---

TEST_F(FleetRollout, WithoutATerminalItEndsAfterTheWaveAndTheNextRunGoesOn) {
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 4));
    SimReaders sim(4, {"--sessions", "0"});
    ASSERT_TRUE(sim.up());
    const std::string fleet = Targets(sim, {2, 2});
    // Both runs use the same arguments, so the second run finds the journal that the first wrote
    // at dir/j.
    const std::vector<std::string> args = {
        "--fleet", fleet, "--json", "--journal", dir / "j", "--pause-after-wave", "1", firmware};
    // RunCli gives the CLI's standard error a pipe, not a terminal, so no question can be asked
    // and the run ends after wave 1.
    const RunResult first = RunCli(args, config);
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    std::vector<Fields> lines = JsonLines(first.out);
    EXPECT_EQ(Count(lines, "upgraded"), 2);
    EXPECT_EQ(Count(lines, "not-started"), 2);
    ASSERT_FALSE(lines.empty());
    // The summary is the last JSON line; it records which wave the run paused after and that the
    // run went well.
    EXPECT_EQ(lines.back().at("paused_after_wave"), "1");
    EXPECT_EQ(lines.back().at("ok"), "true");
    EXPECT_NE(first.err.find("wave 1 of 2 ended: 2 readers, 2 upgraded"), std::string::npos);
    // Standard error tells the operator how to go on with wave 2.
    EXPECT_NE(first.err.find("to go on with wave 2"), std::string::npos) << first.err;

    // The same command again: wave 1 is skipped from the journal, wave 2 runs, no pause again.
    const RunResult second = RunCli(args, config);
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    lines = JsonLines(second.out);
    // Wave 1's two readers are skipped from the journal, and wave 2's two are upgraded.
    EXPECT_EQ(Count(lines, "skipped"), 2);
    EXPECT_EQ(Count(lines, "upgraded"), 2);
    ASSERT_FALSE(lines.empty());
    // Wave 2 is the last wave, so the summary has no pause key.
    EXPECT_EQ(lines.back().count("paused_after_wave"), 0u);
    // Four sessions over both runs: each reader was upgraded once, and the skipped readers were
    // not contacted again.
    EXPECT_EQ(sim.Finish(4).size(), 4u);
}

// Waves of two and one, with reader 1 refusing: the run still ends after wave 1, but that wave's
// failure makes the status 1 and the summary not ok.
TEST_F(FleetRollout, APausedWaveWithAFailureEndsWithStatusOne) {
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 4));
    SimReaders sim(3, {"--sessions", "0", "--fault", "refuse@1"});
    ASSERT_TRUE(sim.up());
    const RunResult run = RunCli(
        {"--fleet", Targets(sim, {2, 1}), "--json", "--pause-after-wave", "1", firmware}, config);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::vector<Fields> lines = JsonLines(run.out);
    EXPECT_EQ(Count(lines, "failed"), 1);
    EXPECT_EQ(Count(lines, "not-started"), 1);
    EXPECT_EQ(lines.back().at("ok"), "false");
}

// A single reader makes a single wave, so a pause after wave 1 has no wave to wait for; the CLI
// rejects it with status 2 before connecting to the listener.
TEST_F(FleetRollout, APauseAfterTheLastWaveIsABadCommandLine) {
    const std::string firmware = dir.Write("fw.bin", Pattern(300, 4));
    const SilentListener reader;
    const RunResult run = RunCli({"--fleet", Fleet("127.0.0.1:" + std::to_string(reader.port())),
                                  "--pause-after-wave", "1", firmware},
                                 config);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("no wave comes after it"), std::string::npos) << run.err;
    EXPECT_FALSE(reader.WasConnected());
}

// --- --max-failures P%: per wave, the share reached stops the fleet ---

struct ThresholdCase {
    const char* name;
    std::vector<int> waves;  // readers per wave
    const char* refusing;    // the simulator's readers that refuse, "" for none
    // The --max-failures value as written; each not-started reason must repeat it.
    const char* percent;
    // The --jobs value passed to the CLI.
    int jobs;
    int notStarted;  // readers the threshold left unstarted
};

class FailureThreshold : public FleetRollout,
                         public ::testing::WithParamInterface<ThresholdCase> {};

// Each case runs the simulator's readers in the given waves, with the listed readers refusing, and
// checks how many readers the threshold left unstarted.
TEST_P(FailureThreshold, AWaveThatReachesItStopsTheFleet) {
    const ThresholdCase& c = GetParam();
    const std::string firmware = dir.Write("fw.bin", Pattern(1500, 6));
    int readers = 0;
    // The simulator gets one reader per fleet line, which is the sum of the wave sizes.
    for (const int n : c.waves) {
        readers += n;
    }
    SimReaders sim(readers, {"--sessions", "0", "--fault", std::string("refuse@") + c.refusing});
    ASSERT_TRUE(sim.up());
    const RunResult run = RunCli({"--fleet", Targets(sim, c.waves), "--json", "--jobs",
                                  std::to_string(c.jobs), "--max-failures", c.percent, firmware},
                                 config);
    // Every case has at least one refusing reader, so every case ends with status 1, even when the
    // threshold is not reached.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::vector<Fields> lines = JsonLines(run.out);
    EXPECT_EQ(Count(lines, "not-started"), c.notStarted) << run.out;
    for (const Fields& f : lines) {
        if (f.count("result") != 0 && f.at("result") == "not-started") {
            // Each not-started reader must name the threshold as written, so "50%" appears as
            // "(--max-failures 50%)".
            EXPECT_NE(f.at("reason").find(std::string("the failure threshold (--max-failures ") +
                                          c.percent + ") was reached in wave"),
                      std::string::npos)
                << f.at("reason");
        }
    }
    // Each reader that was started left one session in the simulator; for "exactly_at", 6 readers
    // less 2 unstarted gives 4 sessions.
    const int contacted = readers - c.notStarted;
    EXPECT_EQ(sim.Finish(contacted).size(), static_cast<std::size_t>(contacted));
}

// For "rest_of_the_wave_waits": waves {4, 1}, reader 1 refuses, 25% and one job; the first failure
// is 1 of 4, already 25%, so wave 1's other three readers and the one in wave 2 are left, 4 in
// all, and only 1 reader is contacted.
INSTANTIATE_TEST_SUITE_P(Boundaries, FailureThreshold,
                         ::testing::Values(
                             // 2 of 4 is 50%: reached; 1 of 4 is one failure below it.
                             ThresholdCase{"exactly_at", {4, 2}, "1,2", "50%", 4, 2},
                             ThresholdCase{"one_below", {4, 2}, "1", "50%", 4, 0},
                             // A share of a small wave is never rounded down to nothing: 5% of 3 is
                             // reached by one failure; 50% of 3 (1.5 readers) needs two.
                             ThresholdCase{"small_wave_five_percent", {3, 1}, "2", "5%", 3, 1},
                             ThresholdCase{"small_wave_half_one_failure", {3, 1}, "2", "50%", 3, 0},
                             ThresholdCase{
                                 "small_wave_half_two_failures", {3, 1}, "2,3", "50%", 3, 1},
                             ThresholdCase{"hundred_percent_needs_all", {2, 1}, "1", "100%", 2, 0},
                             // Per wave, not over the fleet: the second wave's 1 of 1 stops the
                             // third, though it is 1 of 5 readers so far.
                             ThresholdCase{"per_wave", {4, 1, 2}, "5", "50%", 4, 2},
                             // Reached within a wave: the rest of it does not start either.
                             ThresholdCase{"rest_of_the_wave_waits", {4, 1}, "1", "25%", 1, 4}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- --dry-run: every reader probed, not a byte sent ---

// Listens on 127.0.0.1 with a backlog that one connection fills: a further connect is never
// answered and times out.
class FullBacklog {
  public:
    // Binds to a loopback port the kernel chooses, listens with a backlog of 0, and reads back the
    // port; if any step fails it returns early with port 0, which the test asserts against.
    FullBacklog() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // length is the input size for bind and the in-out size for getsockname.
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_.get(), 0) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        // Connections that fill the queue; they wait there, never accepted.
        for (int k = 0; k < 4; ++k) {
            // Non-blocking, so connect returns at once instead of waiting on a queue that does not
            // answer; its result is not needed.
            UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(c.get(), reinterpret_cast<sockaddr*>(&address), length);
            // Kept as members, because closing them would free their places in the queue.
            fillers_.push_back(std::move(c));
        }
    }
    // Returns 0 when the constructor could not set the socket up.
    int port() const { return port_; }

  private:
    // Declared before port_ and fillers_, so the socket exists before the constructor body binds
    // it.
    UniqueFd fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port_ = 0;
    std::vector<UniqueFd> fillers_;
};

// A pty whose slave is free (only its master is held), or held open by another process.
struct Pty {
    // Opens a pty pair and keeps its slave's path; if openpty fails, all three members stay empty,
    // which the dry-run test checks through path.
    Pty() {
        int m = -1;
        int s = -1;
        char name[128] = {};
        if (::openpty(&m, &s, name, nullptr, nullptr) == 0) {
            master.reset(m);
            slave.reset(s);
            path = name;
        }
    }
    UniqueFd master;
    // Kept so the test can close it or hand it to another process.
    UniqueFd slave;
    std::string path;
};

// The dry run meets one target of each kind: a live reader that counts the bytes it gets, a
// listener that never accepts, a refused port, a full backlog, a free pty, a pty held by another
// process, and a device path that does not exist.
TEST_F(FleetRollout, DryRunProbesEveryReaderAndSendsNothing) {
    const Bytes image = Pattern(2000, 8);
    const std::string firmware = dir.Write("fw.bin", image);
    // Starts at 999 so that a callback that never ran cannot pass as zero bytes received.
    std::atomic<std::size_t> received{999};
    // Reads until the CLI closes the connection, for up to 10 s, and stores how many bytes came.
    ScriptedReader live([&](Connection& c) { received = c.ReadUntilClosed(Ms(10000)).size(); });
    const SilentListener silent;  // never accepts: the kernel completes the connect all the same
    const testkit::RefusingPort refused;
    const FullBacklog full;
    Pty freePort;
    Pty heldPort;
    ASSERT_FALSE(freePort.path.empty() || heldPort.path.empty());
    ASSERT_NE(full.port(), 0);
    // This closes the only slave descriptor and leaves just the master open, so no program holds
    // this pty's slave.
    freePort.slave.reset();
    // Another program holds the second port open; this process lets go of it.
    Child holder(SpawnOptions{.argv = {"/bin/sleep", "60"}, .stdinFd = heldPort.slave.get()});
    // After the spawn only sleep holds the slave, so the CLI must name that process and its pid.
    heldPort.slave.reset();
    // Wave 1 holds the live and silent listeners and wave 2 the other five targets; all seven are
    // expected in the report, so the dry run probes both waves.
    const std::string fleet = Fleet("127.0.0.1:" + std::to_string(live.port()) +
                                    " live\n127.0.0.1:" + std::to_string(silent.port()) +
                                    " silent\n---\n127.0.0.1:" + std::to_string(refused.port) +
                                    " refused\n127.0.0.1:" + std::to_string(full.port()) +
                                    " full\n" + freePort.path + " free-port\n" + heldPort.path +
                                    " held-port\n" + "/dev/quillmere-no-such-port missing-port\n");
    // A dry run must not create this file; this is checked after the run.
    const std::string journal = dir / "never.journal";
    const RunResult run = RunCli({"--fleet", fleet, "--json", "--dry-run", "--journal", journal,
                                  "--sha256", Sha256Hex(image), firmware},
                                 config);
    // Waits for the callback to end, so that received holds its final value.
    live.Join();
    // Four unreachable targets make the run end with status 1.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(live.connected());
    EXPECT_EQ(received.load(), 0u) << "the dry run sent bytes to a reader";
    EXPECT_TRUE(silent.WasConnected());
    EXPECT_NE(run.err.find("SHA-256 " + Sha256Hex(image)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("credentials:"), std::string::npos) << run.err;
    // The CLI must report that the journal does not exist yet, so no reader would be skipped.
    EXPECT_NE(run.err.find("does not exist yet; no reader would be skipped"), std::string::npos);
    struct stat st {};
    EXPECT_NE(::stat(journal.c_str(), &st), 0) << "a dry run created the journal";

    const std::vector<Fields> lines = JsonLines(run.out);
    const auto byName = ByName(lines);
    // Each target's expected result and a piece of its reason; the held pty's reason names the pid
    // of the sleep holding it.
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"live", "reachable", "accepts connections"},
        {"silent", "reachable", "accepts connections"},
        {"refused", "unreachable", "refused"},
        {"full", "unreachable", "timed out"},
        {"free-port", "reachable", "held by no other program"},
        {"held-port", "unreachable",
         "in use by another program: pid " + std::to_string(holder.pid()) + " (sleep)"},
        {"missing-port", "unreachable", "no such serial device"},
    };
    for (const auto& [name, result, reason] : expected) {
        ASSERT_EQ(byName.count(name), 1u) << name << "\n" << run.out;
        EXPECT_EQ(byName.at(name).at("result"), result) << name;
        EXPECT_NE(byName.at(name).at("reason").find(reason), std::string::npos)
            << name << ": " << byName.at(name).at("reason");
    }
    ASSERT_FALSE(lines.empty());
    // Three reachable targets (live, silent, free-port) against four unreachable.
    EXPECT_EQ(lines.back().at("dry_run"), "true");
    EXPECT_EQ(lines.back().at("reachable"), "3");
    EXPECT_EQ(lines.back().at("unreachable"), "4");
    EXPECT_EQ(lines.back().at("ok"), "false");
    // Ends the sleep that holds the pty.
    holder.Terminate(Ms(5000));
}

// A real run paused after wave 1 upgrades r1 and journals it; the dry run that follows must skip
// r1, only probe r2, and end with status 0.
TEST_F(FleetRollout, DryRunOfReachableReadersEndsWellAndSkipsWhatTheJournalHasDone) {
    const std::string firmware = dir.Write("fw.bin", Pattern(2000, 9));
    SimReaders sim(2, {"--sessions", "0"});
    ASSERT_TRUE(sim.up());
    const std::string fleet = Targets(sim, {1, 1});
    const std::string journal = dir / "j";
    // With no terminal, the pause ends this first run after wave 1 with status 0 and leaves r2
    // untouched.
    ASSERT_EQ(RunCli({"--fleet", fleet, "--journal", journal, "--pause-after-wave", "1", firmware},
                     config)
                  .exitCode,
              0);
    // Without --json the dry run prints text lines, which are looked for below.
    const RunResult run =
        RunCli({"--fleet", fleet, "--journal", journal, "--dry-run", firmware}, config);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("r1 (" + sim.Target(1) + "): skipped: upgraded with this image"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("r2 (" + sim.Target(2) + "): reachable: accepts connections"),
              std::string::npos);
    EXPECT_NE(run.out.find("2 readers: 1 reachable, 0 unreachable, 1 skipped"), std::string::npos);
    // The simulator saw the one real upgrade, and the probe as a session in which the tool sent
    // nothing at all.
    const std::vector<Fields> sessions = sim.Finish(2);
    ASSERT_EQ(OfReader(sessions, 1).size(), 1u);
    EXPECT_EQ(OfReader(sessions, 1)[0].at("verdict"), "accepted");
    const std::vector<Fields> probes = OfReader(sessions, 2);
    ASSERT_EQ(probes.size(), 1u);
    const Fields& probe = probes[0];
    // The probe reached the simulator as a connection with no request and no bytes, which the
    // simulator records as refused.
    EXPECT_EQ(probe.at("verdict"), "refused");
    EXPECT_EQ(probe.at("requested"), "0") << probe.at("reason");
    EXPECT_EQ(probe.at("bytes"), "0");
}

// --- --sha256: the image that was meant, or nothing opened ---

TEST_F(FleetRollout, AnImageOfAnotherDigestIsRefusedBeforeAnythingIsOpened) {
    // Both the single-reader and the fleet form must stop with status 2 on a digest mismatch,
    // before contacting the reader or creating a journal or trace file.
    const Bytes image = Pattern(2000, 10);
    const std::string firmware = dir.Write("fw.bin", image);
    const std::string actual = Sha256Hex(image);
    // Sixty-four hex digits that differ from the image's digest.
    const std::string other(64, 'a');
    const SilentListener reader;
    const std::string target = "127.0.0.1:" + std::to_string(reader.port());
    const std::string fleet = Fleet(target + " r1\n");
    // One command uses --tcp and --trace, the other --fleet, --journal and --trace-dir; both pass
    // the wrong digest.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--tcp", target, "--trace", dir / "t", "--json", "--sha256",
                                   other, firmware},
          std::vector<std::string>{"--fleet", fleet, "--journal", dir / "j", "--json",
                                   "--trace-dir", dir.path(), "--sha256", other, firmware}}) {
        const RunResult run = RunCli(args, config);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        const std::vector<Fields> lines = JsonLines(run.out);
        // The refusal is the only JSON line; no reader line comes before it.
        ASSERT_EQ(lines.size(), 1u) << run.out;
        EXPECT_EQ(lines[0].at("status"), "File does not exist, or demage");
        // Each digest is shown as its first 12 hex digits followed by "..."; the check for the
        // first 13 shows that the actual digest is not printed in full.
        EXPECT_NE(lines[0].at("reason").find(actual.substr(0, 12) + "..."), std::string::npos)
            << lines[0].at("reason");
        EXPECT_NE(lines[0].at("reason").find(other.substr(0, 12) + "..."), std::string::npos);
        EXPECT_EQ(lines[0].at("reason").find(actual.substr(0, 13)), std::string::npos);
    }
    // The listener saw no connect, and neither the journal nor the trace file exists.
    EXPECT_FALSE(reader.WasConnected());
    struct stat st {};
    EXPECT_NE(::stat((dir / "j").c_str(), &st), 0);
    EXPECT_NE(::stat((dir / "t").c_str(), &st), 0);
}

// The single-reader form must accept the digest in upper-case hex, and the fleet form in lower
// case.
TEST_F(FleetRollout, TheRightDigestInEitherCaseUpgrades) {
    const Bytes image = Pattern(2000, 11);
    const std::string firmware = dir.Write("fw.bin", image);
    std::string upper = Sha256Hex(image);
    // Cast to unsigned char, since std::toupper takes only values representable as unsigned char,
    // or EOF.
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    SimReaders sim(2, {"--sessions", "0"});
    ASSERT_TRUE(sim.up());
    EXPECT_EQ(RunCli({"--tcp", sim.Target(1), "--sha256", upper, firmware}, config).exitCode, 0);
    EXPECT_EQ(RunCli({"--fleet", Targets(sim, {1}), "--sha256", Sha256Hex(image), firmware}, config)
                  .exitCode,
              0);
    // One session per upgrade.
    EXPECT_EQ(sim.Finish(2).size(), 2u);
}

// --- --trace-dir: a masked trace per reader attempt ---

TEST_F(FleetRollout, EveryAttemptOfEveryReaderHasATraceOfItsOwn) {
    // Three readers whose names clash once made into file names; with one retry, reader 2's two
    // attempts each get a trace, and every trace must be private, start with the tool's header,
    // and mask the password.
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 12));
    // Reader 2 drops the connection at its first block, every time: two attempts.
    SimReaders sim(3, {"--sessions", "0", "--fault", "close-at-block=1@2"});
    ASSERT_TRUE(sim.up());
    const std::string traces = dir / "traces";
    // The folder must exist beforehand; the next test shows that a missing one is refused.
    ASSERT_EQ(::mkdir(traces.c_str(), 0700), 0);
    // Reader 2's name begins with "../", which becomes _._ in its trace file name, so the file
    // stays inside the folder; the final .1 or .2 is the attempt number.
    const std::string fleet = Fleet(sim.Target(1) + " gate west\n" + sim.Target(2) +
                                    " ../gate_west\n" + sim.Target(3) + " gate_west\n");
    const RunResult run = RunCli({"--fleet", fleet, "--json", "--retries", "1", "--retry-delay",
                                  "0", "--journal", dir / "j", "--trace-dir", traces, firmware},
                                 config);
    // Reader 2 fails both of its attempts, so the run ends with status 1.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto byName = ByName(JsonLines(run.out));
    // "gate west" and "gate_west" come to the same name: each gets its line number after it.
    const std::map<std::string, std::vector<std::string>> files = {
        {"gate west", {traces + "/gate_west-L1.1.trace"}},
        {"../gate_west", {traces + "/_._gate_west.1.trace", traces + "/_._gate_west.2.trace"}},
        {"gate_west", {traces + "/gate_west-L3.1.trace"}},
    };
    for (const auto& [name, paths] : files) {
        ASSERT_EQ(byName.count(name), 1u) << run.out;
        // The reader's JSON line names the trace of its last attempt.
        EXPECT_EQ(byName.at(name).at("trace"), paths.back()) << name;
        for (const std::string& path : paths) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            // Each trace is readable and writable by its owner only.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
            const Bytes bytes = ReadFile(path);
            const std::string text(bytes.begin(), bytes.end());
            // rfind at position 0 checks that the text starts with the header.
            EXPECT_EQ(text.rfind("# quillmere-cli link trace", 0), 0u) << path;
            EXPECT_NE(text.find("# link: tcp 127.0.0.1:"), std::string::npos) << path;
            // The frame's password field (admin / 12345: 31 32 33 34 35) is masked.
            EXPECT_NE(text.find("6d 69 6e 00 00 00 00 00 00 00 ** ** ** ** ** **"),
                      std::string::npos)
                << text.substr(0, 600);
            // The password's digits must appear nowhere in the trace.
            EXPECT_EQ(text.find("31 32 33 34 35"), std::string::npos) << path;
            EXPECT_NE(text.find("# outcome: "), std::string::npos) << path;
        }
    }
    // The journal line names the trace file too.
    const Bytes journal = ReadFile(dir / "j");
    EXPECT_NE(std::string(journal.begin(), journal.end())
                  .find("\"trace\":\"" + traces + "/_._gate_west.2.trace\""),
              std::string::npos);
    // Four sessions: one each for readers 1 and 3, and two for reader 2.
    EXPECT_EQ(sim.Finish(4).size(), 4u);
}

// Four unusable folders for --trace-dir: a symbolic link, a regular file, a missing path, and a
// folder with a foreign file at a trace's name. Each must fail with status 2 and its reason before
// any connect, and the foreign file must be left as it was.
TEST_F(FleetRollout, TheTraceFolderMustBeAFolderOfOneselfAndNothingIsOverwritten) {
    const std::string firmware = dir.Write("fw.bin", Pattern(300, 13));
    const SilentListener reader;
    const std::string fleet = Fleet("127.0.0.1:" + std::to_string(reader.port()) + " r1\n");
    const std::string real = dir / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);
    WriteFile(dir / "file", std::string_view("not a folder\n"));
    ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0700), 0);
    // r1.1.trace is the name that reader r1's first attempt would get, so the CLI meets a file
    // that is not its own trace.
    WriteFile(dir / "taken/r1.1.trace", std::string_view("someone's notes\n"));
    struct Case {
        std::string dir;
        const char* reason;
    };
    for (const Case& c :
         {Case{dir / "link", "it is a symbolic link"}, Case{dir / "file", "it is not a folder"},
          Case{dir / "missing", "No such file or directory"},
          Case{dir / "taken", "is not a quillmere-cli trace"}}) {
        const RunResult run = RunCli({"--fleet", fleet, "--trace-dir", c.dir, firmware}, config);
        EXPECT_EQ(run.exitCode, 2) << c.dir << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.dir << ": " << run.err;
    }
    EXPECT_FALSE(reader.WasConnected());
    const Bytes kept = ReadFile(dir / "taken/r1.1.trace");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "someone's notes\n");
}

}  // namespace
}  // namespace quill::testing
