// The CLI against a reader scripted byte by byte on 127.0.0.1: what goes over the wire, what
// the tool prints and which exit status it gives.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <numeric>
#include <regex>

#include "support.h"

namespace quill::testing {
namespace {

// Bytes of the block transfer as the scripts use them. The tool's blocks start with SOH or STX and
// it ends with EOT. The reader answers with ACK, NAK or CAN, and its first NAK or 'C' picks the
// block kind.
constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18,
                       kAskCrc = 'C';
// The reply that lets the transfer go on. The refusal replies below differ in the fourth byte,
// which the tool names in its reason, and in the fifth, so the five bytes still add up to 0 modulo
// 256 (10+255+3+0+244 = 512).
const Bytes kAccept = {0x0A, 0xFF, 0x03, 0x00, 0xF4};

// Reads the request frame and answers it with `reply`.
Bytes TakeRequest(Connection& c, const Bytes& reply = kAccept) {
    // 27 bytes is the whole request frame. Reading all of it before replying keeps the reply from
    // ever being taken as part of the request.
    Bytes frame = c.Read(27);
    c.Write(reply);
    return frame;
}

// A receiver that takes every block and the EOT: what a good reader does, without checking.
int AcceptEverything(Connection& c, std::uint8_t ask) {
    // NAK here makes the tool send 128-byte blocks and 'C' 1024-byte ones, as block_size in the
    // JSON test shows.
    c.Write(ask);
    int blocks = 0;
    for (;;) {
        const Bytes head = c.Read(1);
        // An empty read means the tool closed the connection; the count of blocks so far is
        // returned.
        if (head.empty()) {
            return blocks;
        }
        if (head[0] == kEot) {
            c.Write(kAck);
            return blocks;
        }
        // The header byte is already read. An STX block has 1028 more bytes (1029 in all) and an
        // SOH block 131 more (132 in all); their contents are not checked.
        c.Read(head[0] == kStx ? 1028 : 131);
        ++blocks;
        c.Write(kAck);
    }
}

// The environment of a CLI child that keeps the credentials in its own folder: no session bus,
// so the desktop's keyring (the one of the machine that runs the suite, shared by every test and
// run) never serves or holds the password, and no keyring call waits out its 2 s bound.
std::vector<std::pair<std::string, std::string>> OwnSettings(const std::string& configDir,
                                                             const std::string& runtimeDir) {
    return {{"XDG_CONFIG_HOME", configDir},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"XDG_RUNTIME_DIR", runtimeDir}};
}

// What one CLI run produced, seen from both the tool and the scripted reader.
struct CliRun {
    RunResult result;
    Bytes frame;  // the 27 bytes the reader received first
    Bytes after;  // everything the reader received after its script's last step
};

// Writes an image of imageSize bytes and starts a scripted reader on a local port. It then runs
// the CLI with the extra flags placed before the image path. An empty configDir means a fresh
// config folder inside the temporary directory.
CliRun RunCli(const std::function<Bytes(Connection&, Bytes&)>& script, std::size_t imageSize,
              std::vector<std::string> extra = {}, std::optional<std::string> stdinText = {},
              const std::string& configDir = "", int stderrFd = -1) {
    TempDir dir;
    WriteFile(dir / "fw.bin", Pattern(imageSize, 7));
    CliRun run;
    // The script runs on the reader's thread and writes into run. This is why Join below must come
    // before run is read or returned.
    ScriptedReader reader([&](Connection& c) { run.after = script(c, run.frame); });
    SpawnOptions options{
        .argv = {CliPath(), "--tcp", "127.0.0.1:" + std::to_string(reader.port())}};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.argv.push_back(dir / "fw.bin");
    // The temporary directory doubles as XDG_RUNTIME_DIR, so nothing from the suite's own session
    // is used.
    options.env = OwnSettings(configDir.empty() ? dir / "config" : configDir, dir.path());
    options.stdinText = std::move(stdinText);
    options.stderrFd = stderrFd;
    // 60 s bounds the whole run. A hang shows up as timedOut, which is checked below.
    run.result = RunProcess(options, Ms(60000));
    reader.Join();
    EXPECT_FALSE(run.result.timedOut);
    return run;
}

// Reads a zero-padded text field, stopping at the first zero byte or after size bytes. "admin" in
// the 12-byte user field therefore comes back as "admin".
std::string Field(const Bytes& frame, std::size_t offset, std::size_t size) {
    std::string text;
    for (std::size_t i = offset; i < offset + size && frame[i] != 0; ++i) {
        text += static_cast<char>(frame[i]);
    }
    return text;
}

// --- Credentials: where the frame's user name and password come from ---

struct CredentialCase {
    const char* name;
    bool storeFirst;  // store "stored_user"/"spw" with --set-credentials before the run
    std::vector<std::string> flags;
    // Fed to the CLI's stdin; the cases that pass "--password-file -" read the password from it.
    std::optional<std::string> stdinText;
    const char* user;
    const char* password;
};

void PrintTo(const CredentialCase& c, std::ostream* os) {
    *os << c.name;
}

class Credentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(Credentials, FrameCarriesTheRightPairAndNothingPrintsThePassword) {
    const CredentialCase& c = GetParam();
    TempDir config;
    // Stores with the same environment the run will use, so the run finds "stored_user"/"spw" in
    // config. The storing run must not print the password either.
    if (c.storeFirst) {
        const RunResult stored = RunProcess({.argv = {CliPath(), "--set-credentials"},
                                             .env = OwnSettings(config.path(), config.path()),
                                             .stdinText = "stored_user\nspw\n"},
                                            Ms(5000));
        ASSERT_EQ(stored.exitCode, 0) << stored.err;
        EXPECT_EQ((stored.out + stored.err).find("spw"), std::string::npos);
    }
    const CliRun run = RunCli(
        [](Connection& conn, Bytes& frame) {
            frame = TakeRequest(conn, {0x0A, 0xFF, 0x03, 0x01, 0xF3});  // refuse: a short run
            // Collects whatever the tool sends after the refusal, up to the close.
            return conn.ReadUntilClosed();
        },
        1000, c.flags, c.stdinText, config.path());
    ASSERT_EQ(run.frame.size(), 27u);
    // The user name sits in bytes 4 to 15 and the password in bytes 16 to 21, each padded with
    // zeros.
    EXPECT_EQ(Field(run.frame, 4, 12), c.user);
    EXPECT_EQ(Field(run.frame, 16, 6), c.password);
    // All 27 bytes must add up to 0 modulo 256.
    EXPECT_EQ(std::accumulate(run.frame.begin(), run.frame.end(), 0u) & 0xFFu, 0u);
    // The image size is at bytes 24 and 25, high byte first. 1000 is 0x03E8, so byte 24 is 3 and
    // byte 25 is 0xE8.
    EXPECT_EQ(run.frame[25], 1000 & 0xFF);
    EXPECT_EQ(run.frame[24], 1000 >> 8);
    EXPECT_EQ((run.result.out + run.result.err).find(c.password), std::string::npos);
    // Status 1 comes from the reader's refusal, not from the credentials.
    EXPECT_EQ(run.result.exitCode, 1);
}

// The order these cases show: built-in admin/12345 when nothing is stored, stored values
// otherwise, and each flag replaces only its own field. "--password-file -" takes the first stdin
// line and ignores the rest.
INSTANTIATE_TEST_SUITE_P(
    Table, Credentials,
    ::testing::Values(
        CredentialCase{"defaults", false, {}, {}, "admin", "12345"},
        CredentialCase{"stored", true, {}, {}, "stored_user", "spw"},
        CredentialCase{
            "user_flag_with_stored_password", true, {"--user", "flag"}, {}, "flag", "spw"},
        CredentialCase{"password_from_stdin_with_stored_user",
                       true,
                       {"--password-file", "-"},
                       "fromin\nignored second line\n",
                       "stored_user",
                       "fromin"},
        CredentialCase{
            "both_flags", true, {"--user", "u", "--password-file", "-"}, "qq\n", "u", "qq"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- The reader's faults, and what the tool sends back ---

struct WireCase {
    const char* name;
    std::size_t imageSize;
    std::function<Bytes(Connection&, Bytes&)> script;
    Bytes expectedAfter;  // what the tool sent after the script's last step, to the close
    const char* reason;
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderFaults : public ::testing::TestWithParam<WireCase> {};

// Every reader fault must give status 1, exactly "Upgrade Fail" on stdout, the reason on stderr,
// and exactly the closing bytes in expectedAfter.
TEST_P(ReaderFaults, FailWithReasonAndTheRightClosingBytes) {
    const WireCase& c = GetParam();
    const CliRun run = RunCli(c.script, c.imageSize);
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(run.result.out, "Upgrade Fail\n");
    EXPECT_NE(run.result.err.find(c.reason), std::string::npos) << run.result.err;
    EXPECT_EQ(run.after, c.expectedAfter);
}

// n copies of byte, for runs of bad sync bytes and the expected CANs.
Bytes Repeat(std::uint8_t byte, int n) {
    return Bytes(static_cast<std::size_t>(n), byte);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderFaults,
    ::testing::Values(WireCase{"refused_0x01",
                               100,
                               [](Connection& c, Bytes& f) {
                                   // An empty expectedAfter means that, after a refusal, the tool
                                   // closes without sending anything more.
                                   f = TakeRequest(c, {0x0A, 0xFF, 0x03, 0x01, 0xF3});
                                   return c.ReadUntilClosed();
                               },
                               {},
                               "reader refused with reply byte 0x01"},
                      WireCase{"refused_0xA5",
                               100,
                               [](Connection& c, Bytes& f) {
                                   f = TakeRequest(c, {0x0A, 0xFF, 0x03, 0xA5, 0x4F});
                                   return c.ReadUntilClosed();
                               },
                               {},
                               "reader refused with reply byte 0xA5"},
                      WireCase{"reply_of_four_bytes",
                               100,
                               [](Connection& c, Bytes& f) {
                                   // Only four of the five reply bytes arrive. The tool must fail
                                   // on the count and send nothing more.
                                   f = TakeRequest(c, {0x0A, 0xFF, 0x03, 0x00});
                                   return c.ReadUntilClosed();
                               },
                               {},
                               "reply had 4 bytes, not 5"},
                      WireCase{"cancel_at_sync_gets_one_ack",
                               100,
                               [](Connection& c, Bytes& f) {
                                   f = TakeRequest(c);
                                   // Two CANs arrive in place of the sync byte; the tool answers
                                   // with a single ACK and closes.
                                   c.Write({kCan, kCan});
                                   return c.ReadUntilClosed();
                               },
                               {kAck},
                               "reader cancelled"},
                      WireCase{"cancel_at_block_gets_one_ack",
                               2000,
                               [](Connection& c, Bytes& f) {
                                   f = TakeRequest(c);
                                   // 2000 bytes with 'C' means a first 1024-byte block, 1029 bytes
                                   // on the wire, is read before the cancel.
                                   c.Write(kAskCrc);
                                   c.Read(1029);
                                   c.Write({kCan, kCan});
                                   return c.ReadUntilClosed();
                               },
                               {kAck},
                               "reader cancelled"},
                      WireCase{"sixteen_bad_sync_bytes_get_three_can", 100,
                               [](Connection& c, Bytes& f) {
                                   f = TakeRequest(c);
                                   // Sixteen bytes that are neither NAK nor 'C'; the tool gives up
                                   // and sends three CANs.
                                   c.Write(Repeat('x', 16));
                                   return c.ReadUntilClosed();
                               },
                               Repeat(kCan, 3), "no synchronisation"},
                      // The count exactly: a 'C' after the 16 bad bytes is never read.
                      WireCase{"ask_after_sixteen_bad_sync_bytes_is_too_late", 100,
                               [](Connection& c, Bytes& f) {
                                   f = TakeRequest(c);
                                   Bytes late = Repeat('x', 16);
                                   // This 'C' follows sixteen bad bytes. Any answer to it other
                                   // than the three CANs would show the tool read a seventeenth
                                   // byte.
                                   late.push_back(kAskCrc);
                                   c.Write(late);
                                   return c.ReadUntilClosed();
                               },
                               Repeat(kCan, 3), "no synchronisation"},
                      WireCase{"block_naked_25_times_gets_three_can", 1500,
                               [](Connection& c, Bytes& f) {
                                   f = TakeRequest(c);
                                   // 1500 bytes in 128-byte blocks: block 1 is acknowledged, and
                                   // block 2 is then refused 25 times.
                                   c.Write(kNak);  // checksum blocks
                                   c.Read(132);
                                   c.Write(kAck);
                                   for (int i = 0; i < 25; ++i) {
                                       // A read shorter than a whole block means the tool stopped
                                       // resending early. 0xEE can never equal the three CANs
                                       // expected.
                                       if (c.Read(132).size() != 132) {
                                           return Bytes{
                                               0xEE};  // fewer sends than 25: fails the comparison
                                       }
                                       c.Write(kNak);
                                   }
                                   return c.ReadUntilClosed();
                               },
                               Repeat(kCan, 3), "block 2 not acknowledged"},
                      WireCase{"ten_eots_naked_get_nothing_more",
                               1,
                               [](Connection& c, Bytes& f) {
                                   // One byte fits in a single 1024-byte block, so the tool sends
                                   // EOT next.
                                   f = TakeRequest(c);
                                   c.Write(kAskCrc);
                                   if (c.Read(1029).size() != 1029) {
                                       return Bytes{0xEE};
                                   }
                                   c.Write(kAck);
                                   for (int i = 0; i < 10; ++i) {
                                       // EOT is refused ten times. After the tenth, the tool must
                                       // stop without sending CANs.
                                       if (c.Read(1) != Bytes{kEot}) {
                                           return Bytes{0xEE};
                                       }
                                       c.Write(kNak);
                                   }
                                   return c.ReadUntilClosed();
                               },
                               {},
                               "end of transmission not acknowledged"},
                      WireCase{"reader_closes_during_block",
                               3000,
                               [](Connection& c, Bytes& f) {
                                   f = TakeRequest(c);
                                   c.Write(kAskCrc);
                                   c.Read(1029);
                                   // The reader closes after the first of three blocks; the tool
                                   // must report the closed connection.
                                   c.Close();
                                   return Bytes{};
                               },
                               {},
                               "connection closed by the reader"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Successful runs: the outcome text, JSON and progress ---

TEST(CliOutcome, JsonReportsEachFlavour) {
    struct Case {
        std::size_t size;
        std::uint8_t ask;
        const char* expected;
    };
    // 130 bytes in 128-byte blocks take two blocks, so 256 bytes are acknowledged; 1 byte with 'C'
    // takes one 1024-byte block. Each expected text stops at "seconds": because the time varies
    // from run to run.
    const Case cases[] = {
        {130, kNak,
         "{\"status\":\"Upgrade successful, please wait for Reader restart...\",\"ok\":true,"
         "\"reason\":\"\",\"image_bytes\":130,\"acknowledged_bytes\":256,\"block_size\":128,"
         "\"seconds\":"},
        {1, kAskCrc,
         "{\"status\":\"Upgrade successful, please wait for Reader restart...\",\"ok\":true,"
         "\"reason\":\"\",\"image_bytes\":1,\"acknowledged_bytes\":1024,\"block_size\":1024,"
         "\"seconds\":"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const CliRun run = RunCli(
            [&](Connection& conn, Bytes& frame) {
                frame = TakeRequest(conn);
                AcceptEverything(conn, c.ask);
                return conn.ReadUntilClosed();
            },
            c.size, {"--json"});
        EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
        // rfind at position 0 is a prefix test.
        EXPECT_EQ(run.result.out.rfind(c.expected, 0), 0u) << run.result.out;
        // The time has exactly three decimals and closes the object, followed by one newline; the
        // count below allows no other line.
        EXPECT_TRUE(
            std::regex_search(run.result.out, std::regex(R"("seconds":[0-9]+\.[0-9]{3}\}\n$)")))
            << run.result.out;
        EXPECT_EQ(std::count(run.result.out.begin(), run.result.out.end(), '\n'), 1);
    }
}

TEST(CliOutcome, JsonOnFailureCarriesTheReason) {
    const CliRun run = RunCli(
        [](Connection& c, Bytes& f) {
            // A refusal with byte 0x22, which must appear in the reason.
            f = TakeRequest(c, {0x0A, 0xFF, 0x03, 0x22, 0xD2});
            return c.ReadUntilClosed();
        },
        // The password is the operator's: a built-in one would add a note to the reason.
        10, {"--json", "--password-file", "-"}, std::string("12345\n"));
    EXPECT_EQ(run.result.exitCode, 1);
    // The seconds part is taken from the actual output, so everything else must match exactly. No
    // block was sent, so the acknowledged count and the block size are both 0.
    EXPECT_EQ(run.result.out,
              "{\"status\":\"Upgrade Fail\",\"ok\":false,\"reason\":\"reader refused with reply "
              "byte 0x22\",\"image_bytes\":10,\"acknowledged_bytes\":0,\"block_size\":0,"
              "\"seconds\":" +
                  run.result.out.substr(run.result.out.find("\"seconds\":") + 10));
}

TEST(CliProgress, PipeGetsOneLinePerTenPercentAndQuietNone) {
    auto script = [](Connection& c, Bytes& f) {
        f = TakeRequest(c);
        AcceptEverything(c, kAskCrc);
        return c.ReadUntilClosed();
    };
    // 75776 bytes is 74 blocks of 1024 bytes, with stdout and stderr both pipes.
    const CliRun run = RunCli(script, 75776);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "Upgrade successful, please wait for Reader restart...\n");
    std::vector<int> percents;
    // On a pipe, progress comes as plain lines giving the percent and the bytes sent.
    const std::regex line(R"(progress: +([0-9]+)% \(([0-9]+) of 75776 bytes\))");
    for (std::sregex_iterator it(run.result.err.begin(), run.result.err.end(), line), end;
         it != end; ++it) {
        percents.push_back(std::stoi((*it)[1]));
    }
    ASSERT_EQ(percents.size(), 10u) << run.result.err;
    for (std::size_t i = 0; i < percents.size(); ++i) {
        // The i-th line must fall in decade i+1, for example the first between 10% and 19%, so no
        // step is skipped or repeated.
        EXPECT_EQ(percents[i] / 10, static_cast<int>(i) + 1) << run.result.err;
    }
    EXPECT_EQ(percents.back(), 100);

    const CliRun quiet = RunCli(script, 75776, {"--quiet"});
    EXPECT_EQ(quiet.result.exitCode, 0);
    // --quiet leaves stderr completely empty.
    EXPECT_EQ(quiet.result.err, "");
}

TEST(CliProgress, TerminalGetsALiveBar) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd masterFd(master), slaveFd(slave);
    // The slave is passed as the child's stderr, so the tool sees a terminal there while stdout
    // stays a pipe.
    const CliRun run = RunCli(
        [](Connection& c, Bytes& f) {
            f = TakeRequest(c);
            AcceptEverything(c, kAskCrc);
            return c.ReadUntilClosed();
        },
        20000, {}, {}, "", slave);
    // Closing this process's slave end makes the read loop below stop once the output is drained,
    // instead of waiting for more.
    slaveFd.reset();
    ASSERT_EQ(run.result.exitCode, 0);
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
        screen.append(buffer, static_cast<std::size_t>(n));
    }
    // Each bar frame starts with a carriage return and an erase to the end of the line, so it
    // redraws a single line.
    EXPECT_NE(screen.find("\r\033[K["), std::string::npos) << screen;
    EXPECT_NE(screen.find("100%  20000/20000 bytes"), std::string::npos) << screen;
    // The last frame has a real rate and nothing left, however fast the transfer was.
    const std::string last = screen.substr(screen.rfind("\r\033[K["));
    EXPECT_NE(last.find("0:00 left"), std::string::npos) << last;
    EXPECT_EQ(last.find(" 0.0 KiB/s"), std::string::npos) << last;
    EXPECT_NE(screen.find("KiB/s"), std::string::npos);
    EXPECT_NE(screen.find(" left"), std::string::npos);
    // On a terminal, the pipe-style progress lines must not appear at all.
    EXPECT_EQ(screen.find("progress:"), std::string::npos) << "no pipe lines on a terminal";
}

}  // namespace
}  // namespace quill::testing
