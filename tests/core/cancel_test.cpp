// A stop asked for through FrontEnd::CancelRequested(), in each phase of a run, over loopback TCP
// and a pty pair and on simulated time; and a serial device that goes away mid-run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "fixtures.h"
#include "link/device_link.h"
#include "memory_fixtures.h"
#include "upgrade/upgrade_run.h"

namespace quill::test {
namespace {

const Bytes kAccept = {0x0A, 0x00, 0x30, 0x00, 0xC6};

// Asks to stop once `when` holds; the flag then stays set, as a signal handler's would.
class StoppingFrontEnd : public RecordingFrontEnd {
  public:
    std::function<bool(const StoppingFrontEnd&)> when;
    bool CancelRequested() override {
        if (!stop_ && when && when(*this)) {
            stop_ = true;
        }
        return stop_;
    }

  private:
    std::atomic<bool> stop_{false};
};

bool Saw(const StoppingFrontEnd& f, std::string_view event) {
    return f.Count(event) > 0;
}

struct CancelCase {
    std::string name;
    int length;
    Script script;          // the whole reader: reply to the frame, then the transfer
    std::size_t stopAfter;  // the stop comes once the reader has received this many bytes
    std::string atEvent;    // ... and once the front end has seen this event ("" for none)
    Bytes tail;             // what the tool sends after the bytes of the script
    bool transfer;          // the sender was called
};

std::vector<CancelCase> Cases() {
    const Bytes can3 = {kCan, kCan, kCan};
    return {
        {"DuringThePause", 10, {}, 0, "Lock", {}, false},
        {"WhileWaitingForTheReply", 10, {Silent(27)}, 27, "", {}, false},
        {"DuringSynchronisation", 10, {Answer(27, kAccept)}, 27, "ProgressBegin:10", can3, true},
        {"WhileWaitingForABlockAnswer",
         10,
         {Answer(27, kAccept), Ask(kAskCrc), Silent(1029)},
         27 + 1029,
         "",
         can3,
         true},
        // The last block is acknowledged, the end of transmission not yet sent: still a stop
        // that helps. Once it went out a stop changes nothing (StopAfterTheEnd below).
        {"JustBeforeTheEnd",
         10,
         {Answer(27, kAccept), Ask(kAskCrc), Answer(1029, kAck), Silent(1)},
         27 + 1029,
         "ProgressSet:1024",
         can3,
         true},
    };
}

struct CancelParam {
    CancelCase c;
    Transport transport;
};

void PrintTo(const CancelParam& p, std::ostream* os) {
    *os << p.c.name << " over " << Name(p.transport);
}

std::vector<CancelParam> Params() {
    std::vector<CancelParam> params;
    for (const auto& c : Cases()) {
        params.push_back({c, Transport::Tcp});
        params.push_back({c, Transport::Pty});
    }
    return params;
}

class CancelledRun : public ::testing::TestWithParam<CancelParam> {};

TEST_P(CancelledRun, StopsFailsClosesAndUnlocks) {
    const CancelCase& c = GetParam().c;
    TempDir dir;
    StoppingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ScriptedReader reader(GetParam().transport);
    const Bytes image = MakeImage(static_cast<std::size_t>(c.length));
    frontEnd.firmwarePath = dir.Write("image.bin", image);
    frontEnd.settings = reader.Settings();
    frontEnd.when = [&reader, &c](const StoppingFrontEnd& f) {
        return (c.atEvent.empty() || Saw(f, c.atEvent)) &&
               reader.WaitForBytes(c.stopAfter, std::chrono::milliseconds(0));
    };
    reader.Start(c.script);
    const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials()).report;
    EXPECT_TRUE(reader.WaitForBytes(c.stopAfter + c.tail.size(), std::chrono::seconds(2)));
    const Bytes sent = reader.Finish();

