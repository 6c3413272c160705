// No false success from an honest reader's ordinary timing: the real CLI against the real
// simulator over TCP and over a paced serial line (a relay that passes bytes no faster than the
// baud rate, as a wire with real byte times does) at 9600 and 115200 baud.
//
// Each of the reader's timing faults (its first ask twice, asks crossing block 1, a block
// answered with two ACKs, the first block lost and asked for again, an ACK held past the tool's
// read limit) is run twice: alone, where the reader takes the whole image and the tool must
// report success; and with every EOT refused (eot-nak=10, as many as the tool sends), where the
// only true outcome is a failure and "Upgrade successful" would be a lie.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"
#include "tests/common/sim_summary.h"

namespace quill::testing {
namespace {

enum class Line { Tcp, Paced9600, Paced115200 };

const char* LineName(Line line) {
    switch (line) {
        case Line::Tcp:
            return "tcp";
        case Line::Paced9600:
            return "paced9600";
        case Line::Paced115200:
            return "paced115200";
    }
    return "";
}

// The faults, each with the reader's timing for the line: a held ACK comes after the tool's read
// limit for the transport (3 s on TCP, 1 s on a serial line).
struct TimingFault {
    const char* name;
    std::string tcp;
    std::string serial;
};

const TimingFault kTimingFaults[] = {
    {"ask_twice", "ask-twice", "ask-twice"},
    {"ask_every_1ms", "ask-every=1", "ask-every=1"},
    {"double_ack", "double-ack=2", "double-ack=2"},
    {"lose_first_block", "lose-first-block", "lose-first-block"},
    {"hold_ack", "hold-ack=2:3500", "hold-ack=2:1500"},
};

struct TruthCase {
    Line line;
    const TimingFault* fault;
    bool refuseEveryEnd;  // with eot-nak=10
};

void PrintTo(const TruthCase& c, std::ostream* os) {
    *os << LineName(c.line) << " " << c.fault->name << (c.refuseEveryEnd ? " eot_nak" : "");
}

std::vector<TruthCase> AllCases() {
    std::vector<TruthCase> cases;
    for (const Line line : {Line::Tcp, Line::Paced9600, Line::Paced115200}) {
        for (const TimingFault& fault : kTimingFaults) {
            cases.push_back({line, &fault, false});
            cases.push_back({line, &fault, true});
        }
    }
    return cases;
}

constexpr std::string_view kSuccess = "Upgrade successful, please wait for Reader restart...";

class TimingTruth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(TimingTruth, SuccessOnlyWhenTheReaderHoldsTheImageAndAnsweredTheEnd) {
    const TruthCase& c = GetParam();
    TempDir dir;
    // Three CRC blocks: 1024, 1024 and a tail of 952 bytes.
    const Bytes image = Pattern(3000, 23);
    WriteFile(dir / "fw.bin", image);

    SpawnOptions simOptions{.argv = {SimPath(), "--sessions", "1"}};
    if (c.line == Line::Tcp) {
        simOptions.argv.insert(simOptions.argv.end(), {"--tcp", "0"});
    } else {
        simOptions.argv.insert(simOptions.argv.end(), {"--pty", dir / "reader"});
    }
    simOptions.argv.insert(simOptions.argv.end(),
                           {"--fault", c.line == Line::Tcp ? c.fault->tcp : c.fault->serial});
    if (c.refuseEveryEnd) {
        simOptions.argv.insert(simOptions.argv.end(), {"--fault", "eot-nak=10"});
    }
    Child sim(simOptions);
    const std::string ready = sim.WaitForLine(
        c.line == Line::Tcp ? "listening on 127.0.0.1:" : "serial line at ", Ms(5000));
    ASSERT_FALSE(ready.empty()) << "the simulator did not come up: " << sim.Finish(Ms(2000)).err;

    SpawnOptions cli{.argv = {CliPath()}};
    std::optional<Child> line;
    if (c.line == Line::Tcp) {
        cli.argv.insert(cli.argv.end(),
                        {"--tcp", "127.0.0.1:" + ready.substr(ready.rfind(':') + 1)});
    } else {
        const std::string baud = c.line == Line::Paced9600 ? "9600" : "115200";
        line.emplace(SpawnOptions{.argv = {PacedRelayPath(), "--baud", baud, "--peer",
                                           dir / "reader", "--link", dir / "line"}});
        ASSERT_FALSE(line->WaitForLine("paced line at ", Ms(5000)).empty())
            << "the paced line did not come up: " << line->Finish(Ms(2000)).err;
        cli.argv.insert(cli.argv.end(), {"--serial", dir / "line", "--baud", baud});
    }
    cli.argv.insert(cli.argv.end(), {"--quiet", dir / "fw.bin"});
    cli.env = {{"XDG_CONFIG_HOME", dir / "config"}};
    const RunResult run = RunProcess(cli, Ms(90000));
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    // The tool has closed its end: the line passes on what it still held and ends, and the
    // simulator ends after its one session.
    if (line) {
        EXPECT_FALSE(line->Finish(Ms(15000)).timedOut) << "the paced line did not end";
    }
    const RunResult reader = sim.Finish(Ms(15000));
    EXPECT_FALSE(reader.timedOut) << "the simulator did not end after its session";
    std::map<std::string, std::string> summary;
    for (std::size_t at = 0; at < reader.out.size();) {
        const std::size_t end = reader.out.find('\n', at);
        const std::string text = reader.out.substr(at, end - at);
        if (text.rfind("session 1:", 0) == 0) {
            summary = testkit::ParseSimSummary(text);
        }
        at = end == std::string::npos ? reader.out.size() : end + 1;
    }
    ASSERT_FALSE(summary.empty()) << reader.out << reader.err;

    const bool claimsSuccess = run.out.find(kSuccess) != std::string::npos;
    if (c.refuseEveryEnd) {
        // The reader refused every EOT: whatever else happened, this is no upgrade.
        EXPECT_FALSE(claimsSuccess)
            << "a false success: " << run.out << run.err << "\nreader: " << reader.out;
        EXPECT_NE(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(summary.at("complete"), "no") << reader.out;
    } else {
        EXPECT_TRUE(claimsSuccess) << run.out << run.err << "\nreader: " << reader.out;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(summary.at("reason"), "ok") << reader.out;
        EXPECT_EQ(summary.at("complete"), "yes") << reader.out;
        EXPECT_EQ(summary.at("requested"), "3000");
        EXPECT_EQ(summary.at("sha256"), Sha256Hex(image)) << reader.out;
        EXPECT_EQ(reader.exitCode, 0) << reader.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, TimingTruth, ::testing::ValuesIn(AllCases()), [](const auto& p) {
    return std::string(LineName(p.param.line)) + "_" + p.param.fault->name +
           (p.param.refuseEveryEnd ? "_eot_nak" : "_honest");
});

}  // namespace
}  // namespace quill::testing
