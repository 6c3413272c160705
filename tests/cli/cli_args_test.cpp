// The command line's refusals: each ends with exit status 2 and one line on standard error,
// before any connection is attempted; and what the tool reads from flags, files and settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support.h"

namespace quill::testing {
namespace {

// Counts newline characters, so a single terminated line such as "bad flag\n" gives 1. An
// unterminated message gives 0 and two lines give 2, and both fail the one-line check.
int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// One row of the refusal table. Its name also serves as the generated test name and as the printed
// parameter.
struct ArgCase {
    const char* name;
    std::vector<std::string> args;  // "PORT" is replaced by a listener's port, "DIR/" by a folder
    const char* error;              // part of the one line on standard error
    // The test appends a newline when this text is non-empty, so a row never spells out the
    // trailing newline.
    const char* stdoutText;         // the outcome text on standard output, "" for none
};

// GoogleTest calls this to print the parameter in failure messages. Printing only the name keeps
// the argument vector out of the report.
void PrintTo(const ArgCase& c, std::ostream* os) {
    *os << c.name;
}

class ArgumentErrors : public ::testing::TestWithParam<ArgCase> {};

// Every row must give exit status 2 and exactly one line on standard error containing the row's
// error text. Standard output must match the row exactly, and the listener must never see a
// connection.
TEST_P(ArgumentErrors, ExitTwoWithOneLineAndNoConnection) {
    const ArgCase& c = GetParam();
    TempDir dir;
    SilentListener listener;
    // The fixtures are built once per row. big.bin has 75777 bytes, one more than the 75776-byte
    // limit that the refusals quote.
    WriteFile(dir / "fw.bin", Pattern(100));
    WriteFile(dir / "big.bin", Pattern(75777));
    // Seven characters plus a newline, one over the 6-character password limit checked by
    // password_too_long.
    WriteFile(dir / "pw7", std::string_view("1234567\n"));
    ::chmod((dir / "pw7").c_str(), 0600);  // private, as a password file should be
    ::mkfifo((dir / "fifo").c_str(), 0600);
    // A directory with a firmware-like name, so the refusal comes from the file type and not from
    // the extension.
    std::filesystem::create_directories(dir / "folder.bin");

    SpawnOptions options;
    options.argv = {CliPath()};
    for (std::string a : c.args) {
        if (const auto at = a.find("PORT"); at != std::string::npos) {
            a.replace(at, 4, std::to_string(listener.port()));
        }
        if (a.rfind("DIR/", 0) == 0) {
            a = dir / a.substr(4);
        }
        options.argv.push_back(a);
    }
    // Points the tool's settings folder into the temp directory, so settings on the host cannot
    // change what the tool reads or refuses.
    options.env = {{"XDG_CONFIG_HOME", dir / "config"}};
    const RunResult r = RunProcess(options, Ms(10000));

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // An empty expected text requires empty output. Otherwise the output must be that text
    // followed by one newline.
    EXPECT_EQ(r.out, std::string(c.stdoutText) + (*c.stdoutText != 0 ? "\n" : "")) << r.out;
    EXPECT_FALSE(listener.WasConnected()) << "a refused command line must not connect";
}

// Holds the PORT placeholder, which the loop above replaces with the live listener's port.
const std::string kTcp = "127.0.0.1:PORT";

// The lambda names each case from the row's name field, so names must stay unique and use only
// letters, digits and underscores. Several rows sit one step past a limit: a 13-character user
// name against 12, port 65536, COM21, and 63 hex digits. The last row names a serial device that
// does not exist, yet still expects status 2 and the size refusal. That shows the firmware check
// runs before a serial link is opened, whereas UnopenableLinksExitThree gets status 3 from a
// missing device.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    ::testing::Values(
        ArgCase{"no_arguments", {}, "give --tcp HOST:PORT or --serial DEVICE", ""},
        ArgCase{"unknown_flag", {"--tcp", kTcp, "--fast", "DIR/fw.bin"}, "unknown flag --fast", ""},
        ArgCase{"unknown_short_flag", {"--tcp", kTcp, "-v", "DIR/fw.bin"}, "unknown flag -v", ""},
        ArgCase{
            "both_transports", {"--tcp", kTcp, "--serial", "COM1", "DIR/fw.bin"}, "not both", ""},
        ArgCase{"no_transport", {"DIR/fw.bin"}, "give --tcp HOST:PORT or --serial DEVICE", ""},
        ArgCase{"port_zero", {"--tcp", "127.0.0.1:0", "DIR/fw.bin"}, "1 to 65535", ""},
        ArgCase{"port_65536", {"--tcp", "127.0.0.1:65536", "DIR/fw.bin"}, "1 to 65535", ""},
        ArgCase{"port_not_a_number", {"--tcp", "127.0.0.1:6x", "DIR/fw.bin"}, "1 to 65535", ""},
        ArgCase{"no_port", {"--tcp", "127.0.0.1", "DIR/fw.bin"}, "HOST:PORT", ""},
        ArgCase{"bad_host", {"--tcp", "no host!:80", "DIR/fw.bin"}, "host name", ""},
        ArgCase{"tcp_without_value", {"--tcp"}, "--tcp needs HOST:PORT", ""},
        ArgCase{"serial_com21", {"--serial", "COM21", "DIR/fw.bin"}, "COM1..COM20", ""},
        ArgCase{"serial_relative", {"--serial", "ttyUSB0", "DIR/fw.bin"}, "COM1..COM20", ""},
        ArgCase{"unknown_rate",
                {"--serial", "COM1", "--baud", "14400", "DIR/fw.bin"},
                "unknown rate \"14400\"",
                ""},
        ArgCase{"baud_with_tcp", {"--tcp", kTcp, "--baud", "9600", "DIR/fw.bin"}, "--serial", ""},
        ArgCase{"no_firmware", {"--tcp", kTcp}, "no FIRMWARE", ""},
        ArgCase{"two_firmware", {"--tcp", kTcp, "DIR/fw.bin", "DIR/fw.bin"}, "only one", ""},
        ArgCase{"tcp_twice", {"--tcp", kTcp, "--tcp", kTcp, "DIR/fw.bin"}, "twice", ""},
        ArgCase{"json_with_value", {"--tcp", kTcp, "--json=yes", "DIR/fw.bin"}, "no value", ""},
        ArgCase{"password_file_missing",
                {"--tcp", kTcp, "--password-file", "DIR/none", "DIR/fw.bin"},
                "cannot read the password file",
                ""},
        ArgCase{"password_too_long",
                {"--tcp", kTcp, "--password-file", "DIR/pw7", "DIR/fw.bin"},
                "the password is longer than 6 characters",
                ""},
        ArgCase{"user_too_long",
                {"--tcp", kTcp, "--user", "abcdefghijklm", "DIR/fw.bin"},
                "the user name is longer than 12 characters",
                ""},
        ArgCase{"user_not_ascii",
                {"--tcp", kTcp, "--user", "j\xc3\xb6rg", "DIR/fw.bin"},
                "printable ASCII",
                ""},
        ArgCase{"set_credentials_with_more",
                {"--set-credentials", "--tcp", kTcp},
                "no other arguments",
                ""},
        // The firmware file is checked before the link is opened.
        ArgCase{"firmware_missing",
                {"--tcp", kTcp, "DIR/none.bin"},
                "No such file or directory",
                "File does not exist, or demage"},
        ArgCase{"firmware_is_folder",
                {"--tcp", kTcp, "DIR/folder.bin"},
                "not a regular file",
                "File does not exist, or demage"},
        ArgCase{"firmware_is_fifo",
                {"--tcp", kTcp, "DIR/fifo"},
                "not a regular file",
                "File does not exist, or demage"},
        ArgCase{"firmware_75777_bytes",
                {"--tcp", kTcp, "--json", "DIR/big.bin"},
                "larger than 75776 bytes",
                "{\"status\":\"File large then 74K\",\"ok\":false,\"reason\":\"the firmware file "
                "is larger than 75776 bytes\",\"image_bytes\":0,\"acknowledged_bytes\":0,"
                "\"block_size\":0,\"seconds\":0.000}"},
        // A digest that cannot be one, and the fleet's new flags out of their place or range.
        ArgCase{"sha256_63_digits",
                {"--tcp", kTcp, "--sha256", std::string(63, 'a'), "DIR/fw.bin"},
                "--sha256 needs the image's SHA-256 as 64 hex digits",
                ""},
        ArgCase{"sha256_not_hex",
                {"--tcp", kTcp, "--sha256", std::string(63, 'a') + "g", "DIR/fw.bin"},
                "--sha256 needs the image's SHA-256 as 64 hex digits",
                ""},
        ArgCase{"max_failures_zero_percent",
                {"--fleet", "DIR/f", "--max-failures", "0%", "DIR/fw.bin"},
                "or a percentage from 1% to 100%",
                ""},
        ArgCase{"max_failures_101_percent",
                {"--fleet", "DIR/f", "--max-failures", "101%", "DIR/fw.bin"},
                "or a percentage from 1% to 100%",
                ""},
        ArgCase{"max_failures_fraction_percent",
                {"--fleet", "DIR/f", "--max-failures", "2.5%", "DIR/fw.bin"},
                "or a percentage from 1% to 100%",
                ""},
        ArgCase{"pause_after_wave_zero",
                {"--fleet", "DIR/f", "--pause-after-wave", "0", "DIR/fw.bin"},
                "--pause-after-wave needs a whole number from 1 to 4096",
                ""},
        ArgCase{"dry_run_alone", {"--tcp", kTcp, "--dry-run", "DIR/fw.bin"}, "--fleet only", ""},
        ArgCase{"trace_dir_alone",
                {"--tcp", kTcp, "--trace-dir", "DIR/", "DIR/fw.bin"},
                "--fleet only",
                ""},
        ArgCase{"firmware_75777_bytes_serial",
                {"--serial", "/dev/quillmere-no-such-port", "DIR/big.bin"},
                "larger than 75776 bytes",
                "File large then 74K"}),
    [](const auto& p) { return std::string(p.param.name); });

