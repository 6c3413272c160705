// The XMODEM sender machine alone on simulated time (no link, no line): the main paths, the
// limits, the stop rule at each point; and, for the same reader, the machine alone and the
// blocking XmodemTransmit over an in-memory line put the same bytes on the wire.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "fixtures.h"
#include "link/device_link.h"
#include "machine_sim.h"
#include "memory_fixtures.h"
#include "upgrade/xmodem_sender.h"

namespace quill::test {
namespace {

constexpr int kCrcWire = 1029;
constexpr int kSumWire = 132;

TimePoint At(double ms) {
    return MemoryLine::Epoch() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(ms));
}

double MsOf(TimePoint t) {
    return std::chrono::duration<double, std::milli>(t - MemoryLine::Epoch()).count();
}

// Plays a Script against a machine alone, as MemoryReader does on a line: each step waits for
// its count of the tool's bytes and answers at once; the last step's answer may be held back.
class SimReader {
  public:
    explicit SimReader(Script script, double holdLastMs = 0)
        : script_(std::move(script)), holdLastMs_(holdLastMs) {}
    void Start(sim::MachineSim& sim) { Play(sim); }
    void operator()(sim::MachineSim& sim, std::span<const std::uint8_t> bytes) {
        heard_ += static_cast<int>(bytes.size());
        Play(sim);
    }
    bool completed() const { return step_ == script_.size(); }

  private:
    void Play(sim::MachineSim& sim) {
        while (step_ < script_.size() && script_[step_].expect <= heard_) {
            heard_ -= script_[step_].expect;
            const double hold = step_ + 1 == script_.size() ? holdLastMs_ : 0;
            sim.Deliver(script_[step_].reply,
                        sim.now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(hold)));
            ++step_;
        }
    }

    Script script_;
    double holdLastMs_;
    std::size_t step_ = 0;
    int heard_ = 0;
};

// Records the operator events; can ask the machine to stop at the last acknowledged block.
class EventLog final : public XmodemObserver {
  public:
    void ProgressBegin(std::int32_t total) override { Add("ProgressBegin:", total); }
    void ProgressSet(std::int32_t acknowledged) override {
        Add("ProgressSet:", acknowledged);
        if (stopAt && acknowledged == stopAtProgress) {
            stopAt->Stop(StopAt::FirstStop);
        }
    }
    void ProgressEnd() override { events.push_back("ProgressEnd"); }
    void BlockTry(std::int32_t block, int send) override {
        ++tries;
        lastTry = std::to_string(block) + "/" + std::to_string(send);
    }
    void FirstEotWritten() override { ++firstEots; }

    std::vector<std::string> events;  // the progress, as the front end shows it
    int tries = 0;
    std::string lastTry;
    int firstEots = 0;
    XmodemSender* stopAt = nullptr;
    std::int32_t stopAtProgress = 0;

  private:
    void Add(const char* what, std::int32_t n) { events.push_back(what + std::to_string(n)); }
};

int Blocks(int length, int size) {
    return (length + size - 1) / size;
}

Script AckAll(std::uint8_t ask, int length) {
    const int size = ask == kAskCrc ? 1024 : 128;
    Script s = {Ask(ask)};
    Append(s, Repeat(Answer(size == 1024 ? kCrcWire : kSumWire, kAck), Blocks(length, size)));
    s.push_back(Answer(1, kAck));
    return s;
}

using WireOf = std::function<Bytes(const Bytes& image)>;

WireOf AllThenEots(int size, int eots = 1) {
    return [=](const Bytes& image) { return Wire().AllBlocks(size, image).Byte(kEot, eots).bytes; };
}
WireOf FirstBlock(int size, int sends, std::uint8_t tail, int tailCount) {
    return [=](const Bytes& image) {
        return Wire().Add(ReferenceBlock(size, 1, image, 0), sends).Byte(tail, tailCount).bytes;
    };
}
WireOf Only(Bytes bytes) {
    return [bytes](const Bytes&) { return bytes; };
}