    EXPECT_EQ(report.step, UpgradeStep::Interrupted);
    EXPECT_EQ(DescribeFailure(report), "interrupted");
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.HasSocket());
    EXPECT_FALSE(link.HoldsSerialPort());
    ASSERT_GE(sent.size(), c.stopAfter);
    EXPECT_EQ(Bytes(sent.begin() + static_cast<std::ptrdiff_t>(c.stopAfter), sent.end()), c.tail)
        << "what the tool sent after the stop";
    std::vector<std::string> tailEvents;
    if (c.transfer) {
        tailEvents.push_back("ProgressEnd");
    }
    tailEvents.push_back("SetStatusText:Upgrade Fail");
    tailEvents.push_back("Unlock");
    const auto& events = frontEnd.events();
    ASSERT_GE(events.size(), tailEvents.size());
    EXPECT_EQ(std::vector<std::string>(
                  events.end() - static_cast<std::ptrdiff_t>(tailEvents.size()), events.end()),
              tailEvents);
    EXPECT_EQ(frontEnd.EventsStartingWith("ShowMessage").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CancelledRun, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<CancelParam>& param) {
                             return param.param.c.name + Name(param.param.transport);
                         });

}  // namespace
}  // namespace quill::test

namespace quill::test {
namespace {

using namespace std::chrono_literals;

TimePoint SimAt(double ms) {
    return MemoryLine::Epoch() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(ms));
}

struct SimCancelCase {
    std::string name;
    Script script;
    std::int32_t baudIndex;  // serial rules: 0 is 9600 (a 27-byte frame takes 28.125 ms)
    int pacedBps;            // the reader gets bytes at this rate (0: at once)
    double stopMs;           // simulated time of the stop request
    std::size_t sentBefore;  // bytes the tool sent before it
    Bytes tail;              // what it sends after
    bool transfer;
};

std::vector<SimCancelCase> SimCases() {
    const Bytes can3 = {kCan, kCan, kCan};
    return {
        {"DuringThePause", {}, 4, 0, 100, 0, {}, false},
        {"WhileTheFrameGoesOut", {Silent(27)}, 0, 9600, 210, 27, {}, false},
        {"WhileWaitingForTheReply", {Silent(27)}, 4, 0, 700, 27, {}, false},
        {"DuringSynchronisation", {Answer(27, kAccept)}, 4, 0, 1500, 27, can3, true},
        {"WhileWaitingForABlockAnswer",
         {Answer(27, kAccept), Ask(kAskCrc), Silent(1029)},
         4,
         0,
         800,
         27 + 1029,
         can3,
         true},
    };
}

struct SimCancelParam {
    SimCancelCase c;
    Transport transport;
};

void PrintTo(const SimCancelParam& p, std::ostream* os) {
    *os << p.c.name << " over " << Name(p.transport);
}

std::vector<SimCancelParam> SimParams() {
    std::vector<SimCancelParam> params;
    for (const auto& c : SimCases()) {
        params.push_back({c, Transport::Pty});
        if (c.pacedBps == 0) {
            params.push_back({c, Transport::Tcp});
        }
    }
    return params;
}

class CancelledRunSim : public ::testing::TestWithParam<SimCancelParam> {};

// On simulated time: the stop request in each phase ends the run within one wait-hook slice.
TEST_P(CancelledRunSim, EndsWithinOneHookSlice) {
    const SimCancelCase& c = GetParam().c;
    TempDir dir;
    MemoryLine line;
    MemoryReader reader(c.script, {}, c.pacedBps);
    line.SetPeer(&reader);
    MemoryFrontEnd frontEnd(line);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    frontEnd.firmwarePath = dir.Write("image.bin", MakeImage(10));
    frontEnd.settings = MemorySettings(GetParam().transport, c.baudIndex);
    frontEnd.StopAt(SimAt(c.stopMs));
    const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials()).report;

