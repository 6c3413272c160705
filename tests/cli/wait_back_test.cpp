// --wait-back: after an upgrade over TCP the tool waits for the reader to restart (stop
// accepting) and come back (accept again) before the next wave, against the simulator's own
// restart (--restart MS). Probes are bare connects to 127.0.0.1; the simulator counts no session
// for them.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "fleet_support.h"

namespace quill::testing {
namespace {

class WaitBackTest : public FleetFixture {
  protected:
    const Bytes image = Pattern(5000, 21);
    const std::string firmware = dir.Write("fw.bin", image);
};

// The first wave's reader restarts for 1.5 s; the second wave starts only once it is back.
TEST_F(WaitBackTest, TheNextWaveStartsOnceTheReaderIsBack) {
    SimReaders restarting(1, {"--restart", "1500"});
    SimReaders later(1, {"--restart", "500"});
    ASSERT_TRUE(restarting.up() && later.up());
    const std::string fleet =
        Fleet(restarting.Target(1) + " first\n---\n" + later.Target(1) + " second\n");
    const RunResult run = RunCli(
        {"--fleet", fleet, "--wait-back", "20", "--json", "--journal", dir / "journal", firmware},
        config, Ms(60000));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto byName = ByName(JsonLines(run.out));
    ASSERT_EQ(byName.size(), 2u) << run.out;
    const Fields& first = byName.at("first");
    const Fields& second = byName.at("second");
    EXPECT_EQ(first.at("result"), "upgraded");
    EXPECT_TRUE(std::regex_match(first.at("back"), std::regex("back after [0-9]+ s")))
        << first.at("back");
    EXPECT_GE(std::stod(second.at("began_s")), std::stod(first.at("ended_s")))
        << "the second wave began before the first wave's reader was back";
    EXPECT_EQ(second.at("result"), "upgraded");
    EXPECT_TRUE(std::regex_match(second.at("back"), std::regex("back after [0-9]+ s")))
        << second.at("back");
    EXPECT_EQ(JsonLines(run.out).back().at("not_back"), "0");
    // The journal carries the same.
    const Bytes journal = ReadFile(dir / "journal");
    const auto journaled = ByName(JsonLines(std::string(journal.begin(), journal.end())));
    EXPECT_EQ(journaled.at("first").at("back"), first.at("back"));
    // One session each: the probes sent nothing and were never served as a session.
    const std::vector<Fields> a = restarting.Finish(1);
    const std::vector<Fields> b = later.Finish(1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].at("complete"), "yes");
    EXPECT_EQ(b[0].at("complete"), "yes");
}

// A reader that never comes back: its own result, a failure for --max-failures (the next wave
// is not started), exit status 1; the text view says it too.
TEST_F(WaitBackTest, AReaderThatNeverComesBackIsAFailureOfItsOwn) {
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "--json" : "text");
        SimReaders gone(1, {"--restart", "600000"});
        SimReaders later(1, {});
        ASSERT_TRUE(gone.up() && later.up());
        const std::string fleet =
            Fleet(gone.Target(1) + " gone\n---\n" + later.Target(1) + " later\n");
        std::vector<std::string> args = {"--fleet",        fleet, "--wait-back", "2",
                                         "--max-failures", "1",   firmware};
        if (json) {
            args.insert(args.begin(), "--json");
        }
        const RunResult run = RunCli(args, config, Ms(60000));
        EXPECT_EQ(run.exitCode, 1) << run.err;
        if (json) {
            const std::vector<Fields> lines = JsonLines(run.out);
            const auto byName = ByName(lines);
            ASSERT_EQ(byName.size(), 2u) << run.out;
            EXPECT_EQ(byName.at("gone").at("result"), "not-back");
            EXPECT_EQ(byName.at("gone").at("ok"), "true") << "the upgrade itself went through";
            EXPECT_EQ(byName.at("gone").at("back"), "not back after 2 s");
            EXPECT_EQ(byName.at("later").at("result"), "not-started");
            EXPECT_EQ(lines.back().at("not_back"), "1");
            EXPECT_EQ(lines.back().at("failed"), "0");
            EXPECT_EQ(lines.back().at("ok"), "false");
        } else {
            EXPECT_NE(run.out.find("gone (" + gone.Target(1) +
                                   "): Upgrade successful, please wait for Reader restart...; "
                                   "not back after 2 s"),
                      std::string::npos)
                << run.out;
            EXPECT_TRUE(std::regex_search(run.out, std::regex("\ngone +127\\.0\\.0\\.1:[0-9]+ +1 +"
                                                              "not-back +Upgrade successful")))
                << run.out;
            EXPECT_NE(run.out.find(", 1 not back, in "), std::string::npos) << run.out;
        }
        EXPECT_EQ(gone.Finish(1).size(), 1u);
        EXPECT_EQ(later.Finish(0).size(), 0u) << "the later wave never reached its reader";
    }
}

