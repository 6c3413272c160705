// The link's channel factory: what it is asked for, and what an open does when it has no channel.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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
    const OpenResult open = link.OpenLink(c.settings);
    EXPECT_EQ(open.ok ? 1 : 0, c.opened);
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

}  // namespace
}  // namespace quill::test
