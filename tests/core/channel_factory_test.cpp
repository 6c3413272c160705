// The link's channel factory: what it is asked for, and what an open does when it has no channel.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "link/device_link.h"
#include "memory_fixtures.h"

namespace quill::test {
namespace {

// Hands out `line`, or nothing, and records what each open asked for.
class RecordingChannels final : public ChannelFactory {
  public:
    explicit RecordingChannels(MemoryLine* line) : line_(line) {}
    Channel* SerialChannel(std::string_view portName, std::int32_t baudIndex) override {
        asked = "serial " + std::string(portName) + " " + std::to_string(baudIndex);
        return line_;
    }
    SocketChannel* TcpChannel(std::string_view address, std::uint16_t port) override {
        asked = "tcp " + std::string(address) + " " + std::to_string(port);
        return line_;
    }
    std::string asked;

  private:
    MemoryLine* line_;
};

struct FactoryCase {
    const char* name;
    LinkSettings settings;
    bool hasLine;
    const char* asked;  // what the factory was asked for
    int opened;         // OpenLink's result: 1 open, 0 failed
    int osError;        // its OS error
};

LinkSettings Serial(std::string port, std::int32_t baudIndex) {
    LinkSettings s;
    s.mode = LinkMode::Serial;
    s.portName = std::move(port);
    s.baudIndex = baudIndex;
    return s;
}

LinkSettings Tcp(std::array<std::uint8_t, 4> address, std::int32_t port, std::string host = {}) {
    LinkSettings s;
    s.mode = LinkMode::Tcp;
    s.address = address;
    s.tcpPort = port;
    s.host = std::move(host);
    return s;
}

class ChannelFactoryOpen : public ::testing::TestWithParam<FactoryCase> {};

// Every open goes to the factory with the settings of its mode, and never to a device or a
// socket: a factory with no channel fails the open as a missing device or a refused connect.
TEST_P(ChannelFactoryOpen, AsksTheFactoryAndNothingElse) {
    const FactoryCase& c = GetParam();
    MemoryLine line;
    MemoryFrontEnd frontEnd(line);
    RecordingChannels channels(c.hasLine ? &line : nullptr);
    DeviceLink link(frontEnd, &channels);
    const LinkResult open = link.OpenLink(c.settings);
    EXPECT_EQ(open.ok() ? 1 : 0, c.opened);
    EXPECT_EQ(channels.asked, c.asked);
    EXPECT_EQ(open.osError, c.osError);
    EXPECT_EQ(link.connected(), c.opened == 1);
    EXPECT_EQ(link.HoldsSerialPort(), c.opened == 1 && IsSerial(c.settings.mode));
    EXPECT_EQ(link.HasSocket(), c.opened == 1 && !IsSerial(c.settings.mode));
    EXPECT_TRUE(frontEnd.events().empty()) << "an open shows no message";
    if (c.opened == 1) {
        EXPECT_EQ(link.WriteByte(0x43).count, 1);
        EXPECT_EQ(line.toolBytes(), Bytes{0x43});
    }
    link.CloseLink();
    EXPECT_FALSE(link.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Link, ChannelFactoryOpen,
    ::testing::Values(
        FactoryCase{"serial_com_name", Serial("COM3", 2), true, "serial COM3 2", 1, 0},
        FactoryCase{"serial_device_path", Serial("/dev/ttyUSB0", 4), true, "serial /dev/ttyUSB0 4",
                    1, 0},
        FactoryCase{"serial_no_channel", Serial("COM1", 4), false, "serial COM1 4", 0, ENODEV},
        FactoryCase{"tcp_address", Tcp({127, 0, 0, 1}, 61613), true, "tcp 127.0.0.1 61613", 1, 0},
        FactoryCase{"tcp_host_name_wins", Tcp({127, 0, 0, 1}, 61613, "localhost"), true,
                    "tcp localhost 61613", 1, 0},
        FactoryCase{"tcp_port_low_16_bits", Tcp({127, 0, 0, 1}, 0x10000 + 61613), true,
                    "tcp 127.0.0.1 61613", 1, 0},
        FactoryCase{"tcp_no_channel", Tcp({127, 0, 0, 1}, 61613), false, "tcp 127.0.0.1 61613", 0,
                    ECONNREFUSED}),
    [](const auto& p) { return std::string(p.param.name); });

// A line started over is a new one: whatever the last session set, queued, recorded or moved is
// gone (a fuzz target runs every input on one line, and an input must not see the one before).
TEST(MemoryLineReset, LeavesNothingOfTheLastSession) {
    MemoryLine line;
    line.Deliver({1, 2, 3}, MemoryLine::Epoch() + Ms(5));
    line.SetConnect(Ms(30), ECONNREFUSED);
    line.StartConnect();
    line.PaceOutput(MemoryLine::ByteTime(9600), 2);
    const std::uint8_t out[3] = {7, 8, 9};
    ASSERT_EQ(line.Write(out, 3).count, 2);  // room for two
    line.HangUp(MemoryLine::Epoch() + Ms(10), EIO);
    line.FailWrites(MemoryLine::Epoch() + Ms(8), EIO);
    line.Wait(WaitFor::Readable, MemoryLine::Epoch() + Ms(50), -1);
    std::uint8_t in[4];
    ASSERT_EQ(line.Read(in, 1).count, 1);
    line.DiscardInput();
    line.DiscardOutput();
    line.Close();
    ASSERT_NE(line.Now(), MemoryLine::Epoch());

    line.Reset(nullptr);
    EXPECT_EQ(line.Now(), MemoryLine::Epoch());
    EXPECT_TRUE(line.toolBytes().empty());
    EXPECT_TRUE(line.writes().empty());
    EXPECT_TRUE(line.sentBytes().empty());
    EXPECT_EQ(line.unread(), 0u);
    EXPECT_EQ(line.discarded(), 0u);
    EXPECT_EQ(line.outputDiscarded(), 0u);
    EXPECT_EQ(line.OutputQueued(), 0);
    EXPECT_EQ(line.ConnectError(), 0);
    EXPECT_FALSE(line.closed());
    EXPECT_FALSE(line.hungUp());
    // Connected and writable at once, every byte taken at once, nothing to read, no end coming.
    EXPECT_EQ(line.Wait(WaitFor::Writable, MemoryLine::Epoch() + Ms(100), -1), Ready::Writable());
    EXPECT_EQ(line.Now(), MemoryLine::Epoch());
    const LinkResult wrote = line.Write(out, 3);
    EXPECT_EQ(wrote.count, 3);
    EXPECT_EQ(wrote.error, LinkError::None);
    EXPECT_EQ(line.sentBytes(), (Bytes{7, 8, 9}));
    const LinkResult read = line.Read(in, 4);
    EXPECT_EQ(read.count, 0);
    EXPECT_EQ(read.error, LinkError::None);
    EXPECT_TRUE(line.Wait(WaitFor::Readable, MemoryLine::Epoch() + Ms(100), -1).none());
    EXPECT_EQ(line.Now(), MemoryLine::Epoch() + Ms(100));
}

// The same session on a line started over and on a fresh one: the same bytes at the same times,
// the peer's answers included.
TEST(MemoryLineReset, RunsTheNextSessionAsAFreshLineDoes) {
    auto session = [](MemoryLine& line) {
        MemoryReader reader({Answer(1, Bytes{0x06, 0x43}), Answer(1, 0x15)}, Ms(3));
        line.SetPeer(&reader);
        MemoryFrontEnd frontEnd(line);
        MemoryChannels channels(line);
        DeviceLink link(frontEnd, &channels);
        EXPECT_TRUE(link.OpenLink(Serial("COM3", 4)).ok());
        Bytes heard;
        for (const int byte : {0x01, 0x02}) {
            EXPECT_EQ(link.WriteByte(byte).count, 1);
            for (LinkResult r = link.ReadByte(); r.got(); r = link.ReadByte()) {
                heard.push_back(r.byte);
                if (heard.size() == 2 || heard.size() == 3) {
                    break;
                }
            }
        }
        link.CloseLink();
        line.SetPeer(nullptr);
        std::vector<std::pair<TimePoint, int>> writes;
        for (const MemoryLine::WriteRecord& w : line.writes()) {
            writes.emplace_back(w.at, w.count);
        }
        return std::make_tuple(heard, line.toolBytes(), writes, line.Now());
    };
    MemoryLine fresh;
    const auto expected = session(fresh);
    EXPECT_EQ(std::get<0>(expected), (Bytes{0x06, 0x43, 0x15}));

    MemoryLine reused;
    reused.Deliver({0x18, 0x18}, MemoryLine::Epoch() + Ms(1));  // a session that left bytes
    reused.HangUp(MemoryLine::Epoch() + Ms(2), EIO);            // and a device gone
    reused.AdvanceTo(MemoryLine::Epoch() + Ms(500));
    reused.Reset(nullptr);
    EXPECT_EQ(session(reused), expected);
}

}  // namespace
}  // namespace quill::test