    EXPECT_EQ(report.step, UpgradeStep::Interrupted);
    EXPECT_EQ(DescribeFailure(report), "interrupted");
    EXPECT_GE(SimMs(line), c.stopMs);
    EXPECT_LE(SimMs(line), c.stopMs + 20.0);
    EXPECT_FALSE(link.connected());
    const Bytes& sent = line.toolBytes();
    ASSERT_GE(sent.size(), c.sentBefore);
    EXPECT_EQ(Bytes(sent.begin() + static_cast<std::ptrdiff_t>(c.sentBefore), sent.end()), c.tail);
    std::vector<std::string> tailEvents;
    if (c.transfer) {
        tailEvents.push_back("ProgressEnd");
    }
    tailEvents.push_back("SetStatusText:Upgrade Fail");
    tailEvents.push_back("Unlock");
    const auto& events = frontEnd.events();
    ASSERT_GE(events.size(), tailEvents.size());
    EXPECT_EQ(std::vector<std::string>(
                  events.end() - static_cast<std::ptrdiff_t>(tailEvents.size()), events.end()),
              tailEvents);
}

INSTANTIATE_TEST_SUITE_P(Table, CancelledRunSim, ::testing::ValuesIn(SimParams()),
                         [](const ::testing::TestParamInfo<SimCancelParam>& param) {
                             return param.param.c.name + Name(param.param.transport);
                         });

// A UART at 115200 baud: the tool's bytes leave one every 86.8 us after the write queued them.
// The stop is asked for once the reader has heard `stopAfterHeard` bytes, `stopDelayMs` later.
struct UartCancelCase {
    std::string name;
    Script script;
    std::size_t stopAfterHeard;
    double stopDelayMs;
};

// Forwards to the scripted reader and asks the front end to stop when the time has come.
class StopWhenHeard final : public MemoryPeer {
  public:
    StopWhenHeard(Script script, std::size_t after, double delayMs, MemoryFrontEnd& frontEnd)
        : reader_(std::move(script)), after_(after), delayMs_(delayMs), frontEnd_(frontEnd) {}
    void OnToolBytes(MemoryLine& line, const std::uint8_t* bytes, int count) override {
        reader_.OnToolBytes(line, bytes, count);
        heard_ += static_cast<std::size_t>(count);
        if (heard_ == after_) {
            frontEnd_.StopAt(line.Now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double, std::milli>(delayMs_)));
        }
    }

  private:
    MemoryReader reader_;
    std::size_t after_;
    double delayMs_;
    MemoryFrontEnd& frontEnd_;
    std::size_t heard_ = 0;
};