// The help text must match, byte for byte, the first fenced block after the "## Help" heading in
// docs/cli.md.
TEST(CliHelp, MatchesTheManual) {
    const RunResult r = RunProcess({.argv = {CliPath(), "--help"}}, Ms(5000));
    ASSERT_EQ(r.exitCode, 0);
    // docs/cli.md carries the help text as the first fenced block after "## Help".
    std::ifstream doc(QUILLMERE_SOURCE_DIR "/docs/cli.md");
    ASSERT_TRUE(doc) << "docs/cli.md is missing";
    std::stringstream all;
    all << doc.rdbuf();
    const std::string text = all.str();
    // The leading newline makes the heading match only at the start of a line.
    const auto section = text.find("\n## Help");
    ASSERT_NE(section, std::string::npos);
    // The opening fence must be bare, because a language tag after the backticks would not match
    // "```\n". The block content starts 4 characters later.
    const auto open = text.find("```\n", section);
    const auto close = text.find("\n```", open + 4);
    ASSERT_NE(close, std::string::npos);
    // The substring runs through the newline before the closing fence. For "```\nUsage: x\n```",
    // open is 0 and close is 12, giving length 9 and the text "Usage: x\n". Help output must
    // therefore end with a newline.
    EXPECT_EQ(text.substr(open + 4, close + 1 - (open + 4)), r.out);
}