struct MachineCase {
    std::string name;
    int length = 0;
    Script script;
    WireOf wire;  // every byte the machine writes, under both read limits unless `tcpWire`
    UpgradeStep end;
    int blockSize;
    int acked;
    double endSerialMs;        // when it ends under the serial read limit (1000 ms) ...
    double endTcpMs;           // ... and the TCP one (3000 ms)
    bool differential = true;  // also run through XmodemTransmit on an in-memory line
    double firstStopMs = -1;
    double secondStopMs = -1;
    double lostMs = -1;
    double closedMs = -1;
    double holdLastMs = 0;
    bool stopAtLastProgress = false;
    WireOf tcpWire = nullptr;

    // Only the machine alone: the blocking driver has no stand-in for these readers and stops.
    MachineCase& Alone() { return differential = false, *this; }
    MachineCase& Stop(double ms) { return firstStopMs = ms, *this; }
    MachineCase& Hold(double ms) { return holdLastMs = ms, *this; }
    MachineCase& StopAtLastProgress() { return stopAtLastProgress = true, Alone(); }
    MachineCase& Lost(double ms) { return lostMs = ms, Alone(); }      // serial only
    MachineCase& Closed(double ms) { return closedMs = ms, Alone(); }  // TCP only
};

std::vector<MachineCase> Cases() {
    std::vector<MachineCase> c;
    const Bytes can3 = {kCan, kCan, kCan};
    c.push_back({"Crc1025", 1025, AckAll(kAskCrc, 1025), AllThenEots(1024), UpgradeStep::Succeeded,
                 1024, 2, 0, 0});
    c.push_back({"Checksum130", 130, AckAll(kNak, 130), AllThenEots(128), UpgradeStep::Succeeded,
                 128, 2, 0, 0});
    c.push_back(
        {"EmptyImage", 0, AckAll(kAskCrc, 0), Only({kEot}), UpgradeStep::Succeeded, 1024, 0, 0, 0});
    // 592 blocks of 128: block 256 is numbered 0, and 75776 ends on a block boundary.
    c.push_back({"BlockNumbersWrap", 75776, AckAll(kNak, 75776), AllThenEots(128),
                 UpgradeStep::Succeeded, 128, 592, 0, 0});
    c.push_back({"CancelAtSync",
                 10,
                 {Ask(kCan), Ask(kCan)},
                 Only({kAck}),
                 UpgradeStep::Cancelled,
                 0,
                 0,
                 0,
                 0});
    c.push_back({"CancelAfterABlock",
                 200,
                 {Ask(kNak), Answer(kSumWire, kAck), Answer(kSumWire, kCan), Ask(kCan)},
                 [](const Bytes& image) {
                     return Wire()
                         .Add(ReferenceBlock(128, 1, image, 0))
                         .Add(ReferenceBlock(128, 2, image, 128))
                         .Byte(kAck)
                         .bytes;
                 },
                 UpgradeStep::Cancelled,
                 128,
                 1,
                 0,
                 0});
    {
        Script s = Repeat(Ask(kJunk), 15);
        Append(s, {Ask(kAskCrc), Answer(kCrcWire, kAck), Answer(1, kAck)});
        c.push_back({"AskOnTheSixteenthTry", 1, s, AllThenEots(1024), UpgradeStep::Succeeded, 1024,
                     1, 0, 0});
        Script late = Repeat(Ask(kJunk), 16);
        late.push_back(Ask(kAskCrc));
        c.push_back(
            {"AskOnTheSeventeenthTry", 1, late, Only(can3), UpgradeStep::NoSync, 0, 0, 0, 0});
    }
    // Each sync try waits out one read limit.
    c.push_back({"SilentReader", 1, {}, Only(can3), UpgradeStep::NoSync, 0, 0, 16000, 48000});
    {
        Script s = {Ask(kNak)};
        Append(s, Repeat(Answer(kSumWire, kNak), 24));
        Append(s, {Answer(kSumWire, kAck), Answer(1, kAck)});
        // A NAK answering the first copy of block 1 may be the ask crossing it: the reader gets
        // one read limit to answer the copy it may hold. That copy may yet earn an ACK, so the
        // ACK is followed by the late wait (4 s serial, 6 s TCP) for another, and the end is
        // confirmed by one more.
        c.push_back({"AckOnTheTwentyFifthSend", 1, s, FirstBlock(128, 25, kEot, 1),
                     UpgradeStep::Succeeded, 128, 1, 9000, 15000});
        Script never = {Ask(kNak)};
        Append(never, Repeat(Answer(kSumWire, kNak), 25));
        c.push_back({"TwentyFiveFailedSends", 1, never, FirstBlock(128, 25, kCan, 3),
                     UpgradeStep::BlockFailed, 128, 0, 1000, 3000});
    }
    {
        Script s = {Ask(kNak), Answer(kSumWire, kAck)};
        Append(s, Repeat(Answer(1, kNak), 9));
        s.push_back(Answer(1, kAck));
        c.push_back({"AckOnTheTenthEot", 1, s, FirstBlock(128, 1, kEot, 10), UpgradeStep::Succeeded,
                     128, 1, 0, 0});
        c.push_back({"TenSilentEots",
                     1,
                     {Ask(kNak), Answer(kSumWire, kAck)},
                     FirstBlock(128, 1, kEot, 10),
                     UpgradeStep::EotFailed,
                     128,
                     1,
                     10000,
                     30000});
    }

    // The stop rule, before the first EOT: three CAN, at once.
    const Script silentBlock = {Ask(kAskCrc), Silent(kCrcWire)};
    const WireOf blockThenCan = FirstBlock(1024, 1, kCan, 3);
    using E = UpgradeStep;
    c.push_back(
        MachineCase{"StopDuringSync", 10, {}, Only(can3), E::Interrupted, 0, 0, 500, 500}.Stop(
            500));
    c.push_back(MachineCase{"StopWhileABlockIsAnswered", 10, silentBlock, blockThenCan,
                            E::Interrupted, 1024, 0, 800, 800}
                    .Stop(800));
    // The last block acknowledged, the EOT not yet written: the last point where a stop helps.
    c.push_back(MachineCase{"StopJustBeforeTheEnd", 10, AckAll(kAskCrc, 10), blockThenCan,
                            E::Interrupted, 1024, 1, 0, 0}
                    .StopAtLastProgress());
    c.push_back(MachineCase{"StopAsTheDeviceGoesAway", 10, silentBlock,
                            FirstBlock(1024, 1, kCan, 0), E::LinkLost, 1024, 0, 500, -1}
                    .Stop(500)
                    .Lost(500));

    // After the first EOT: a first stop changes nothing, the reader's answer decides; a second
    // one ends it at once. The reader holds its answer for 2500 ms.
    struct Held {
        const char* name;
        double secondStopMs;
        UpgradeStep end;
        int eotsSerial, eotsTcp;
        double endMs;
    };
    for (const Held& h :
         {Held{"FirstStopWhileTheReaderHoldsItsAnswer", -1, E::Succeeded, 3, 1, 2500},
          Held{"SecondStopWhileTheReaderHoldsItsAnswer", 1500, E::SentUnconfirmed, 2, 1, 1500},
          Held{"BothStopsAtOnce", 300, E::SentUnconfirmed, 1, 1, 300}}) {
        MachineCase m{h.name,
                      10,
                      AckAll(kAskCrc, 10),
                      FirstBlock(1024, 1, kEot, h.eotsSerial),
                      h.end,
                      1024,
                      1,
                      h.endMs,
                      h.endMs};
        m.Stop(300).Hold(2500).Alone().tcpWire = FirstBlock(1024, 1, kEot, h.eotsTcp);
        m.secondStopMs = h.secondStopMs;
        c.push_back(m);
    }

    // The link gone: nothing more goes out.
    c.push_back(MachineCase{"DeviceGoesAwayDuringABlockAnswer", 10, silentBlock,
                            FirstBlock(1024, 1, kCan, 0), E::LinkLost, 1024, 0, 400, -1}
                    .Lost(400));
    c.push_back(
        MachineCase{"ReaderClosesDuringSync", 10, {}, Only(can3), E::NoSync, 0, 0, -1, 100}.Closed(
            100));
    return c;
}

