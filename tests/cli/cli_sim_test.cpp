// The CLI against the simulated reader, over loopback TCP and over a pty line: whole upgrades
// checked against what the reader saved, and the reader's faults with what the tool makes of them.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support.h"

namespace quill::testing {
namespace {

enum class Transport { Tcp, Pty };

struct Summary {
    bool found = false;
    std::string verdict;  // accepted | refused
    std::string reason;
    long requested = -1;
    std::string flavour;
    std::string padding;
    std::string complete;
    std::string sha256;
};

Summary ParseSummary(const std::string& out) {
    static const std::regex line(
        R"(session 1: (accepted|refused) reason=(\S+) requested=(\d+) bytes=\d+ blocks=\d+ )"
        R"(flavour=(crc|checksum) padding=(ok|bad|none) complete=(yes|no) seconds=\d+\.\d{3} )"
        R"(sha256=([0-9a-f]{64}))");
    std::smatch m;
    Summary s;
    if (std::regex_search(out, m, line)) {
        s = {true, m[1], m[2], std::stol(m[3]), m[4], m[5], m[6], m[7]};
    }
    return s;
}

struct SimRun {
    RunResult cli;
    RunResult sim;
    Summary summary;
    Bytes saved;
    std::string trace;  // the CLI's --trace file, when asked for
};

// Starts the simulator with `simArgs` on the transport, waits for its readiness line, runs the
// CLI with `cliArgs` against it on an image of `image`, then waits for the simulator to end.
// With `trace` the CLI also writes --trace into the run's folder and run.trace holds it.
SimRun RunAgainstSim(Transport transport, const Bytes& image, std::vector<std::string> simArgs,
                     std::vector<std::string> cliArgs = {"--quiet"}, bool trace = false) {
    TempDir dir;
    WriteFile(dir / "fw.bin", image);
    SpawnOptions simOptions{.argv = {SimPath(), "--sessions", "1", "--save", dir / "saved.bin"}};
    if (transport == Transport::Tcp) {
        simOptions.argv.insert(simOptions.argv.end(), {"--tcp", "0"});
    } else {
        simOptions.argv.insert(simOptions.argv.end(), {"--pty", dir / "line"});
    }
    simOptions.argv.insert(simOptions.argv.end(), simArgs.begin(), simArgs.end());
    Child sim(simOptions);
    const std::string ready = sim.WaitForLine(
        transport == Transport::Tcp ? "listening on 127.0.0.1:" : "serial line at ", Ms(5000));
    SimRun run;
    if (ready.empty()) {
        ADD_FAILURE() << "the simulator did not come up: " << sim.Finish(Ms(2000)).err;
        return run;
    }
    SpawnOptions cli{.argv = {CliPath()}};
    if (transport == Transport::Tcp) {
        cli.argv.insert(cli.argv.end(),
                        {"--tcp", "127.0.0.1:" + ready.substr(ready.rfind(':') + 1)});
    } else {
        cli.argv.insert(cli.argv.end(), {"--serial", dir / "line"});
    }
    cli.argv.insert(cli.argv.end(), cliArgs.begin(), cliArgs.end());
    if (trace) {
        cli.argv.insert(cli.argv.end(), {"--trace", dir / "trace.txt"});
    }
    cli.argv.push_back(dir / "fw.bin");
    cli.env = {{"XDG_CONFIG_HOME", dir / "config"}};
    run.cli = RunProcess(cli, Ms(120000));
    EXPECT_FALSE(run.cli.timedOut) << run.cli.err;
    // The simulator ends by itself after its one session; terminate only if it has not.
    run.sim = sim.Finish(Ms(15000));
    EXPECT_FALSE(run.sim.timedOut) << "the simulator did not end after its session";
    run.summary = ParseSummary(run.sim.out);
    run.saved = ReadFile(dir / "saved.bin");
    if (trace) {
        const Bytes text = ReadFile(dir / "trace.txt");
        run.trace.assign(text.begin(), text.end());
    }
    return run;
}

// --- Whole upgrades ---

struct UpgradeCase {
    Transport transport;
    const char* flavour;
    std::size_t size;
};

void PrintTo(const UpgradeCase& c, std::ostream* os) {
    *os << (c.transport == Transport::Tcp ? "tcp " : "pty ") << c.flavour << " " << c.size;
}

class SimUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(SimUpgrade, ReaderSavesExactlyTheImage) {
    const UpgradeCase& c = GetParam();
    const Bytes image = Pattern(c.size, static_cast<std::uint32_t>(c.size + 3));
    const SimRun run = RunAgainstSim(c.transport, image, {"--flavour", c.flavour}, {"--json"});
    ASSERT_TRUE(run.summary.found) << run.sim.out << run.sim.err;
    EXPECT_EQ(run.cli.exitCode, 0) << run.cli.err;
    EXPECT_EQ(run.cli.out.rfind("{\"status\":\"Upgrade successful, please wait for Reader "
                                "restart...\",\"ok\":true",
                                0),
              0u)
        << run.cli.out;
    EXPECT_NE(run.cli.out.find("\"image_bytes\":" + std::to_string(c.size)), std::string::npos);
    EXPECT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.summary.verdict, "accepted");
    EXPECT_EQ(run.summary.requested, static_cast<long>(c.size));
    EXPECT_EQ(run.summary.flavour, c.flavour);
    EXPECT_EQ(run.summary.complete, "yes");
    EXPECT_EQ(run.summary.padding, "ok");
    EXPECT_EQ(run.summary.sha256, Sha256Hex(image));
    EXPECT_EQ(run.saved, image);
}

std::string UpgradeName(const ::testing::TestParamInfo<UpgradeCase>& p) {
    return std::string(p.param.transport == Transport::Tcp ? "tcp_" : "pty_") + p.param.flavour +
           "_" + std::to_string(p.param.size);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, SimUpgrade,
    ::testing::Values(
        UpgradeCase{Transport::Tcp, "crc", 1}, UpgradeCase{Transport::Tcp, "crc", 130},
        UpgradeCase{Transport::Tcp, "crc", 1025}, UpgradeCase{Transport::Tcp, "crc", 75776},
        UpgradeCase{Transport::Tcp, "checksum", 1}, UpgradeCase{Transport::Tcp, "checksum", 130},
        UpgradeCase{Transport::Tcp, "checksum", 1025},
        UpgradeCase{Transport::Tcp, "checksum", 75776}, UpgradeCase{Transport::Pty, "crc", 1},
        UpgradeCase{Transport::Pty, "crc", 130}, UpgradeCase{Transport::Pty, "crc", 1025},
        UpgradeCase{Transport::Pty, "crc", 75776}, UpgradeCase{Transport::Pty, "checksum", 1},
        UpgradeCase{Transport::Pty, "checksum", 130}, UpgradeCase{Transport::Pty, "checksum", 1025},
        UpgradeCase{Transport::Pty, "checksum", 75776}),
    UpgradeName);

// --- The reader's faults ---

struct FaultCase {
    const char* name;
    Transport transport;  // a pty where the case waits out a read: 1000 ms there, 3000 ms on TCP
    std::vector<std::string> simArgs;
    std::size_t size;
    int exitCode;
    const char* outcome;
    const char* reason;                      // part of the reason line; "" for a success
    std::vector<std::string> messages = {};  // link messages that must be on standard error
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class SimFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimFaults, OutcomeExitStatusAndReason) {
    const FaultCase& c = GetParam();
    const Bytes image = Pattern(c.size, 11);
    const SimRun run = RunAgainstSim(c.transport, image, c.simArgs);
    EXPECT_EQ(run.cli.exitCode, c.exitCode) << run.cli.err;
    EXPECT_EQ(run.cli.out, std::string(c.outcome) + "\n");
    ASSERT_TRUE(run.summary.found) << run.sim.out << run.sim.err;
    if (c.exitCode == 0) {
        EXPECT_EQ(run.cli.err, "");
        EXPECT_EQ(run.summary.complete, "yes");
        EXPECT_EQ(run.summary.sha256, Sha256Hex(image));
        EXPECT_EQ(run.saved, image);
    } else {
        EXPECT_NE(run.cli.err.find(c.reason), std::string::npos) << run.cli.err;
        for (const std::string& message : c.messages) {
            EXPECT_NE(run.cli.err.find(message + "\n"), std::string::npos) << run.cli.err;
        }
        // A link failure is said once, however many reads and writes it would spoil.
        std::size_t linkErrors = 0;
        for (std::size_t at = run.cli.err.find("COM ERROR\n"); at != std::string::npos;
             at = run.cli.err.find("COM ERROR\n", at + 1)) {
            ++linkErrors;
        }
        EXPECT_LE(linkErrors, 1u) << run.cli.err;
        EXPECT_EQ(run.summary.complete, "no");
        EXPECT_NE(run.sim.exitCode, 0);
    }
}

const char* const kOk = "Upgrade successful, please wait for Reader restart...";
const char* const kFail = "Upgrade Fail";

INSTANTIATE_TEST_SUITE_P(
    Table, SimFaults,
    ::testing::Values(
        FaultCase{"refuse",
                  Transport::Tcp,
                  {"--fault", "refuse=7"},
                  300,
                  1,
                  kFail,
                  "reader refused with reply byte 0x07"},
        FaultCase{"wrong_password",
                  Transport::Tcp,
                  {"--password", "54321"},
                  300,
                  1,
                  kFail,
                  "reader refused with reply byte 0x"},
        FaultCase{"reply_len_4",
                  Transport::Tcp,
                  {"--fault", "reply-len=4"},
                  300,
                  1,
                  kFail,
                  "reply had 4 bytes, not 5"},
        // A longer reply is read as its first 5 bytes; the rest are passed over as strays.
        FaultCase{"reply_len_7", Transport::Tcp, {"--fault", "reply-len=7"}, 300, 0, kOk, ""},
        // No reply: over TCP the simulator's first ask, 1.1 s later, falls inside the 3 s reply
        // read and is taken for a 1-byte reply; the pty's 1 s read ends before it.
        FaultCase{"reply_len_0_tcp",
                  Transport::Tcp,
                  {"--fault", "reply-len=0"},
                  300,
                  1,
                  kFail,
                  "the reader's reply had 1 bytes, not 5"},
        FaultCase{"reply_len_0_pty",
                  Transport::Pty,
                  {"--fault", "reply-len=0"},
                  300,
                  1,
                  kFail,
                  "the reader's reply had 0 bytes, not 5"},
        FaultCase{"silent_reply",
                  Transport::Pty,
                  {"--fault", "silent-reply"},
                  300,
                  1,
                  kFail,
                  "reply had 0 bytes, not 5"},
        // Over TCP the silent reader holds the connection open: the tool's reply limit ends it.
        FaultCase{"silent_reply_tcp",
                  Transport::Tcp,
                  {"--fault", "silent-reply"},
                  300,
                  1,
                  kFail,
                  "the reader's reply had 0 bytes, not 5: Connection timed out"},
        FaultCase{"cancel_at_sync",
                  Transport::Tcp,
                  {"--fault", "cancel-at-sync"},
                  300,
                  1,
                  kFail,
                  "reader cancelled"},
        FaultCase{"cancel_at_block",
                  Transport::Tcp,
                  {"--fault", "cancel-at-block=2"},
                  3000,
                  1,
                  kFail,
                  "reader cancelled"},
        FaultCase{
            "nak_block_recovers", Transport::Tcp, {"--fault", "nak-block=2:3"}, 3000, 0, kOk, ""},
        FaultCase{"nak_block_25_times",
                  Transport::Tcp,
                  {"--fault", "nak-block=2:25"},
                  3000,
                  1,
                  kFail,
                  "block 2 not acknowledged"},
        FaultCase{"drop_ack_recovers", Transport::Pty, {"--fault", "drop-ack=2"}, 3000, 0, kOk, ""},
        FaultCase{
            "garbage_ack_recovers", Transport::Tcp, {"--fault", "garbage-ack=2"}, 3000, 0, kOk, ""},
        FaultCase{"close_at_block",
                  Transport::Tcp,
                  {"--fault", "close-at-block=2"},
                  3000,
                  1,
                  kFail,
                  "connection closed by the reader"},
        // The pty's far end gone: said once, and the run ends at once.
        FaultCase{"close_at_block_pty",
                  Transport::Pty,
                  {"--fault", "close-at-block=2"},
                  3000,
                  1,
                  kFail,
                  "the serial device went away",
                  {"COM ERROR"}},
        // Silent after the last block: the ten EOTs go unanswered (one read each).
        FaultCase{"silent_after_last_block",
                  Transport::Pty,
                  {"--flavour", "checksum", "--fault", "silent-after-block=2"},
                  200,
                  1,
                  kFail,
                  "end of transmission not acknowledged"},
        FaultCase{"eot_nak_recovers", Transport::Tcp, {"--fault", "eot-nak=3"}, 300, 0, kOk, ""},
        FaultCase{"eot_nak_10",
                  Transport::Tcp,
                  {"--fault", "eot-nak=10"},
                  300,
                  1,
                  kFail,
                  "end of transmission not acknowledged"},
        FaultCase{"garbage_sync_recovers",
                  Transport::Tcp,
                  {"--fault", "garbage-sync=3"},
                  300,
                  0,
                  kOk,
                  ""}),
    [](const auto& p) { return std::string(p.param.name); });

// --- A reader that answers at once ---
//
// The simulator answers as soon as a message is in, and cancels with two CAN back to back, as a
// real reader does. Over a plain pty (a line far faster than its nominal rate) and over a pty
// paced at the nominal rate (--baud), every answer must reach the tool: no block goes out twice,
// one EOT is enough, and a cancel is answered with one ACK.

// What the tool sent after the request frame, taken apart from the bytes of its trace: the
// block numbers in the order sent, and the control bytes (EOT, ACK, CAN) in order.
struct SentStream {
    bool parsed = false;
    std::string problem;
    std::vector<int> blocks;
    Bytes controls;
};

SentStream ParseSent(const std::string& trace) {
    Bytes sent;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string time, direction, count;
        if (line.empty() || line[0] == '#' || !(words >> time >> direction >> count) ||
            direction != ">") {
            continue;
        }
        for (std::string hex; words >> hex;) {
            sent.push_back(hex == "**" ? 0
                                       : static_cast<std::uint8_t>(std::stoi(hex, nullptr, 16)));
        }
    }
    SentStream s;
    if (sent.size() < 27) {
        s.problem = "no request frame in the trace";
        return s;
    }
    for (std::size_t at = 27; at < sent.size();) {
        const std::uint8_t head = sent[at];
        const std::size_t length = head == 0x02 ? 1029 : head == 0x01 ? 132 : 1;
        if (length == 1) {
            if (head != 0x04 && head != 0x06 && head != 0x18) {
                s.problem = "unexpected byte " + std::to_string(head) + " at " + std::to_string(at);
                return s;
            }
            s.controls.push_back(head);
        } else if (at + length > sent.size()) {
            s.problem = "a block cut short at " + std::to_string(at);
            return s;
        } else {
            s.blocks.push_back(sent[at + 1]);
        }
        at += length;
    }
    s.parsed = true;
    return s;
}

