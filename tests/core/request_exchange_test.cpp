// The request exchange machine alone on simulated time: the pause, the frame, the reply under
// each transport's read rule, and the stops.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "machine_sim.h"
#include "memory_fixtures.h"
#include "upgrade/request_exchange.h"

namespace quill::test {
namespace {

// Simulated milliseconds since the line's epoch as a TimePoint; duration_cast truncates any
// fraction below the clock's tick.
TimePoint At(double ms) {
    return MemoryLine::Epoch() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(ms));
}

// One delivery from the reader: all of its bytes arrive at `ms`.
struct Arrival {
    double ms;
    Bytes bytes;
};

// Five-byte replies that the rows expect the exchange to end on as Accepted and as Refused.
const Bytes kAccept = {0x0A, 0x00, 0x30, 0x00, 0xC6};
const Bytes kRefuse = {0x0A, 0x00, 0x30, 0x01, 0xC5};

// One table row: the reader's deliveries and the control events, then what the outcome, the clock
// and the sim's write and read records must show.
struct RequestCase {
    std::string name;
    bool serial;
    std::vector<Arrival> reader;  // what the reader sends, and when
    UpgradeStep end;
    int replyCount;
    LinkError replyError = LinkError::None;  // how the reply read ended
    // Padded with zeros to five bytes where the read got fewer, as the short rows show.
    Bytes reply;           // the reply's bytes as the outcome holds them
    double endMs;          // when the exchange ended
    bool frameSent;        // the frame went out, at 200 ms
    std::size_t left = 0;  // bytes the exchange left unread for the transfer
    // A negative time leaves that event unscheduled; the test schedules only times at zero or
    // above.
    double stopMs = -1;
    double lostMs = -1;
    double closedMs = -1;
    // The default reports the whole frame written; a smaller count makes the write report only
    // part of it.
    int writeLimit = kRequestFrameLength;

