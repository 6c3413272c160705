// What a script relies on around the single upgrade: exactly one JSON object for every outcome
// with --json (argument errors included), --version, a non-zero status when the outcome cannot
// be written to standard output, and a warning for a password file others can read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/fleet_journal.h"
#include "fleet_support.h"

namespace quill::testing {
namespace {

struct JsonErrorCase {
    const char* name;
    std::vector<std::string> args;  // FIRMWARE is appended where the case wants one
    bool firmware;
    const char* reason;  // part of the reason
};

class JsonEveryOutcome : public ::testing::TestWithParam<JsonErrorCase> {};

TEST_P(JsonEveryOutcome, ArgumentErrorsAreOneJsonObjectToo) {
    const JsonErrorCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
        if (a == "@dir") {
            a = dir.path();
        }
    }
    args.push_back("--json");
    if (c.firmware) {
        args.push_back(dir.Write("fw.bin", Pattern(100)));
    }
    const RunResult run = RunCli(args, dir / "config", Ms(20000));
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const std::vector<Fields> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0].at("ok"), "false");
    EXPECT_EQ(lines[0].at("status"), "");
    EXPECT_NE(lines[0].at("reason").find(c.reason), std::string::npos) << lines[0].at("reason");
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;  // and the reason line
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEveryOutcome,
    ::testing::Values(
        JsonErrorCase{"unknown_flag", {"--tcp", "127.0.0.1:1", "--colour"}, true, "unknown flag"},
        JsonErrorCase{"bad_port", {"--tcp", "127.0.0.1:0"}, true, "port in --tcp"},
        JsonErrorCase{"no_firmware", {"--tcp", "127.0.0.1:1"}, false, "no FIRMWARE"},
        JsonErrorCase{"fleet_flag_alone",
                      {"--tcp", "127.0.0.1:1", "--jobs", "4"},
                      true,
                      "apply to --fleet only"},
        JsonErrorCase{"jobs_zero",
                      {"--fleet", "f.txt", "--jobs", "0"},
                      true,
                      "--jobs needs a whole number from 1 to 256"},
        JsonErrorCase{"fleet_with_tcp",
                      {"--fleet", "f.txt", "--tcp", "127.0.0.1:1"},
                      true,
                      "not from --tcp or --serial"},
        JsonErrorCase{"missing_password_file",
                      {"--tcp", "127.0.0.1:1", "--password-file", "/nonexistent/pw"},
                      true,
                      "cannot read the password file"},
        JsonErrorCase{"bad_user",
                      {"--tcp", "127.0.0.1:1", "--user", "far-too-long-a-name"},
                      true,
                      "invalid credentials"},
        JsonErrorCase{"trace_is_a_folder", {"--tcp", "127.0.0.1:1", "--trace", "@dir"}, true, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CliVersion, PrintsTheVersionAndWinsOverOtherFlags) {
    TempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--tcp", "bad", "--version"}}) {
        const RunResult run = RunCli(args, dir / "config", Ms(10000));
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "quillmere-cli 1.0.0\n");
    }
}

// The CLI with standard output on /dev/full: every write to it fails with ENOSPC.
RunResult RunToFullDevice(std::vector<std::string> args, const std::string& config) {
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", CliPath()});
    return RunProcess(SpawnOptions{.argv = args, .env = {{"XDG_CONFIG_HOME", config}}}, Ms(30000));
}

TEST(CliOutput, AnOutcomeThatCannotBeWrittenIsNotASuccess) {
    TempDir dir;
    const std::string firmware = dir.Write("fw.bin", Pattern(3000));
    SimReaders sim(1, {});
    ASSERT_TRUE(sim.up());
    const RunResult upgraded =
        RunToFullDevice({"--tcp", sim.Target(1), "--json", "--quiet", firmware}, dir / "config");
    EXPECT_EQ(upgraded.exitCode, 4) << upgraded.err;
    EXPECT_NE(upgraded.err.find("standard output could not be written"), std::string::npos);
    EXPECT_EQ(sim.Finish(1).at(0).at("reason"), "ok");  // the upgrade itself went through
    // Other statuses stay what they were; --version is output too.
    EXPECT_EQ(
        RunToFullDevice({"--tcp", "127.0.0.1:0", "--json", firmware}, dir / "config").exitCode, 2);
    EXPECT_EQ(RunToFullDevice({"--version"}, dir / "config").exitCode, 4);
}

struct ModeCase {
    mode_t mode;
    bool warned;
};

class PasswordFileMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PasswordFileMode, OthersMayReadItGivesAWarning) {
    TempDir dir;
    const std::string pw = dir / "pw";
    WriteFile(pw, std::string_view("12345\n"));
    ASSERT_EQ(::chmod(pw.c_str(), GetParam().mode), 0);
    // The user name is refused after the file was looked at: nothing is opened.
    const RunResult run = RunCli({"--tcp", "127.0.0.1:1", "--password-file", pw, "--user",
                                  "far-too-long-a-name", dir.Write("fw.bin", Pattern(10))},
                                 dir / "config", Ms(20000));
    EXPECT_EQ(run.err.find("can be read by other users") != std::string::npos, GetParam().warned)
        << run.err;
    if (GetParam().warned) {
        EXPECT_NE(run.err.find("chmod 600 " + pw), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PasswordFileMode,
                         ::testing::Values(ModeCase{0600, false}, ModeCase{0400, false},
                                           ModeCase{0640, true}, ModeCase{0644, true},
                                           ModeCase{0604, true}));

}  // namespace
}  // namespace quill::testing