struct AtOnceCase {
    const char* name;
    Transport transport;
    std::vector<std::string> simArgs;
    std::vector<std::string> cliArgs;
    std::size_t size;
    int blocksSent;  // sends of a block in all, each block once
    bool cancelled;  // the reader cancels: one ACK after its CAN CAN, "reader cancelled"
};

void PrintTo(const AtOnceCase& c, std::ostream* os) {
    *os << c.name;
}

class AnswersAtOnce : public ::testing::TestWithParam<AtOnceCase> {};

TEST_P(AnswersAtOnce, EveryAnswerIsHeardAndNoBlockGoesTwice) {
    const AtOnceCase& c = GetParam();
    const Bytes image = Pattern(c.size, 29);
    std::vector<std::string> cliArgs = c.cliArgs;
    cliArgs.push_back("--quiet");
    const SimRun run = RunAgainstSim(c.transport, image, c.simArgs, cliArgs, true);
    ASSERT_TRUE(run.summary.found) << run.sim.out << run.sim.err;
    const SentStream sent = ParseSent(run.trace);
    ASSERT_TRUE(sent.parsed) << sent.problem << "\n" << run.trace.substr(0, 2000);

    std::vector<int> once;
    for (int i = 0; i < c.blocksSent; ++i) {
        once.push_back((i + 1) % 256);
    }
    EXPECT_EQ(sent.blocks, once) << "a block went out twice, or one is missing";
    if (c.cancelled) {
        EXPECT_EQ(run.cli.exitCode, 1) << run.cli.err;
        EXPECT_EQ(run.cli.out, "Upgrade Fail\n");
        EXPECT_NE(run.cli.err.find("reader cancelled"), std::string::npos) << run.cli.err;
        EXPECT_EQ(sent.controls, Bytes{0x06}) << "a cancel is answered with one ACK, nothing else";
        EXPECT_EQ(run.summary.reason, "cancelled");
    } else {
        EXPECT_EQ(run.cli.exitCode, 0) << run.cli.err;
        EXPECT_EQ(run.cli.out, "Upgrade successful, please wait for Reader restart...\n");
        EXPECT_EQ(run.cli.err, "");
        EXPECT_EQ(sent.controls, Bytes{0x04}) << "one EOT, acknowledged at once";
        EXPECT_EQ(run.summary.complete, "yes");
        EXPECT_EQ(run.saved, image);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswersAtOnce,
    ::testing::Values(
        // A plain pty: the reader's answers arrive long before the wire time at 115200 baud.
        AtOnceCase{"plain_pty_crc", Transport::Pty, {"--flavour", "crc"}, {}, 75776, 74, false},
        AtOnceCase{
            "plain_pty_checksum", Transport::Pty, {"--flavour", "checksum"}, {}, 75776, 592, false},
        // Paced at the nominal rate: each answer comes right after the message's wire time.
        AtOnceCase{"paced_115200_crc",
                   Transport::Pty,
                   {"--flavour", "crc", "--baud", "115200"},
                   {},
                   10240,
                   10,
                   false},
        AtOnceCase{"paced_115200_checksum",
                   Transport::Pty,
                   {"--flavour", "checksum", "--baud", "115200"},
                   {},
                   2000,
                   16,
                   false},
        // 1029 bytes take 1.07 s at 9600 baud, more than the 1000 ms a read waits.
        AtOnceCase{"paced_9600_crc",
                   Transport::Pty,
                   {"--flavour", "crc", "--baud", "9600"},
                   {"--baud", "9600"},
                   1500,
                   2,
                   false},
        AtOnceCase{
            "cancel_at_sync_pty", Transport::Pty, {"--fault", "cancel-at-sync"}, {}, 3000, 0, true},
        AtOnceCase{"cancel_at_block_pty_crc",
                   Transport::Pty,
                   {"--fault", "cancel-at-block=2"},
                   {},
                   3000,
                   2,
                   true},
        AtOnceCase{"cancel_at_block_pty_checksum",
                   Transport::Pty,
                   {"--flavour", "checksum", "--fault", "cancel-at-block=3"},
                   {},
                   3000,
                   3,
                   true},
        AtOnceCase{"cancel_at_block_paced_115200",
                   Transport::Pty,
                   {"--baud", "115200", "--fault", "cancel-at-block=2"},
                   {},
                   3000,
                   2,
                   true},
        AtOnceCase{
            "cancel_at_sync_tcp", Transport::Tcp, {"--fault", "cancel-at-sync"}, {}, 3000, 0, true},
        AtOnceCase{"cancel_at_block_tcp",
                   Transport::Tcp,
                   {"--flavour", "checksum", "--fault", "cancel-at-block=2"},
                   {},
                   3000,
                   2,
                   true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quill::testing