struct Param {
    MachineCase c;
    bool serial;
};

void PrintTo(const Param& p, std::ostream* os) {
    *os << p.c.name << (p.serial ? " serial" : " tcp");
}

std::vector<Param> Params() {
    std::vector<Param> params;
    for (const MachineCase& c : Cases()) {
        if (c.closedMs < 0) {
            params.push_back({c, true});
        }
        if (c.lostMs < 0) {
            params.push_back({c, false});
        }
    }
    return params;
}

struct AloneRun {
    XmodemOutcome outcome;
    Bytes wire;
    EventLog log;
    double endMs = 0;
    bool scriptCompleted = false;
    std::vector<sim::MachineSim::Write> writes;
};

void RunAlone(const MachineCase& c, bool serial, const Bytes& image, AloneRun& run);

// The case's image and its run on the machine alone.
struct Alone {
    explicit Alone(const Param& p) : image(MakeImage(static_cast<std::size_t>(p.c.length))) {
        RunAlone(p.c, p.serial, image, run);
    }
    Bytes image;
    AloneRun run;
};

void RunAlone(const MachineCase& c, bool serial, const Bytes& image, AloneRun& run) {
    XmodemSender sender(image, XmodemLimitsFor(serial ? LinkMode::Serial : LinkMode::Tcp),
                        &run.log);
    if (c.stopAtLastProgress) {
        run.log.stopAt = &sender;
        run.log.stopAtProgress = Blocks(c.length, 1024) * 1024;
    }
    sim::MachineSim sim(At(0));
    SimReader reader(c.script, c.holdLastMs);
    if (c.firstStopMs >= 0) {
        sim.StopAt(At(c.firstStopMs));
    }
    if (c.secondStopMs >= 0) {
        sim.StopNowAt(At(c.secondStopMs));
    }
    if (c.lostMs >= 0) {
        sim.LoseAt(At(c.lostMs));
    }
    if (c.closedMs >= 0) {
        sim.CloseAt(At(c.closedMs));
    }
    reader.Start(sim);
    sender.Start(sim.now());
    sim.Run(sender, reader);
    run.outcome = sender.result();
    run.wire = sim.written();
    run.endMs = MsOf(sim.now());
    run.scriptCompleted = reader.completed();
    run.writes = sim.writes();
}

