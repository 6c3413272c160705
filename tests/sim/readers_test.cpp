// One simulator process standing for many readers (--readers N): one listening line and one
// port per reader, summary lines that say which reader they belong to, one saved image per
// reader, faults aimed at some readers only, and a clean stop of every reader on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/sim_harness.h"

namespace simtest {
namespace {

// Raw ACK and EOT bytes as they appear on the wire.
constexpr std::uint8_t kAck = 0x06, kEot = 0x04;

// Reads the `count` listening lines that a --readers process prints first; the ports in reader
// order, or fewer when a line did not come.
std::vector<int> WaitReaders(SimProcess& sim, int count) {
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        const int port = sim.WaitListening(10000);
        // WaitListening gives 0 for a timeout or for a line of another form. The tests take index
        // K-1 as reader K's port.
        if (port <= 0) {
            break;
        }
        ports.push_back(port);
    }
    return ports;
}

// The next `count` summary lines, by their reader=K field.
std::map<int, std::map<std::string, std::string>> ReadSummaries(SimProcess& sim, int count) {
    std::map<int, std::map<std::string, std::string>> byReader;
    for (int i = 0; i < count; ++i) {
        auto fields = ParseSummary(sim.ReadLine(15000));
        // A timeout's empty line has no reader field, so it ends the loop too; a second line for
        // the same reader replaces the first.
        if (fields.count("reader") == 0) {
            break;
        }
        byReader[std::stoi(fields.at("reader"))] = fields;
    }
    return byReader;
}

Bytes ImageOfReader(int reader) {
    // Size 100+K with seed K gives each reader its own image that can be rebuilt later. Even
    // reader 256's image is only 356 bytes, one 1024-byte block, which is why every transcript has
    // only b1.
    return RandomImage(100 + static_cast<std::size_t>(reader), static_cast<unsigned>(reader));
}

TEST(SimReaders, TwoHundredFiftySixReadersEachServeTheirOwnSessionAndImage) {
    constexpr int kReaders = 256;
    TempDir dir;
    SimProcess sim(
        {"--tcp", "0", "--readers", std::to_string(kReaders), "--save", dir / "got.bin"});
    const std::vector<int> ports = WaitReaders(sim, kReaders);
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(kReaders));

    // Reader 1 is held mid-session, after the reply and the first ask, while every other
    // reader is upgraded: one reader's session must not hold up another's.
    const Bytes held = ImageOfReader(1);
    const int fd = ConnectLoopback(ports[0]);
    ASSERT_GE(fd, 0);
    FrameFields fields;
    fields.length = static_cast<std::uint32_t>(held.size());
    ASSERT_TRUE(SendAll(fd, BuildFrame(fields)));
    ASSERT_EQ(ReadBurst(fd, 5, 2000, 100).size(), 5u);
    ASSERT_EQ(ReadByteWithin(fd, 2000), 'C');