void PrintTo(const UartCancelCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelOnAUart : public ::testing::TestWithParam<UartCancelCase> {};

// The give-up's three CAN are still queued in the UART when the run closes the port: the close
// lets them leave before it discards the output, so the reader hears every byte the tool wrote,
// the three CAN last.
TEST_P(CancelOnAUart, TheReaderHearsTheThreeCan) {
    const UartCancelCase& c = GetParam();
    TempDir dir;
    MemoryLine line;
    line.PaceOutput(MemoryLine::ByteTime(115200));
    MemoryFrontEnd frontEnd(line);
    StopWhenHeard reader(c.script, c.stopAfterHeard, c.stopDelayMs, frontEnd);
    line.SetPeer(&reader);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    frontEnd.firmwarePath = dir.Write("image.bin", MakeImage(3000));
    frontEnd.settings = MemorySettings(Transport::Pty, 4);
    const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials()).report;

    EXPECT_EQ(report.step, UpgradeStep::Interrupted);
    EXPECT_FALSE(link.HoldsSerialPort());
    const Bytes& written = line.toolBytes();
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(Bytes(written.end() - 3, written.end()), (Bytes{kCan, kCan, kCan}));
    EXPECT_EQ(line.sentBytes(), written) << "the close dropped what had not left yet";
    EXPECT_EQ(line.outputDiscarded(), 0u);
    EXPECT_EQ(line.OutputQueued(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CancelOnAUart,
    ::testing::Values(UartCancelCase{"DuringSynchronisation", {Answer(27, kAccept)}, 27, 200},
                      UartCancelCase{"MidBlock",
                                     {Answer(27, kAccept), Ask(kAskCrc), Answer(1029, kAck),
                                      Answer(1029, kAck)},
                                     27 + 1029 + 500,
                                     0},
                      UartCancelCase{"WhileWaitingForTheBlockAnswer",
                                     {Answer(27, kAccept), Ask(kAskCrc), Silent(1029)},
                                     27 + 1029,
                                     300}),
    [](const auto& p) { return p.param.name; });

// A reader that goes away (the serial adapter unplugged) once the tool has sent `after` bytes;
// those last bytes get no answer. `failWrites`: only the writes fail from then on (the reads
// just hear nothing).
class VanishingReader final : public MemoryPeer {
  public:
    VanishingReader(Script script, std::size_t after, bool failWrites)
        : reader_(std::move(script)), after_(after), failWrites_(failWrites) {}
    void OnToolBytes(MemoryLine& line, const std::uint8_t* bytes, int count) override {
        if (gone_) {
            return;
        }
        if (line.toolBytes().size() < after_) {
            reader_.OnToolBytes(line, bytes, count);
            return;
        }
        gone_ = true;
        if (failWrites_) {
            line.FailWrites(line.Now(), EIO);
        } else {
            line.HangUp(line.Now(), EIO);
        }
    }

  private:
    MemoryReader reader_;
    std::size_t after_;
    bool failWrites_;
    bool gone_ = false;
};

// Notes the simulated time of every message.
class TimedMessages : public MemoryFrontEnd {
  public:
    explicit TimedMessages(MemoryLine& line) : MemoryFrontEnd(line), line_(line) {}
    void ShowMessage(std::string_view text) override {
        MemoryFrontEnd::ShowMessage(text);
        shownAt = SimMs(line_);
    }
    double shownAt = -1;

  private:
    MemoryLine& line_;
};

struct LostCase {
    std::string name;
    std::size_t after;
    bool failWrites;
    std::string message;
};

class SerialDeviceGoesAway : public ::testing::TestWithParam<LostCase> {};

// Reported once, then the run ends at once as a failure: no wait after the message.
TEST_P(SerialDeviceGoesAway, ReportedOnceAndTheRunEnds) {
    TempDir dir;
    VanishingReader reader({Answer(27, kAccept), Ask(kAskCrc), Answer(1029, kAck)},
                           GetParam().after, GetParam().failWrites);
    MemoryLine line(&reader);
    TimedMessages frontEnd(line);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    frontEnd.firmwarePath = dir.Write("image.bin", MakeImage(5000));
    frontEnd.settings = MemorySettings(Transport::Pty);
    const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials()).report;

    EXPECT_EQ(report.step, UpgradeStep::LinkLost);
    EXPECT_EQ(DescribeFailure(report), "the serial device went away");
    EXPECT_EQ(frontEnd.EventsStartingWith("ShowMessage:"),
              std::vector<std::string>{"ShowMessage:" + GetParam().message});
    EXPECT_EQ(frontEnd.events().back(), "Unlock");
    EXPECT_EQ(frontEnd.Count("SetStatusText:Upgrade Fail"), 1);
    EXPECT_EQ(SimMs(line), frontEnd.shownAt) << "the run waited on a device that is gone";
    EXPECT_FALSE(link.HoldsSerialPort());
}

// Found by the sender's fuzz target: the device goes away just as the sender gives up. The three
// CAN never reach the reader, and the outcome says why.
TEST(SerialDeviceGoesAwayAtTheGiveUp, IsTheReason) {
    TempDir dir;
    MemoryReader reader({Answer(27, kAccept)});  // then never asks: 16 reads of 1000 ms
    MemoryLine line(&reader);
    MemoryFrontEnd frontEnd(line);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    frontEnd.firmwarePath = dir.Write("image.bin", MakeImage(100));
    frontEnd.settings = MemorySettings(Transport::Pty);
    line.FailWrites(SimAt(1000), EIO);  // after the frame, before the give-up
    const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials()).report;
    EXPECT_EQ(report.step, UpgradeStep::LinkLost);
    EXPECT_EQ(XmodemResultCode(report), -7);
    EXPECT_EQ(DescribeFailure(report), "the serial device went away");
    EXPECT_EQ(frontEnd.Count("ShowMessage:Write COM ERROR"), 1);
    EXPECT_EQ(line.toolBytes().size(), 27u) << "nothing reached the reader after the frame";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialDeviceGoesAway,
    ::testing::Values(LostCase{"WhileWaitingForTheReply", 27, false, "Read COM ERROR"},
                      LostCase{"WhileWaitingForABlockAnswer", 27 + 2 * 1029, false,
                               "Read COM ERROR"},
                      LostCase{"AtTheNextWrite", 27 + 1029, true, "Write COM ERROR"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace quill::test

// The end of transmission and the stop rule, on simulated time: once the first EOT went out the
// image is across, a first stop no longer ends anything and the reader's answer decides; only a
// second stop ends the run then, at once and with nothing more sent.
namespace quill::test {
namespace {

// A reader that writes the image to flash before it answers the end of transmission: the blocks
// by the script, then one ACK `holdMs` after the first EOT (never, when holdMs < 0). EOTs that
// come meanwhile are not answered.
class FlashingReader final : public MemoryPeer {
  public:
    FlashingReader(Script script, std::size_t eotAt, double holdMs)
        : reader_(std::move(script)), eotAt_(eotAt), holdMs_(holdMs) {}
    void OnToolBytes(MemoryLine& line, const std::uint8_t* bytes, int count) override {
        if (line.toolBytes().size() - static_cast<std::size_t>(count) < eotAt_) {
            reader_.OnToolBytes(line, bytes, count);
            return;
        }
        if (!held_ && count == 1 && bytes[0] == kEot && holdMs_ >= 0) {
            held_ = true;
            line.Deliver({kAck},
                         line.Now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double, std::milli>(holdMs_)));
        }
    }

  private:
    MemoryReader reader_;
    std::size_t eotAt_;
    double holdMs_;
    bool held_ = false;
};

// A second stop asked for from simulated time `at` on (the first one by StopAt).
class TwoStopFrontEnd final : public MemoryFrontEnd {
  public:
    explicit TwoStopFrontEnd(MemoryLine& line) : MemoryFrontEnd(line), line_(line) {}
    bool StopNowRequested() override {
        return CancelRequested() && secondAt_ && line_.Now() >= *secondAt_;
    }
    void StopNowAt(TimePoint at) { secondAt_ = at; }

  private:
    MemoryLine& line_;
    std::optional<TimePoint> secondAt_;
};

struct EndStopCase {
    std::string name;
    double holdMs;       // the reader's answer to the first EOT comes this much later (< 0: never)
    double firstMs;      // the first stop (after the EOT went out at 200 ms)
    double secondMs;     // the second stop (< 0: none)
    UpgradeStep step;    // what the run came to
    std::string reason;  // DescribeFailure
    double endMs;        // when the run ended
    int eotsSerial;      // EOTs sent under the serial rules (1000 ms reads) ...
    int eotsTcp;         // ... and the TCP rules (3000 ms reads)
};

std::vector<EndStopCase> EndStopCases() {
    return {
        {"FirstStopWhileTheReaderHoldsItsAnswer", 2500, 300, -1, UpgradeStep::Succeeded, "", 2700,
         3, 1},
        {"FirstStopAndTheEndIsNeverAnswered", -1, 300, -1, UpgradeStep::EotFailed,
         "end of transmission not acknowledged", -1, 10, 10},
        {"SecondStopWhileTheReaderHoldsItsAnswer", 2500, 300, 1500, UpgradeStep::SentUnconfirmed,
         "the image was sent whole; its end was not confirmed", 1500, 2, 1},
        {"BothStopsAtOnce", 2500, 300, 300, UpgradeStep::SentUnconfirmed,
         "the image was sent whole; its end was not confirmed", 300, 1, 1},
    };
}

struct EndStopParam {
    EndStopCase c;
    Transport transport;
};

void PrintTo(const EndStopParam& p, std::ostream* os) {
    *os << p.c.name << " over " << Name(p.transport);
}

class StopAfterTheEnd : public ::testing::TestWithParam<EndStopParam> {};

TEST_P(StopAfterTheEnd, TheReadersAnswerDecidesAndOnlyASecondStopCutsItShort) {
    const EndStopCase& c = GetParam().c;
    const bool serial = GetParam().transport == Transport::Pty;
    const std::size_t eotAt = 27 + 1029;
    TempDir dir;
    FlashingReader reader({Answer(27, kAccept), Ask(kAskCrc), Answer(1029, kAck)}, eotAt, c.holdMs);
    MemoryLine line(&reader);
    TwoStopFrontEnd frontEnd(line);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    frontEnd.firmwarePath = dir.Write("image.bin", MakeImage(10));
    frontEnd.settings = MemorySettings(GetParam().transport);
    frontEnd.StopAt(SimAt(c.firstMs));
    if (c.secondMs >= 0) {
        frontEnd.StopNowAt(SimAt(c.secondMs));
    }
    const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials()).report;

    EXPECT_EQ(report.step, c.step);
    EXPECT_EQ(DescribeFailure(report), c.reason);
    const Bytes& sent = line.toolBytes();
    ASSERT_GE(sent.size(), eotAt);
    const Bytes tail(sent.begin() + static_cast<std::ptrdiff_t>(eotAt), sent.end());
    EXPECT_EQ(tail, Bytes(static_cast<std::size_t>(serial ? c.eotsSerial : c.eotsTcp), kEot))
        << "after the image only EOTs: no CAN once the end of transmission went out";
    if (c.endMs >= 0) {
        EXPECT_GE(SimMs(line), c.endMs);
        EXPECT_LE(SimMs(line), c.endMs + 20.0);
    }
    if (c.secondMs >= 0) {
        for (const MemoryLine::WriteRecord& w : line.writes()) {
            EXPECT_LE(w.at, SimAt(c.secondMs)) << "a write after the second stop";
        }
    }
    EXPECT_EQ(report.acknowledgedBytes, 1024);
    const std::vector<std::string> tailEvents = {"ProgressEnd",
                                                 c.step == UpgradeStep::Succeeded
                                                     ? std::string("SetStatusText:") + kTextSuccess
                                                     : std::string("SetStatusText:") + kTextFail,
                                                 "Unlock"};
    const auto& events = frontEnd.events();
    ASSERT_GE(events.size(), tailEvents.size());
    EXPECT_EQ(std::vector<std::string>(
                  events.end() - static_cast<std::ptrdiff_t>(tailEvents.size()), events.end()),
              tailEvents);
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(link.stopAt(), StopAt::FirstStop) << "the next run starts with the usual rule";
}

std::vector<EndStopParam> EndStopParams() {
    std::vector<EndStopParam> params;
    for (const auto& c : EndStopCases()) {
        params.push_back({c, Transport::Pty});
        params.push_back({c, Transport::Tcp});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Table, StopAfterTheEnd, ::testing::ValuesIn(EndStopParams()),
                         [](const ::testing::TestParamInfo<EndStopParam>& param) {
                             return param.param.c.name + Name(param.param.transport);
                         });

}  // namespace
}  // namespace quill::test
