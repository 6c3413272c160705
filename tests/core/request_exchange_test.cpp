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

TimePoint At(double ms) {
    return MemoryLine::Epoch() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(ms));
}

struct Arrival {
    double ms;
    Bytes bytes;
};

const Bytes kAccept = {0x0A, 0x00, 0x30, 0x00, 0xC6};
const Bytes kRefuse = {0x0A, 0x00, 0x30, 0x01, 0xC5};

struct RequestCase {
    std::string name;
    bool serial;
    std::vector<Arrival> reader;  // what the reader sends, and when
    RequestEnd end;
    int replyCount;
    Bytes reply;           // the reply's bytes as the outcome holds them
    double endMs;          // when the exchange ended
    bool frameSent;        // the frame went out, at 200 ms
    std::size_t left = 0;  // bytes the exchange left unread for the transfer
    double stopMs = -1;
    double lostMs = -1;
    double closedMs = -1;
    int writeLimit = kRequestFrameLength;
};

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

std::vector<RequestCase> Cases() {
    const Bytes head(kAccept.begin(), kAccept.begin() + 2);
    const Bytes rest(kAccept.begin() + 2, kAccept.end());
    const Bytes four(kAccept.begin(), kAccept.begin() + 4);
    std::vector<RequestCase> c = {
        {"AcceptedSerial", true, {{210, kAccept}}, RequestEnd::Accepted, 5, kAccept, 210, true},
        {"AcceptedTcp", false, {{210, kAccept}}, RequestEnd::Accepted, 5, kAccept, 210, true},
        {"RefusedSerial", true, {{200, kRefuse}}, RequestEnd::Refused, 5, kRefuse, 200, true},
        {"RefusedTcp", false, {{200, kRefuse}}, RequestEnd::Refused, 5, kRefuse, 200, true},
        // Serial collects up to 5 bytes within its read; TCP takes the first arrival.
        {"SplitReplySerial",
         true,
         {{210, head}, {900, rest}},
         RequestEnd::Accepted,
         5,
         kAccept,
         900,
         true},
        {"SplitReplyTcp",
         false,
         {{210, head}, {900, rest}},
         RequestEnd::ReplyShort,
         2,
         Cat(head, {0, 0, 0}),
         210,
         true,
         3},
        {"RestTooLateSerial",
         true,
         {{210, head}, {1201, rest}},
         RequestEnd::ReplyShort,
         2,
         Cat(head, {0, 0, 0}),
         1200,
         true,
         3},
        {"FourBytesSerial",
         true,
         {{210, four}},
         RequestEnd::ReplyShort,
         4,
         Cat(four, {0}),
         1200,
         true},
        {"FourBytesTcp",
         false,
         {{210, four}},
         RequestEnd::ReplyShort,
         4,
         Cat(four, {0}),
         210,
         true},
        {"SilentSerial", true, {}, RequestEnd::ReplyShort, 0, Bytes(5, 0), 1200, true},
        {"SilentTcp", false, {}, RequestEnd::ReplyShort, -1, Bytes(5, 0), 3200, true},
        // A reader that answers and asks for blocks at once: the 'C' is left for the transfer.
        {"ReplyAndAskSerial",
         true,
         {{200, Cat(kAccept, {kAskCrc})}},
         RequestEnd::Accepted,
         5,
         kAccept,
         200,
         true,
         1},
        {"ReplyAndAskTcp",
         false,
         {{200, Cat(kAccept, {kAskCrc})}},
         RequestEnd::Accepted,
         5,
         kAccept,
         200,
         true,
         1},
        // Bytes before the frame went out are read as the reply (nothing discards them here).
        {"EarlyReplyTcp", false, {{50, kAccept}}, RequestEnd::Accepted, 5, kAccept, 200, true},
    };
    RequestCase closed{"ReaderClosesTcp", false, {},  RequestEnd::ReplyShort, 0,
                       Bytes(5, 0),       500,   true};
    closed.closedMs = 500;
    c.push_back(closed);
    RequestCase pause{"StopDuringThePause",
                      true,
                      {{210, kAccept}},
                      RequestEnd::Interrupted,
                      0,
                      Bytes(5, 0),
                      100,
                      false,
                      5};
    pause.stopMs = 100;
    c.push_back(pause);
    RequestCase reply{"StopWhileWaitingForTheReplyTcp",
                      false,
                      {{900, kAccept}},
                      RequestEnd::Interrupted,
                      -1,
                      Bytes(5, 0),
                      700,
                      true,
                      5};
    reply.stopMs = 700;
    c.push_back(reply);
    RequestCase lost{"DeviceGoesAwayDuringTheReply",
                     true,
                     {{210, head}},
                     RequestEnd::LinkLost,
                     0,
                     Bytes(5, 0),
                     205,
                     true,
                     2};
    lost.lostMs = 205;
    c.push_back(lost);
    RequestCase part{"FrameNotSentWhole",
                     true,
                     {{210, kAccept}},
                     RequestEnd::FrameNotSent,
                     0,
                     Bytes(5, 0),
                     200,
                     true,
                     5};
    part.writeLimit = 10;
    c.push_back(part);
    return c;
}

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestMachine : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestMachine, PausesSendsTheFrameAndReadsTheReplyByTheTransportsRule) {
    const RequestCase& c = GetParam();
    std::array<std::uint8_t, kRequestFrameLength> frame{};
    BuildRequestFrame(frame.data(), AssembleRequestData(UpgradeCredentials(), 1000));
    RequestExchange exchange(frame, RequestLimitsFor(c.serial ? LinkMode::Serial : LinkMode::Tcp));
    sim::MachineSim sim(At(0));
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
    sim.LimitWrites(c.writeLimit);
    exchange.Start(sim.now());
    sim.Run(exchange, [](sim::MachineSim&, std::span<const std::uint8_t>) {});

    const RequestOutcome& out = exchange.result();
    EXPECT_EQ(out.end, c.end);
    EXPECT_EQ(out.replyCount, c.replyCount);
    EXPECT_EQ(Bytes(out.reply.begin(), out.reply.end()), c.reply);
    EXPECT_EQ(sim.now(), At(c.endMs));
    if (c.frameSent) {
        ASSERT_EQ(sim.writes().size(), 1u);
        EXPECT_EQ(sim.writes()[0].at, At(200)) << "nothing goes out in the link's first 200 ms";
        EXPECT_EQ(sim.written(), Bytes(frame.begin(), frame.end()));
    } else {
        EXPECT_TRUE(sim.writes().empty());
    }
    EXPECT_EQ(sim.unread(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestMachine, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RequestCase>& p) {
                             return p.param.name;
                         });

}  // namespace
}  // namespace quill::test