    constexpr int kSenders = 8;
    // Indexed by reader number, so slots 0 and 1 stay unused. Each thread writes only its own
    // readers' slots, so no two threads share a string.
    std::vector<std::string> transcripts(kReaders + 1);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            // Sender s takes readers 2+s, 10+s, 18+s and so on. With 8 senders, readers 2 through
            // 256 are split with no overlap, leaving reader 1 to the held session.
            for (int reader = 2 + s; reader <= kReaders; reader += kSenders) {
                transcripts[reader] = RunTranscript(ports[reader - 1], ImageOfReader(reader), 1024);
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    for (int reader = 2; reader <= kReaders; ++reader) {
        EXPECT_EQ(transcripts[reader], "reply:00 sync:C b1:A eot:A") << "reader " << reader;
    }
    // Only 255 summaries are read here, and reader 1's must not be among them.
    auto summaries = ReadSummaries(sim, kReaders - 1);
    EXPECT_EQ(summaries.size(), static_cast<std::size_t>(kReaders - 1));
    EXPECT_EQ(summaries.count(1), 0u) << "the held reader has not ended yet";

    // The held reader has gone on asking every 250 ms; its asks stop once the block begins.
    ASSERT_TRUE(SendAll(fd, BuildBlock(1024, 1, held, 0)));
    int answer = 'C';
    // Asks queued while the reader was held are skipped. The loop stops at the first byte that is
    // not 'C', a timeout included, and is capped at 1000 reads.
    for (int asks = 0; asks < 1000 && answer == 'C'; ++asks) {
        answer = ReadByteWithin(fd, 2000);
    }
    EXPECT_EQ(answer, kAck);
    ASSERT_TRUE(SendAll(fd, Bytes{kEot}));
    EXPECT_EQ(ReadByteWithin(fd, 2000), kAck);
    close(fd);
    // merge moves the one new entry across; reader 1's key was absent, so the entry is not left
    // behind as a duplicate.
    summaries.merge(ReadSummaries(sim, 1));

    ASSERT_EQ(summaries.size(), static_cast<std::size_t>(kReaders));
    for (int reader = 1; reader <= kReaders; ++reader) {
        const auto& s = summaries[reader];
        const Bytes image = ImageOfReader(reader);
        EXPECT_EQ(s.at("session"), "1") << reader;
        EXPECT_EQ(s.at("complete"), "yes") << reader;
        EXPECT_EQ(s.at("port"), std::to_string(ports[reader - 1])) << reader;
        EXPECT_EQ(s.at("sha256"), Sha256Of(image, image.size())) << reader;
        // With --readers, the --save name gets -K before its extension, so got.bin becomes
        // got-1.bin through got-256.bin.
        EXPECT_EQ(ReadFile(dir / ("got-" + std::to_string(reader) + ".bin")), image) << reader;
    }
    EXPECT_TRUE(ReadFile(dir / "got.bin").empty()) << "no reader writes the plain name";
    EXPECT_EQ(sim.Wait(10000), 0);
}

struct AimCase {
    const char* name;
    std::vector<std::string> faults;
    std::vector<std::string> transcripts;  // reader 1 first
    friend void PrintTo(const AimCase& c, std::ostream* os) { *os << c.name; }
};

class AimedFaults : public ::testing::TestWithParam<AimCase> {};

TEST_P(AimedFaults, OnlyTheReadersNamedMisbehave) {
    const AimCase& c = GetParam();
    // The number of readers is the length of the expected transcript list, so each case sets its
    // own count.
    const int readers = static_cast<int>(c.transcripts.size());
    std::vector<std::string> args{"--tcp", "0", "--readers", std::to_string(readers)};
    for (const auto& fault : c.faults) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    SimProcess sim(args);
    const std::vector<int> ports = WaitReaders(sim, readers);
    ASSERT_EQ(ports.size(), c.transcripts.size());
    bool allOk = true;
    for (int reader = 1; reader <= readers; ++reader) {
        const std::string& expected = c.transcripts[reader - 1];
        EXPECT_EQ(RunTranscript(ports[reader - 1], ImageOfReader(reader), 1024), expected)
            << "reader " << reader;
        // allOk comes from the expected transcripts: any reader whose reply is not 00 means the
        // process must exit with 1 instead of 0.
        allOk = allOk && expected.rfind("reply:00", 0) == 0;
    }
    const auto summaries = ReadSummaries(sim, readers);
    EXPECT_EQ(summaries.size(), c.transcripts.size());
    EXPECT_EQ(sim.Wait(10000), allOk ? 0 : 1);
}

// In a --fault value, @ names the readers it hits, as a comma list that may hold ranges such as
// 1,3-4; without @ every reader is hit. Letters follow RunTranscript: C an ask, A an ACK, N a NAK,
// G any other byte.
const AimCase kAimCases[] = {
    {"OneReader",
     {"refuse@2"},
     {"reply:00 sync:C b1:A eot:A", "reply:7F", "reply:00 sync:C b1:A eot:A"}},
    {"ListAndRange",
     {"refuse=0x42@1,3-4", "nak-block=1:1@2"},
     {"reply:42", "reply:00 sync:C b1:NA eot:A", "reply:42", "reply:42",
      "reply:00 sync:C b1:A eot:A"}},
    {"UnaimedReachesEveryReader",
     {"garbage-sync=1", "refuse@3"},
     {"reply:00 sync:GC b1:A eot:A", "reply:00 sync:GC b1:A eot:A", "reply:7F"}},
    {"TimingFaults",
     {"lose-first-block@2", "ask-twice@1"},
     {"reply:00 sync:C b1:CA eot:A", "reply:00 sync:C b1:CA eot:A", "reply:00 sync:C b1:A eot:A"}},
};

INSTANTIATE_TEST_SUITE_P(Sim, AimedFaults, ::testing::ValuesIn(kAimCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SimReaders, SigtermEndsEveryIdleReader) {
    SimProcess sim({"--tcp", "0", "--readers", "64", "--sessions", "0"});
    const std::vector<int> ports = WaitReaders(sim, 64);
    ASSERT_EQ(ports.size(), 64u);
    // With --sessions 0 no reader stops after a session. Reader 64 (index 63) is served once to
    // show that the readers answer before SIGTERM stops all 64.
    EXPECT_EQ(RunTranscript(ports[63], ImageOfReader(64), 1024), "reply:00 sync:C b1:A eot:A");
    EXPECT_EQ(ReadSummaries(sim, 1).count(64), 1u);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(5000), 0);
}

TEST(SimReaders, FlagsTakeTheirValueAfterAnEqualsSign) {
    // Each value follows the first equals sign, so refuse=0x42@2 stays whole as the fault value;
    // reader 2 is refused, hence exit status 1.
    SimProcess sim({"--tcp=0", "--readers=2", "--fault=refuse=0x42@2", "--sessions=1"});
    const std::vector<int> ports = WaitReaders(sim, 2);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(RunTranscript(ports[0], ImageOfReader(1), 1024), "reply:00 sync:C b1:A eot:A");
    EXPECT_EQ(RunTranscript(ports[1], ImageOfReader(2), 1024), "reply:42");
    EXPECT_EQ(ReadSummaries(sim, 2).size(), 2u);
    EXPECT_EQ(sim.Wait(10000), 1);
}

}  // namespace
}  // namespace simtest