class SenderMachine : public ::testing::TestWithParam<Param> {};

TEST_P(SenderMachine, WritesTheExactBytesAndEndsWithinItsLimits) {
    const MachineCase& c = GetParam().c;
    const bool serial = GetParam().serial;
    const Alone alone(GetParam());
    const Bytes& image = alone.image;
    const AloneRun& run = alone.run;

    EXPECT_EQ(run.outcome.end, c.end);
    const WireOf& wire = !serial && c.tcpWire ? c.tcpWire : c.wire;
    EXPECT_EQ(FirstDifference(run.wire, wire(image)), "equal");
    EXPECT_EQ(run.outcome.detail.blockSize, c.blockSize);
    EXPECT_EQ(run.outcome.detail.blocksAcknowledged, c.acked);
    EXPECT_EQ(run.outcome.acknowledgedBytes, c.acked * c.blockSize);
    EXPECT_EQ(run.outcome.detail.failedBlock, c.end == UpgradeStep::BlockFailed ? 1 : 0);
    EXPECT_EQ(run.outcome.eotAcknowledged, c.end == UpgradeStep::Succeeded);
    const double endMs = serial ? c.endSerialMs : c.endTcpMs;
    EXPECT_DOUBLE_EQ(run.endMs, endMs);

    std::vector<std::string> progress = {"ProgressBegin:" + std::to_string(c.length)};
    for (int i = 1; i <= c.acked; ++i) {
        progress.push_back("ProgressSet:" + std::to_string(i * c.blockSize));
    }
    progress.push_back("ProgressEnd");
    EXPECT_EQ(run.log.events, progress);
    // One try event for every block written; the first EOT's event once it went out.
    int blockWrites = 0;
    bool eotWritten = false;
    std::size_t offset = 0;
    for (const auto& w : run.writes) {
        blockWrites += w.size > 1 ? 1 : 0;
        eotWritten = eotWritten || (w.size == 1 && run.wire[offset] == kEot);
        offset += w.size;
    }
    EXPECT_EQ(run.log.tries, blockWrites);
    EXPECT_EQ(run.log.firstEots, eotWritten ? 1 : 0);
    if (c.secondStopMs >= 0) {
        for (const auto& w : run.writes) {
            EXPECT_LE(MsOf(w.at), c.secondStopMs) << "a write after the second stop";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SenderMachine, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return p.param.c.name + (p.param.serial ? "Serial" : "Tcp");
                         });

// The block that failed is counted from 1, after the ones acknowledged; the try events say which
// block and which send.
TEST(SenderMachineDetail, TheFailedBlockIsTheOneAfterTheAcknowledged) {
    Script s = {Ask(kNak), Answer(kSumWire, kAck), Answer(kSumWire, kAck)};
    Append(s, Repeat(Answer(kSumWire, kNak), 25));
    const Bytes image = MakeImage(300);
    MachineCase c{"", 300, s, nullptr, UpgradeStep::BlockFailed, 128, 2, 0, 0};
    AloneRun run;
    RunAlone(c, true, image, run);
    EXPECT_EQ(run.outcome.end, UpgradeStep::BlockFailed);
    EXPECT_EQ(run.outcome.detail.failedBlock, 3);
    EXPECT_EQ(run.log.lastTry, "3/25");
    EXPECT_EQ(XmodemResultCode(run.outcome), kXmodemBlockFailed);
}

// A second stop asked for by an event-driven front end; the front end's first stop is timed by
// MemoryFrontEnd.
class TimedStops final : public MemoryFrontEnd {
  public:
    explicit TimedStops(MemoryLine& line) : MemoryFrontEnd(line), line_(line) {}
    bool StopNowRequested() override {
        return CancelRequested() && secondAt && line_.Now() >= *secondAt;
    }
    std::optional<TimePoint> secondAt;

  private:
    MemoryLine& line_;
};

// The machine alone and the blocking driver over an in-memory line, for the same reader: the same
// bytes, the same result, the same progress.
class SenderDifferential : public ::testing::TestWithParam<Param> {};

TEST_P(SenderDifferential, MachineAloneAndBlockingDriverAgree) {
    const MachineCase& c = GetParam().c;
    const bool serial = GetParam().serial;
    const Alone machine(GetParam());
    const Bytes& image = machine.image;
    const AloneRun& alone = machine.run;

    MemoryLine line;
    MemoryReader reader(c.script);
    line.SetPeer(&reader);
    TimedStops frontEnd(line);
    if (c.firstStopMs >= 0) {
        frontEnd.StopAt(line.Now() + (At(c.firstStopMs) - At(0)));
    }
    if (c.secondStopMs >= 0) {
        frontEnd.secondAt = line.Now() + (At(c.secondStopMs) - At(0));
    }
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    const LinkSettings settings = MemorySettings(serial ? Transport::Pty : Transport::Tcp);
    ASSERT_TRUE(link.OpenLink(settings).ok());
    reader.Start(line);
    XmodemDetail detail;
    const std::int32_t result =
        XmodemTransmit(link, frontEnd, settings.mode, image.data(),
                       static_cast<std::int32_t>(image.size()), &detail, &frontEnd);
    link.CloseLink();

    EXPECT_EQ(FirstDifference(line.toolBytes(), alone.wire), "equal");
    EXPECT_EQ(result, XmodemResultCode(alone.outcome));
    EXPECT_EQ(detail.blockSize, alone.outcome.detail.blockSize);
    EXPECT_EQ(detail.blocksAcknowledged, alone.outcome.detail.blocksAcknowledged);
    EXPECT_EQ(detail.failedBlock, alone.outcome.detail.failedBlock);
    EXPECT_EQ(frontEnd.EventsStartingWith("Progress"), alone.log.events);
    EXPECT_EQ(reader.scriptCompleted(), alone.scriptCompleted);
}

std::vector<Param> DifferentialParams() {
    std::vector<Param> params;
    for (const Param& p : Params()) {
        if (p.c.differential) {
            params.push_back(p);
        }
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Table, SenderDifferential, ::testing::ValuesIn(DifferentialParams()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return p.param.c.name + (p.param.serial ? "Serial" : "Tcp");
                         });

}  // namespace
}  // namespace quill::test
