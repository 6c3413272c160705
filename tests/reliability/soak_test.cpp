// Hundreds of upgrades back to back with one link and one front end, with seeded random faults,
// over TCP (through the spoiling relay) and over a pty line (the simulator's own faults). Every
// outcome must match what its fault implies, and neither descriptors nor memory may grow across
// runs. QUILLMERE_SOAK_RUNS sets the TCP run count (default 120; the pty count is a sixth of it)
// and QUILLMERE_SOAK_SEED the seed, for the long form by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "rel_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_ASAN 1
#endif
#endif

namespace quill::rel {
namespace {

// The operator's texts, written out: the test holds the tool to them, not to its own constants.
constexpr const char* kSuccessText = "Upgrade successful, please wait for Reader restart...";
constexpr const char* kFailText = "Upgrade Fail";

using testing::Pattern;
using testing::Sha256Hex;
using testing::TempDir;

int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

struct Fault {
    const char* name;
    Spoil spoil;
    bool ok;
};

std::vector<Fault> TcpFaults() {
    std::vector<Fault> faults;
    faults.push_back({"none", {}, true});
    Spoil s;
    s.flipByteInBlock = 1;
    faults.push_back({"corrupt", s, true});
    s = {};
    s.addByteInBlock = 1;
    faults.push_back({"added-byte", s, true});
    s = {};
    s.ack = 1;
    s.ackSpoil = Spoil::Ack::GarbageBefore;
    faults.push_back({"garbage-before-ack", s, true});
    s.ackSpoil = Spoil::Ack::Double;
    faults.push_back({"double-ack", s, true});
    s.ackSpoil = Spoil::Ack::CanBefore;
    faults.push_back({"single-can", s, true});
    s.ackSpoil = Spoil::Ack::CanCan;
    faults.push_back({"cancel", s, false});
    s = {};
    s.extraAsks = 2;
    faults.push_back({"stale-asks", s, true});
    s = {};
    s.closeWhen = 2;
    faults.push_back({"close-after-reply", s, false});
    s = {};
    s.closeWhen = 3;
    s.closeBlock = 1;
    faults.push_back({"close-at-block", s, false});
    return faults;
}

// Fields the soak watches for growth.
struct Usage {
    int fds;
    long rssKiB;
};
Usage Now() {
    return {OpenFdCount(), ResidentKiB()};
}

void ExpectNoGrowth(const Usage& before, const Usage& after, int runs) {
    EXPECT_EQ(after.fds, before.fds) << "descriptors leak across " << runs << " runs";
#ifndef QUILL_ASAN
    // The image buffer lives on the stack and nothing is allocated per block; a few hundred KiB
    // of allocator and page-cache noise is all a bounded run may add.
    EXPECT_LT(after.rssKiB - before.rssKiB, 2048) << "memory grows across " << runs << " runs";
#endif
}

TEST(Soak, TcpUpgradesWithRandomFaults) {
    const int runs = EnvInt("QUILLMERE_SOAK_RUNS", 120);
    std::mt19937 random(static_cast<unsigned>(EnvInt("QUILLMERE_SOAK_SEED", 1)));
    const std::vector<Fault> faults = TcpFaults();
    TempDir dir;
    Sim crc({"--sessions", "0", "--save", dir / "crc.bin"});
    Sim sum({"--sessions", "0", "--flavour", "checksum", "--save", dir / "sum.bin"});
    ASSERT_TRUE(crc.ready() && sum.ready());

    EngineFrontEnd frontEnd;
    frontEnd.path = dir / "fw.bin";
    DeviceLink link(frontEnd);
    Usage warm{};
    int mismatches = 0;
    for (int run = 0; run < runs && mismatches < 3; ++run) {
        if (run == 10) {
            warm = Now();
        }
        const Fault& fault = faults[random() % faults.size()];
        const bool checksum = random() % 2 == 1;
        const Bytes image = Pattern(1 + random() % 4000, static_cast<std::uint32_t>(run));
        testing::WriteFile(frontEnd.path, image);
        Sim& sim = checksum ? sum : crc;
        Relay relay(sim.port(), fault.spoil);
        frontEnd.settings = TcpTo(relay.port());
        const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials{}).report;
        relay.Join();
        auto summary = sim.NextSummary();
        SCOPED_TRACE(std::string("run ") + std::to_string(run) + " fault " + fault.name +
                     (checksum ? " checksum" : " crc") + " bytes " + std::to_string(image.size()));
        const bool good = report.ok() == fault.ok &&
                          frontEnd.status == (fault.ok ? kSuccessText : kFailText) &&
                          summary["complete"] == (fault.ok ? "yes" : "no") &&
                          (!fault.ok || summary["sha256"] == Sha256Hex(image)) && !link.HasSocket();
        EXPECT_TRUE(good) << DescribeFailure(report) << " / reader: " << summary["reason"];
        mismatches += good ? 0 : 1;
    }
    ExpectNoGrowth(warm, Now(), runs - 10);
}

TEST(Soak, PtyUpgradesWithRandomFaults) {
    const int runs = std::max(12, EnvInt("QUILLMERE_SOAK_RUNS", 120) / 6);
    std::mt19937 random(static_cast<unsigned>(EnvInt("QUILLMERE_SOAK_SEED", 1)) + 7);
    struct PtyFault {
        std::vector<std::string> args;
        bool ok;
    };
    const std::vector<PtyFault> faults = {
        {{}, true},
        {{"--fault", "nak-block=1:2"}, true},
        {{"--fault", "garbage-ack=1"}, true},
        {{"--fault", "eot-nak=2"}, true},
        {{"--flavour", "checksum", "--fault", "garbage-sync=3"}, true},
        {{"--fault", "cancel-at-block=1"}, false},
        {{"--fault", "refuse=5"}, false},
    };
    TempDir dir;
    EngineFrontEnd frontEnd;
    frontEnd.path = dir / "fw.bin";
    DeviceLink link(frontEnd);
    Usage warm{};
    constexpr int kBatch = 4;  // upgrades per simulator, each simulator with one fault
    for (int run = 0; run < runs; run += kBatch) {
        if (run == kBatch) {
            warm = Now();
        }
        const PtyFault& fault = faults[random() % faults.size()];
        std::vector<std::string> args = {"--pty", dir / "line", "--sessions", "0"};
        args.insert(args.end(), fault.args.begin(), fault.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ready());
        frontEnd.settings = SerialAt(dir / "line");
        for (int i = 0; i < kBatch; ++i) {
            const Bytes image = Pattern(1 + random() % 2500, static_cast<std::uint32_t>(run + i));
            testing::WriteFile(frontEnd.path, image);
            const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials{}).report;
            auto summary = sim.NextSummary();
            SCOPED_TRACE("run " + std::to_string(run + i) + " fault " +
                         (fault.args.empty() ? std::string("none") : fault.args.back()));
            EXPECT_EQ(report.ok(), fault.ok) << DescribeFailure(report);
            EXPECT_EQ(frontEnd.status, fault.ok ? kSuccessText : kFailText);
            EXPECT_EQ(summary["complete"], fault.ok ? "yes" : "no") << summary["reason"];
            if (fault.ok) {
                EXPECT_EQ(summary["sha256"], Sha256Hex(image));
            }
            EXPECT_FALSE(link.HoldsSerialPort());
        }
        sim.Stop();
    }
    ExpectNoGrowth(warm, Now(), runs - kBatch);
}

}  // namespace
}  // namespace quill::rel
