// Stopping quillmere-cli once the image is across, against the real simulator over TCP and a
// pty: a reader that writes the image to flash holds its answer to the end of transmission
// (--fault eot-hold). A first signal then lets the reader's answer decide; only a second one
// cuts the end short, and the outcome says so.
#include <gtest/gtest.h>

#include <csignal>

#include "fleet_support.h"

namespace quill::testing {
namespace {

struct EndStopCase {
    const char* name;
    bool fleet;
    bool pty;
    int signals;  // 1: the reader's answer decides; 2: the end is cut short
};

void PrintTo(const EndStopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopWhileTheReaderHoldsItsEndAnswer : public ::testing::TestWithParam<EndStopCase> {
  protected:
    TempDir dir;
    std::string config = dir / "config";
};

TEST_P(StopWhileTheReaderHoldsItsEndAnswer, FirstSignalWaitsSecondLeavesItUnconfirmed) {
    const EndStopCase& c = GetParam();
    const std::string firmware = dir.Write("fw.bin", Pattern(10240, 9));
    const int readers = c.pty ? 1 : (c.fleet ? 4 : 1);
    // Longer than the tool's read of the answer on a serial line (1000 ms), shorter than on TCP.
    const std::string hold = c.pty ? "eot-hold=2500" : "eot-hold=2000";
    std::unique_ptr<SimReaders> tcp;
    std::unique_ptr<SimPty> pty;
    std::string target;
    if (c.pty) {
        pty = std::make_unique<SimPty>(dir / "line", std::vector<std::string>{"--fault", hold});
        ASSERT_TRUE(pty->up());
        target = pty->link();
    } else {
        tcp = std::make_unique<SimReaders>(readers, std::vector<std::string>{"--fault", hold});
        ASSERT_TRUE(tcp->up());
        target = tcp->Target(1);
    }
    std::vector<std::string> args;
    if (c.fleet) {
        std::string text;
        for (int k = 1; k <= readers; ++k) {
            text += (c.pty ? target : tcp->Target(k)) + " r" + std::to_string(k) + "\n";
        }
        WriteFile(dir / "fleet.txt", text);
        args = {"--fleet", dir / "fleet.txt", "--json", "--journal", dir / "journal", firmware};
    } else if (c.pty) {
        args = {"--serial", target, "--json", firmware};
    } else {
        args = {"--tcp", target, "--json", firmware};
    }
    FleetChild cli(args, config);
    // Every reader has the end of transmission and holds its answer.
    for (int k = 0; k < readers; ++k) {
        const std::string held = c.pty ? pty->WaitForLine("eot-hold:", Ms(15000))
                                       : tcp->WaitForLine("eot-hold:", Ms(15000));
        ASSERT_FALSE(held.empty()) << cli.err->Rest(Ms(500));
    }
    ::kill(cli.child->pid(), SIGINT);
    // Each run says that it waits for the reader's answer; only then a second signal can be
    // told from the first (two signals pending at once are one).
    for (int k = 0; k < readers; ++k) {
        ASSERT_FALSE(cli.err
                         ->WaitFor("the image is across; waiting for the reader to confirm its "
                                   "end (stop again to end at once)",
                                   Ms(5000))
                         .empty())
            << cli.err->Rest(Ms(500));
    }
    if (c.signals == 2) {
        ::kill(cli.child->pid(), SIGINT);
    }
    const RunResult run = cli.child->Finish(Ms(15000));
    ASSERT_FALSE(run.timedOut);
    const std::string err = cli.err->Rest(Ms(1000));
    const bool decided = c.signals == 1;
    // A single upgrade that ended well stays a success; a fleet that was interrupted says so.
    EXPECT_EQ(run.exitCode, decided && !c.fleet ? 0 : 130) << run.out << err;

    const std::vector<Fields> lines = JsonLines(run.out);
    std::vector<Fields> outcomes;
    for (const Fields& f : lines) {
        if (f.count("summary") == 0) {
            outcomes.push_back(f);
        }
    }
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(readers)) << run.out;
    for (const Fields& f : outcomes) {
        EXPECT_EQ(f.at("ok"), decided ? "true" : "false") << run.out;
        EXPECT_EQ(f.at("acknowledged_bytes"), "10240");
        if (decided) {
            EXPECT_EQ(f.at("status"), "Upgrade successful, please wait for Reader restart...");
        } else {
            EXPECT_EQ(f.at("status"), "Upgrade Fail");
            EXPECT_EQ(f.at("reason"), "the image was sent whole; its end was not confirmed");
        }
        if (c.fleet) {
            EXPECT_EQ(f.at("result"), decided ? "upgraded" : "unconfirmed");
        }
    }
    if (c.fleet) {
        EXPECT_EQ(lines.back().at("upgraded"), decided ? std::to_string(readers) : "0");
        EXPECT_EQ(lines.back().at("unconfirmed"), decided ? "0" : std::to_string(readers));
        EXPECT_EQ(lines.back().at("failed"), "0");
        const Bytes journal = ReadFile(dir / "journal");
        const std::vector<Fields> written = JsonLines(std::string(journal.begin(), journal.end()));
        ASSERT_EQ(written.size(), static_cast<std::size_t>(readers));
        for (const Fields& f : written) {
            EXPECT_EQ(f.at("result"), decided ? "upgraded" : "unconfirmed");
        }
    }
    // On the wire: no CAN after the image; the reader acknowledged the end, or the tool closed
    // the line while the reader still held its answer.
    const std::vector<Fields> summaries = c.pty ? pty->Finish(1) : tcp->Finish(readers);
    ASSERT_EQ(summaries.size(), static_cast<std::size_t>(readers));
    for (const Fields& s : summaries) {
        EXPECT_EQ(s.at("reason"), decided ? "ok" : "closed");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopWhileTheReaderHoldsItsEndAnswer,
                         ::testing::Values(EndStopCase{"fleet_tcp_one_signal", true, false, 1},
                                           EndStopCase{"fleet_tcp_two_signals", true, false, 2},
                                           EndStopCase{"fleet_pty_one_signal", true, true, 1},
                                           EndStopCase{"single_tcp_one_signal", false, false, 1},
                                           EndStopCase{"single_tcp_two_signals", false, false, 2},
                                           EndStopCase{"single_pty_one_signal", false, true, 1},
                                           EndStopCase{"single_pty_two_signals", false, true, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quill::testing