// Ctrl-C while the fleet waits for a reader to come back ends the wait at once; the reader
// stays upgraded (its image is across), the next wave is not started.
TEST_F(WaitBackTest, CtrlCDuringTheWaitEndsItAtOnce) {
    SimReaders gone(1, {"--restart", "600000"});
    SimReaders later(1, {});
    ASSERT_TRUE(gone.up() && later.up());
    const std::string fleet = Fleet(gone.Target(1) + " gone\n---\n" + later.Target(1) + " later\n");
    FleetChild cli(
        {"--fleet", fleet, "--wait-back", "600", "--json", "--journal", dir / "journal", firmware},
        config);
    ASSERT_FALSE(cli.err->WaitFor("gone: upgraded; waiting up to 600.0 s", Ms(30000)).empty());
    ::kill(cli.child->pid(), SIGINT);
    const RunResult run = cli.child->Finish(Ms(15000));
    ASSERT_FALSE(run.timedOut) << "the wait did not end on SIGINT";
    EXPECT_EQ(run.exitCode, 130) << cli.err->Rest(Ms(1000));
    const std::vector<Fields> lines = JsonLines(run.out);
    const auto byName = ByName(lines);
    ASSERT_EQ(byName.size(), 2u) << run.out;
    EXPECT_EQ(byName.at("gone").at("result"), "upgraded");
    EXPECT_EQ(byName.at("gone").at("back"), "the wait for it to come back was interrupted");
    EXPECT_EQ(byName.at("later").at("result"), "not-started");
    EXPECT_EQ(lines.back().at("interrupted"), "true");
    const Bytes journal = ReadFile(dir / "journal");
    const auto journaled = ByName(JsonLines(std::string(journal.begin(), journal.end())));
    EXPECT_EQ(journaled.at("gone").at("result"), "upgraded");
    EXPECT_EQ(gone.Finish(1).size(), 1u);
    EXPECT_EQ(later.Finish(0).size(), 0u);
}

// The single upgrade waits too, and prints its outcome once the reader is back; a serial
// reader is not probed, and says so.
TEST_F(WaitBackTest, SingleUpgradeWaitsAndSerialIsNotProbed) {
    SimReaders restarting(1, {"--restart", "1000"});
    ASSERT_TRUE(restarting.up());
    const RunResult tcp =
        RunCli({"--tcp", restarting.Target(1), "--wait-back", "20", "--json", firmware}, config);
    EXPECT_EQ(tcp.exitCode, 0) << tcp.err;
    EXPECT_NE(tcp.err.find("quillmere-cli: waiting up to 20.0 s for the reader to restart and "
                           "come back\n"),
              std::string::npos)
        << tcp.err;
    EXPECT_TRUE(std::regex_search(tcp.err, std::regex("quillmere-cli: the reader: back after "
                                                      "[0-9]+ s\n")))
        << tcp.err;
    const std::vector<Fields> out = JsonLines(tcp.out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].at("ok"), "true");
    EXPECT_TRUE(std::regex_match(out[0].at("back"), std::regex("back after [0-9]+ s")));
    EXPECT_EQ(restarting.Finish(1).size(), 1u);

    // A reader that stays up all along: no restart is seen; the probes sent nothing (the
    // simulator, serving on, saw them as empty sessions).
    SimReaders stays(1, {"--sessions", "0"});
    ASSERT_TRUE(stays.up());
    const RunResult up =
        RunCli({"--tcp", stays.Target(1), "--wait-back", "1.5", "--quiet", firmware}, config);
    EXPECT_EQ(up.exitCode, 0) << up.err;
    EXPECT_EQ(up.err, "quillmere-cli: the reader: no restart seen\n");
    const std::vector<Fields> sessions = stays.Finish(1);
    ASSERT_GE(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].at("complete"), "yes");
    for (std::size_t i = 1; i < sessions.size(); ++i) {
        EXPECT_EQ(sessions[i].at("requested"), "0");
        EXPECT_EQ(sessions[i].at("bytes"), "0");
    }

    SimPty line(dir / "line", {});
    ASSERT_TRUE(line.up());
    const RunResult serial =
        RunCli({"--serial", line.link(), "--wait-back", "20", "--quiet", firmware}, config);
    EXPECT_EQ(serial.exitCode, 0) << serial.err;
    EXPECT_EQ(serial.err, "quillmere-cli: --wait-back: a serial reader is not probed\n");
    EXPECT_EQ(serial.out, "Upgrade successful, please wait for Reader restart...\n");
    EXPECT_EQ(line.Finish(1).size(), 1u);
}

}  // namespace
}  // namespace quill::testing