// The invalid --tcp value comes before --help, yet the exit status is 0, so help is honoured
// before any argument is validated.
TEST(CliHelp, WinsOverOtherArguments) {
    const RunResult r = RunProcess({.argv = {CliPath(), "--tcp", "bad", "--help"}}, Ms(5000));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
}

// Failing to open a valid link gives status 3, unlike the status 2 of argument refusals, and
// prints a fixed line on standard output.
TEST(CliLink, UnopenableLinksExitThree) {
    TempDir dir;
    WriteFile(dir / "fw.bin", Pattern(10));
    int closedPort = 0;
    {
        SilentListener gone;  // a port that was just free: nothing listens there afterwards
        closedPort = gone.port();
    }
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"--tcp", "127.0.0.1:" + std::to_string(closedPort)}, "Connection refused"},
        {{"--serial", dir / "no-such-device"}, "No such file or directory"},
    };
    for (const Case& c : cases) {
        // The transport arguments come first and the firmware path is always last.
        SpawnOptions options{.argv = {CliPath()}};
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        options.argv.push_back(dir / "fw.bin");
        options.env = {{"XDG_CONFIG_HOME", dir / "config"}};
        const RunResult r = RunProcess(options, Ms(10000));
        // Labels failures with the address or device path of the current case.
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.out, "Open Connection Faill\n");
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace quill::testing

namespace quill::testing {
namespace {

// A file that claims more bytes than a read brings: sysfs reports 4096 for a few bytes of text.
TEST(CliFirmware, ShortReadIsAFileErrorBeforeAnyConnection) {
    // This sysfs file stats as 4096 bytes, but a read returns only a few bytes of text.
    const std::string path = "/sys/devices/system/cpu/online";
    struct stat st {};
    // Skips wherever the file is absent, not regular, or not reported at exactly 4096 bytes, since
    // the short read depends on that mismatch.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 4096) {
        GTEST_SKIP() << path << " is not a 4096-byte regular file here";
    }
    TempDir dir;
    SilentListener listener;
    const RunResult r = RunProcess(
        {.argv = {CliPath(), "--tcp", "127.0.0.1:" + std::to_string(listener.port()), path},
         .env = {{"XDG_CONFIG_HOME", dir / "config"}}},
        Ms(5000));
    // A short read counts as a firmware file error: same status and output as a missing file, and
    // no connection.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "File does not exist, or demage\n");
    // Standard error must give both how far the read got and the size the file claimed.
    EXPECT_NE(r.err.find("ended after"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("of 4096 bytes"), std::string::npos) << r.err;
    EXPECT_FALSE(listener.WasConnected());
}

}  // namespace
}  // namespace quill::testing