    // Chainable setters for the rarer fields, applied after Row(...).
    RequestCase& Stop(double ms) { return stopMs = ms, *this; }
    RequestCase& Lost(double ms) { return lostMs = ms, *this; }
    RequestCase& Closed(double ms) { return closedMs = ms, *this; }
    RequestCase& WritesAtMost(int count) { return writeLimit = count, *this; }
    RequestCase& ReadEnded(LinkError error) { return replyError = error, *this; }
};

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Positional builder for the common fields; most rows expect the frame sent and nothing left
// unread.
RequestCase Row(std::string name, bool serial, std::vector<Arrival> reader, UpgradeStep end,
                int count, Bytes reply, double endMs, bool frameSent = true, std::size_t left = 0) {
    RequestCase c;
    c.name = std::move(name);
    c.serial = serial;
    c.reader = std::move(reader);
    c.end = end;
    c.replyCount = count;
    c.reply = std::move(reply);
    c.endMs = endMs;
    c.frameSent = frameSent;
    c.left = left;
    return c;
}

std::vector<RequestCase> Cases() {
    // Pieces of kAccept for split and short replies: the first two bytes, then the last three,
    // then the first four.
    const Bytes head(kAccept.begin(), kAccept.begin() + 2);
    const Bytes rest(kAccept.begin() + 2, kAccept.end());
    const Bytes four(kAccept.begin(), kAccept.begin() + 4);
    // What the outcome holds when no reply byte was taken.
    const Bytes none(5, 0);
    // An accept followed at once by the transfer's ask byte, so exactly one byte should stay
    // unread.
    const Bytes ask = Cat(kAccept, {kAskCrc});
    using E = UpgradeStep;
    // Times follow the rows: the frame goes out at 200 ms, a serial read ends at 1200 ms so bytes
    // at 1201 are too late, and a silent TCP read times out at 3200 ms; SplitReplyTcp takes the
    // two-byte head at 210 ms and leaves the three later bytes unread.
    return {
        Row("AcceptedSerial", true, {{210, kAccept}}, E::Accepted, 5, kAccept, 210),
        Row("AcceptedTcp", false, {{210, kAccept}}, E::Accepted, 5, kAccept, 210),
        Row("RefusedSerial", true, {{200, kRefuse}}, E::Refused, 5, kRefuse, 200),
        Row("RefusedTcp", false, {{200, kRefuse}}, E::Refused, 5, kRefuse, 200),
        // Serial collects up to 5 bytes within its read; TCP takes the first arrival.
        Row("SplitReplySerial", true, {{210, head}, {900, rest}}, E::Accepted, 5, kAccept, 900),
        Row("SplitReplyTcp", false, {{210, head}, {900, rest}}, E::ReplyShort, 2,
            Cat(head, {0, 0, 0}), 210, true, 3),
        Row("RestTooLateSerial", true, {{210, head}, {1201, rest}}, E::ReplyShort, 2,
            Cat(head, {0, 0, 0}), 1200, true, 3),
        Row("FourBytesSerial", true, {{210, four}}, E::ReplyShort, 4, Cat(four, {0}), 1200),
        Row("FourBytesTcp", false, {{210, four}}, E::ReplyShort, 4, Cat(four, {0}), 210),
        Row("SilentSerial", true, {}, E::ReplyShort, 0, none, 1200),
        Row("SilentTcp", false, {}, E::ReplyShort, 0, none, 3200).ReadEnded(LinkError::TimedOut),
        // A reader that answers and asks for blocks at once: the 'C' is left for the transfer.
        Row("ReplyAndAskSerial", true, {{200, ask}}, E::Accepted, 5, kAccept, 200, true, 1),
        Row("ReplyAndAskTcp", false, {{200, ask}}, E::Accepted, 5, kAccept, 200, true, 1),
        // Bytes before the frame went out are read as the reply (nothing discards them here).
        Row("EarlyReplyTcp", false, {{50, kAccept}}, E::Accepted, 5, kAccept, 200),
        Row("ReaderClosesTcp", false, {}, E::ReplyShort, 0, none, 500)
            .Closed(500)
            .ReadEnded(LinkError::PeerClosed),
        Row("StopDuringThePause", true, {{210, kAccept}}, E::Interrupted, 0, none, 100, false, 5)
            .Stop(100),
        Row("StopWhileWaitingForTheReplyTcp", false, {{900, kAccept}}, E::Interrupted, 0, none, 700,
            true, 5)
            .Stop(700)
            .ReadEnded(LinkError::TimedOut),
        Row("DeviceGoesAwayDuringTheReply", true, {{210, head}}, E::LinkLost, 0, none, 205, true, 2)
            .Lost(205)
            .ReadEnded(LinkError::Failed),
        Row("FrameNotSentWhole", true, {{210, kAccept}}, E::FrameNotSent, 0, none, 200, true, 5)
            .WritesAtMost(10),
    };
}

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestMachine : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestMachine, PausesSendsTheFrameAndReadsTheReplyByTheTransportsRule) {
    const RequestCase& c = GetParam();
    std::array<std::uint8_t, kRequestFrameLength> frame{};
    BuildRequestFrame(frame.data(), AssembleRequestData(UpgradeCredentials(), 1000));
    // The transport only chooses the read limits; the same frame is built for either.
    RequestExchange exchange(frame, RequestLimitsFor(c.serial ? LinkMode::Serial : LinkMode::Tcp));
    // The sim starts at the epoch, so endMs and At(...) are on one scale.
    sim::MachineSim sim(At(0));
    // Every reader byte is queued before the run; Deliver keeps arrival times in order.
    for (const Arrival& a : c.reader) {
        sim.Deliver(a.bytes, At(a.ms));
    }
    if (c.stopMs >= 0) {
        sim.StopAt(At(c.stopMs));
    }
    if (c.lostMs >= 0) {
        sim.LoseAt(At(c.lostMs));
    }
    if (c.closedMs >= 0) {
        sim.CloseAt(At(c.closedMs));
    }
    // Always set, so the frame-length default applies too and reports the whole frame sent.
    sim.LimitWrites(c.writeLimit);
    // Run drives a machine the caller has started, so Start comes first at the sim's time.
    exchange.Start(sim.now());
    // The reader hears the write but answers nothing: every reply was scheduled above.
    sim.Run(exchange, [](sim::MachineSim&, std::span<const std::uint8_t>) {});

    const RequestOutcome& out = exchange.result();
    EXPECT_EQ(out.end, c.end);
    EXPECT_EQ(out.replyCount, c.replyCount);
    EXPECT_EQ(out.replyError, c.replyError);
    EXPECT_EQ(Bytes(out.reply.begin(), out.reply.end()), c.reply);
    // The sim's clock is left where the machine's last step put it, the moment the exchange ended.
    EXPECT_EQ(sim.now(), At(c.endMs));
    // written() keeps every byte of a write whatever the limit reports, so FrameNotSentWhole still
    // shows the full frame at 200 ms.
    if (c.frameSent) {
        ASSERT_EQ(sim.writes().size(), 1u);
        EXPECT_EQ(sim.writes()[0].at, At(200)) << "nothing goes out in the link's first 200 ms";
        EXPECT_EQ(sim.written(), Bytes(frame.begin(), frame.end()));
    } else {
        EXPECT_TRUE(sim.writes().empty());
    }
    // Bytes still queued are those the transfer would read next.
    EXPECT_EQ(sim.unread(), c.left);
}

// Each test is named after its row, so row names must stay letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, RequestMachine, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RequestCase>& p) {
                             return p.param.name;
                         });

}  // namespace
}  // namespace quill::test
