// What the CLI does on a real terminal (a pty): prompts, no echo of the password, the terminal
// restored; and the JSON text it prints for any string.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include "cli/json.h"
#include "support.h"

namespace quill::testing {
namespace {

// Writes text into the pty master as if it were typed. A short write fails the test at once,
// because the next prompt would otherwise wait for input that never arrives.
void Type(int master, std::string_view text) {
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// One terminal run: the two passwords typed, the exit status expected, and a message the tool must
// print.
struct TypedCase {
    const char* name;
    const char* password;
    const char* again;
    int exitCode;
    const char* message;
};

// Gives gtest the case name for failure output and generated names, instead of a dump of the
// struct's bytes.
void PrintTo(const TypedCase& c, std::ostream* os) {
    *os << c.name;
}

class SetCredentialsOnTerminal : public ::testing::TestWithParam<TypedCase> {};

TEST_P(SetCredentialsOnTerminal, PasswordIsNeverEchoedAndEchoComesBack) {
    const TypedCase& c = GetParam();
    TempDir config;
    // The child gets the slave end as stdin and stderr, so its prompts and any echo appear on the
    // master, which plays both keyboard and screen.
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd masterFd(master), slaveFd(slave);
    Child cli({.argv = {CliPath(), "--set-credentials"},
               .env = {{"XDG_CONFIG_HOME", config.path()}},
               .stderrFd = slave,
               .stdinFd = slave});
    std::string screen;
    // Each answer is typed only after its prompt has appeared, so the password cannot arrive
    // before the tool has turned echo off. screen collects everything read from the master so far.
    ASSERT_TRUE(ReadUntil(master, &screen, "Upgrade user name [admin]: ", Ms(5000))) << screen;
    Type(master, "tty_user\n");
    ASSERT_TRUE(ReadUntil(master, &screen, "Upgrade password: ", Ms(5000))) << screen;
    Type(master, std::string(c.password) + "\n");
    ASSERT_TRUE(ReadUntil(master, &screen, "Upgrade password again: ", Ms(5000))) << screen;
    Type(master, std::string(c.again) + "\n");
    const RunResult r = cli.Finish(Ms(5000));
    // Not asserted here: the message may already be in screen, and the check below reports its
    // absence either way.
    ReadUntil(master, &screen, c.message, Ms(2000));

    EXPECT_EQ(r.exitCode, c.exitCode) << screen;
    // The terminal's echo of the user name shows echo was on for that line. The missing passwords
    // below therefore mean the tool switched echo off, not that the pty never echoes.
    EXPECT_NE(screen.find("tty_user"), std::string::npos) << "the user name is echoed";
    EXPECT_EQ(screen.find(c.password), std::string::npos) << screen;
    EXPECT_EQ(screen.find(c.again), std::string::npos) << screen;
    EXPECT_NE(screen.find(c.message), std::string::npos) << screen;
    // Read from the slave after the child has ended: ECHO must be back on whether the tool stored
    // the credentials or refused them.
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo must be restored";

    const bool stored = c.exitCode == 0;
    // Only a successful run leaves a non-empty password file, and its content is the password plus
    // one newline.
    EXPECT_EQ(ReadFile(config / "Quillmere/password").empty(), !stored);
    if (stored) {
        const Bytes pw = ReadFile(config / "Quillmere/password");
        EXPECT_EQ(std::string(pw.begin(), pw.end()), std::string(c.password) + "\n");
    }
}

// "too_long" types seven characters against the limit of six. "mismatch" differs only in its last
// character. Both end with status 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetCredentialsOnTerminal,
    ::testing::Values(TypedCase{"stored", "qx9Zk", "qx9Zk", 0, "credentials stored in"},
                      TypedCase{"mismatch", "qx9Zk", "qx9Zj", 2, "the two passwords differ"},
                      TypedCase{"too_long", "qx9Zk77", "qx9Zk77", 2, "longer than 6"}),
    [](const auto& p) { return std::string(p.param.name); });

// A first run through a pipe stores "field_tech". The second run, on the terminal, must offer that
// name in brackets and keep it when Enter alone is typed, while the password is replaced.
TEST(SetCredentialsOnTerminal, EnterKeepsTheCurrentUserNameShownInThePrompt) {
    TempDir config;
    const RunResult first = RunProcess({.argv = {CliPath(), "--set-credentials"},
                                        .env = {{"XDG_CONFIG_HOME", config.path()}},
                                        .stdinText = "field_tech\nold1\n"},
                                       Ms(5000));
    ASSERT_EQ(first.exitCode, 0) << first.err;
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd masterFd(master), slaveFd(slave);
    Child cli({.argv = {CliPath(), "--set-credentials"},
               .env = {{"XDG_CONFIG_HOME", config.path()}},
               .stderrFd = slave,
               .stdinFd = slave});
    std::string screen;
    ASSERT_TRUE(ReadUntil(master, &screen, "Upgrade user name [field_tech]: ", Ms(5000))) << screen;
    Type(master, "\n");
    ASSERT_TRUE(ReadUntil(master, &screen, "Upgrade password: ", Ms(5000))) << screen;
    Type(master, "new2\n");
    ASSERT_TRUE(ReadUntil(master, &screen, "Upgrade password again: ", Ms(5000))) << screen;
    Type(master, "new2\n");
    const RunResult r = cli.Finish(Ms(5000));
    EXPECT_EQ(r.exitCode, 0) << screen;
    // The kept name is written to settings.conf as a line of its own.
    const Bytes settings = ReadFile(config / "Quillmere/settings.conf");
    EXPECT_NE(std::string(settings.begin(), settings.end()).find("user=field_tech\n"),
              std::string::npos);
    const Bytes pw = ReadFile(config / "Quillmere/password");
    EXPECT_EQ(std::string(pw.begin(), pw.end()), "new2\n");
}

// Without a terminal, the tool reads the user name and the password as two lines of stdin.
TEST(SetCredentialsFromPipe, TwoLinesOrARefusal) {
    struct Case {
        const char* input;
        int exitCode;
        const char* message;
    };
    // Limits shown by these cases: the name must be 1 to 12 printable ASCII characters
    // ("thirteen-char" has 13, "twelve-chars" passes). The password must be at most 6 printable
    // ASCII characters ("pwpwpw7" has 7, and "\xc3\xa4" is not ASCII).
    const Case cases[] = {
        {"piped\npw\n", 0, "credentials stored in"},
        {"only one line\n", 2, "expected two lines"},
        {"bad\x01name\npw\n", 2,
         "quillmere-cli: the user name must be printable ASCII; nothing stored"},
        {"\npw\n", 2, "quillmere-cli: the user name is empty; nothing stored"},
        {"thirteen-char\npw\n", 2,
         "quillmere-cli: the user name is longer than 12 characters; nothing stored"},
        {"twelve-chars\npwpwpw7\n", 2,
         "quillmere-cli: the password is longer than 6 characters; nothing stored"},
        {"op\np\xc3\xa4\n", 2,
         "quillmere-cli: the password must be printable ASCII; nothing stored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // A fresh config folder for each case, so a stored run cannot change the next case.
        TempDir config;
        const RunResult r = RunProcess({.argv = {CliPath(), "--set-credentials"},
                                        .env = {{"XDG_CONFIG_HOME", config.path()}},
                                        .stdinText = c.input},
                                       Ms(5000));
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // Whatever the outcome, "pw", the password in most inputs, must not appear on stdout or
        // stderr.
        EXPECT_EQ((r.err + r.out).find("pw"), std::string::npos);
        if (c.exitCode != 0) {
            // A refusal must not even create the Quillmere folder.
            EXPECT_FALSE(std::filesystem::exists(config / "Quillmere")) << "nothing stored";
        }
    }
}

// in is passed to cli::JsonString; out is the exact JSON text expected, surrounding quotes
// included.
struct JsonCase {
    const char* name;
    std::string in;
    std::string out;
};

void PrintTo(const JsonCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonStrings : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonStrings, EscapedAsJson) {
    EXPECT_EQ(cli::JsonString(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStrings,
    ::testing::Values(JsonCase{"plain", "Upgrade Fail", "\"Upgrade Fail\""},
                      JsonCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      JsonCase{"newline_tab_cr", "a\nb\tc\r", "\"a\\nb\\tc\\r\""},
                      JsonCase{"control_bytes", std::string("\x01\x1f\x7f", 3),
                               "\"\\u0001\\u001f\\u007f\""},
                      JsonCase{"nul_byte", std::string("a\0b", 3), "\"a\\u0000b\""},
                      JsonCase{"valid_utf8_passes", "\xe8\xbe\x93\xe5\x85\xa5 \xf0\x9f\x98\x80",
                               "\"\xe8\xbe\x93\xe5\x85\xa5 \xf0\x9f\x98\x80\""},
                      JsonCase{"lone_continuation", "a\x80z", "\"a\\ufffdz\""},
                      JsonCase{"truncated_sequence", "a\xe8\xbe", "\"a\\ufffd\\ufffd\""},
                      JsonCase{"overlong_slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
                      JsonCase{"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
                      JsonCase{"latin1_byte", "caf\xe9", "\"caf\\ufffd\""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quill::testing
