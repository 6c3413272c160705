// The TCP transport and the link in Tcp mode, against peers on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "fixtures.h"
#include "link/client_socket.h"
#include "link/device_link.h"
#include "memory_fixtures.h"
#include "tests/common/refusing_port.h"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 (port 0 unless told otherwise).
class Listener {
  public:
    explicit Listener(std::uint16_t port = 0) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_.get(), 4) == 0;
        socklen_t size = sizeof addr;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }

    // The next connection, within 5 s, with TCP_NODELAY so each send is its own segment.
    UniqueFd Accept() {
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 5000) != 1) {
            return UniqueFd();
        }
        UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const int one = 1;
        ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return peer;
    }

    LinkSettings Settings() const {
        LinkSettings s;
        s.mode = LinkMode::Tcp;
        s.address = {127, 0, 0, 1};
        s.tcpPort = port_;
        return s;
    }

  private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
    bool ok_ = false;
};

// Reads from `fd` until `count` bytes came, the peer closed, or 5 s passed.
Bytes ReadPeer(int fd, std::size_t count) {
    Bytes got;
    const auto deadline = SteadyClock::now() + 5s;
    std::uint8_t buffer[4096];
    while (got.size() < count && SteadyClock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10) != 1) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

void SendPeer(int fd, const Bytes& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

struct OpenTcp {
    RecordingFrontEnd frontEnd;
    DeviceLink link{frontEnd};
    Listener listener;
    UniqueFd peer;
    bool Open() {
        if (!link.OpenLink(listener.Settings()).ok()) {
            return false;
        }
        peer = listener.Accept();
        return peer.valid();
    }
};

// ---- opening ----------------------------------------------------------------------------------

TEST(TcpOpen, RefusedConnectLeavesNoSocket) {
    const testkit::RefusingPort refusing;
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    LinkSettings settings;
    settings.mode = LinkMode::Tcp;
    settings.address = {127, 0, 0, 1};
    settings.tcpPort = refusing.port;
    const LinkResult open = link.OpenLink(settings);
    EXPECT_FALSE(open.ok());
    EXPECT_FALSE(link.HasSocket());
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(link.mode(), LinkMode::Tcp);
    EXPECT_EQ(open.osError, ECONNREFUSED);
    EXPECT_TRUE(frontEnd.events().empty());  // the transport shows nothing
}

TEST(TcpOpen, PortZeroFails) {
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    LinkSettings settings;
    settings.mode = LinkMode::Tcp;
    settings.address = {127, 0, 0, 1};
    settings.tcpPort = 0;
    EXPECT_FALSE(link.OpenLink(settings).ok());
    EXPECT_FALSE(link.HasSocket());
    EXPECT_FALSE(link.connected());
}

// Only the low 16 bits of the port number count: 70000 dials 4464.
TEST(TcpOpen, PortNumberUsesLowSixteenBits) {
    Listener fixed(4464);
    Listener fallback;
    Listener& listener = fixed.ok() ? fixed : fallback;
    ASSERT_TRUE(listener.ok());
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    LinkSettings settings = listener.Settings();
    settings.tcpPort = fixed.ok() ? 70000 : listener.port() + 65536;
    ASSERT_TRUE(link.OpenLink(settings).ok());
    EXPECT_TRUE(listener.Accept().valid());
    link.CloseLink();
}

TEST(TcpOpen, HostNameIsLookedUp) {
    Listener listener;
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    LinkSettings settings = listener.Settings();
    settings.address = {0, 0, 0, 0};
    settings.host = "localhost";
    ASSERT_TRUE(link.OpenLink(settings).ok());
    EXPECT_TRUE(listener.Accept().valid());
    link.CloseLink();
    EXPECT_FALSE(link.HasSocket());
}

// Digits and dots that spell no address are refused before any look-up: the resolver would read
// "127.1" as 127.0.0.1 and "1.2.3" as 1.2.0.3, a host the operator never named.
TEST(TcpOpen, MistypedDottedAddressIsNotLookedUp) {
    for (const char* text : {"256.1.1.1", "1.2.3", "127.1", "1..2.3", "."}) {
        RecordingFrontEnd frontEnd;
        DeviceLink link(frontEnd);
        LinkSettings settings;
        settings.mode = LinkMode::Tcp;
        settings.host = text;
        settings.tcpPort = 9;
        const LinkResult open = link.OpenLink(settings);
        EXPECT_FALSE(open.ok()) << text;
        EXPECT_EQ(open.osError, ENXIO) << text;
        EXPECT_FALSE(link.HasSocket()) << text;
    }
}

// The one resolver, as the link's connect and the CLI's probes use it: an address as it stands, a
// host name through the system's resolver (localhost: this machine's hosts file), and the
// mistyped addresses above refused as names that did not resolve.
TEST(TcpOpen, OneResolverForEveryDialler) {
    struct Row {
        const char* text;
        LinkError error;
        const char* address;  // dotted, when found
    };
    for (const Row& row :
         {Row{"10.0.0.7", LinkError::None, "10.0.0.7"},
          Row{"localhost", LinkError::None, "127.0.0.1"},
          Row{"256.1.1.1", LinkError::HostNotFound, ""}, Row{"1.2.3", LinkError::HostNotFound, ""},
          Row{"127.1", LinkError::HostNotFound, ""}}) {
        in_addr found{};
        const LinkResult r = ResolveIpv4(row.text, found);
        EXPECT_EQ(r.error, row.error) << row.text;
        if (row.error == LinkError::None) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &found, text, sizeof text);
            EXPECT_STREQ(text, row.address) << row.text;
        } else {
            EXPECT_EQ(r.osError, ENXIO) << row.text;
        }
    }
}

// A dotted address is taken as it stands: Connect then needs no look-up thread (a fleet of a
// thousand readers by address must not start a thousand threads), and only a host name is left
// to the resolver.
TEST(TcpOpen, DottedAddressesNeedNoLookUp) {
    struct Row {
        const char* text;
        bool answered;  // without a look-up
        LinkError error;
        const char* address;
    };
    for (const Row& row : {Row{"127.0.0.1", true, LinkError::None, "127.0.0.1"},
                           Row{"10.0.0.7", true, LinkError::None, "10.0.0.7"},
                           Row{"1.2.3", true, LinkError::HostNotFound, ""},
                           Row{"256.1.1.1", true, LinkError::HostNotFound, ""},
                           Row{"localhost", false, LinkError::None, ""},
                           Row{"reader-7.example", false, LinkError::None, ""}}) {
        in_addr found{};
        const std::optional<LinkResult> r = ResolveIpv4Literal(row.text, found);
        ASSERT_EQ(r.has_value(), row.answered) << row.text;
        if (!r) {
            continue;
        }
        EXPECT_EQ(r->error, row.error) << row.text;
        if (row.error == LinkError::None) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &found, text, sizeof text);
            EXPECT_STREQ(text, row.address) << row.text;
        }
    }
}

struct AddressCase {
    std::array<std::uint8_t, 4> address;
    const char* text;
};

class TcpAddressText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(TcpAddressText, DottedWithoutLeadingZeros) {
    EXPECT_EQ(FormatAddress(GetParam().address), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, TcpAddressText,
                         ::testing::Values(AddressCase{{10, 0, 0, 7}, "10.0.0.7"},
                                           AddressCase{{0, 0, 0, 0}, "0.0.0.0"},
                                           AddressCase{{192, 168, 1, 100}, "192.168.1.100"},
                                           AddressCase{{255, 255, 255, 255}, "255.255.255.255"},
                                           AddressCase{{127, 0, 10, 1}, "127.0.10.1"}));

// ---- receiving --------------------------------------------------------------------------------

TEST(TcpReceive, ReplyInTwoSegmentsCanGiveTwo) {
    OpenTcp t;
    ASSERT_TRUE(t.Open());
    SendPeer(t.peer.get(), {0x01, 0x02});
    std::uint8_t buffer[5] = {};
    EXPECT_EQ(t.link.ReadBytes(buffer, 5).count, 2);
    SendPeer(t.peer.get(), {0x03, 0x00, 0x05});
    EXPECT_EQ(t.link.ReadBytes(buffer + 2, 5).count, 3);
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0x01, 0x02, 0x03, 0x00, 0x05}));
}

TEST(TcpReceive, TwoBytesInOneSegmentComeBackOneByOne) {
    OpenTcp t;
    ASSERT_TRUE(t.Open());
    SendPeer(t.peer.get(), {0x00, 0x06});
    EXPECT_EQ(t.link.ReadByte().value(), 0x00);  // 0 is a byte, not "no byte"
    EXPECT_EQ(t.link.ReadByte().value(), 0x06);
}

TEST(TcpReceive, PeerThatClosesGivesZeroAndKeepsGivingZero) {
    OpenTcp t;
    ASSERT_TRUE(t.Open());
    t.peer.reset();
    std::uint8_t buffer[5];
    for (int i = 0; i < 2; ++i) {
        const LinkResult read = t.link.ReadBytes(buffer, 5);
        EXPECT_EQ(read.count, 0);
        EXPECT_EQ(read.error, LinkError::PeerClosed);
    }
    const LinkResult last = t.link.ReadByte();
    EXPECT_EQ(last.value(), -1);
    EXPECT_TRUE(last.closedByReader());
}

// ---- limits on simulated time ------------------------------------------------------------

TimePoint SimAt(double ms) {
    return MemoryLine::Epoch() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(ms));
}

struct LimitCase {
    std::string name;
    double arrivesMs;  // one byte from the reader, this long after the receive began
    int expected;
};

class TcpReceiveLimit : public ::testing::TestWithParam<LimitCase> {};

// A receive that gets nothing for 3000 ms returns -1 (ETIMEDOUT): a byte just before is taken,
// one just after comes with the next receive (TCP never discards). The wait hook comes at least
// every 20 ms.
TEST_P(TcpReceiveLimit, ThreeSecondsFromTheFaultSide) {
    MemoryLine line;
    MemoryFrontEnd frontEnd(line);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    ASSERT_TRUE(link.OpenLink(MemorySettings(Transport::Tcp)).ok());
    frontEnd.StartTiming();
    line.Deliver({0x42}, SimAt(GetParam().arrivesMs));
    const LinkResult read = link.ReadByte();
    EXPECT_EQ(read.value(), GetParam().expected);
    EXPECT_LE(frontEnd.LargestGap(), kWaitHookInterval);
    if (GetParam().expected < 0) {
        EXPECT_EQ(SimMs(line), 3000.0);
        EXPECT_EQ(read.osError, ETIMEDOUT);
        EXPECT_EQ(link.ReadByte().value(), 0x42);
    } else {
        EXPECT_EQ(SimMs(line), GetParam().arrivesMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TcpReceiveLimit,
                         ::testing::Values(LimitCase{"JustBefore", 2999.9, 0x42},
                                           LimitCase{"JustAfter", 3000.1, -1}),
                         [](const auto& p) { return p.param.name; });

struct SendLimitCase {
    std::string name;
    Clock::duration perByte;  // the connection takes one byte this often
    std::size_t room;         // and holds at most this many waiting
    int count;                // bytes to send
    int expected;             // what the send returns
    double endsMs;            // when it returns
};

void PrintTo(const SendLimitCase& c, std::ostream* os) {
    *os << c.name;
}

class TcpSendLimit : public ::testing::TestWithParam<SendLimitCase> {};

// The 3000 ms of a send count from its last progress, not from its start: a connection that
// takes the bytes slowly but steadily for longer than that never fails, one that takes nothing
// for 3000 ms does (the bytes taken before stay sent).
TEST_P(TcpSendLimit, ThreeSecondsFromTheLastProgress) {
    const SendLimitCase& c = GetParam();
    MemoryLine line;
    line.PaceOutput(c.perByte, c.room);
    MemoryFrontEnd frontEnd(line);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    ASSERT_TRUE(link.OpenLink(MemorySettings(Transport::Tcp)).ok());
    frontEnd.StartTiming();
    const Bytes data = MakeImage(static_cast<std::size_t>(c.count));
    const LinkResult sent = link.SendFrame(data.data(), c.count);
    EXPECT_EQ(sent.error == LinkError::None ? sent.count : -1, c.expected);
    EXPECT_NEAR(SimMs(line), c.endsMs, 1e-3);
    EXPECT_LE(frontEnd.LargestGap(), kWaitHookInterval);
    if (c.expected < 0) {
        EXPECT_EQ(sent.error, LinkError::TimedOut);
        EXPECT_EQ(sent.osError, ETIMEDOUT);
        EXPECT_EQ(line.toolBytes(), Bytes(data.begin(), data.begin() + 1));
    } else {
        EXPECT_EQ(line.toolBytes(), data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TcpSendLimit,
    ::testing::Values(
        // 250 bytes a second into 16 bytes of room: the last of 1029 gets in after 4052 ms.
        SendLimitCase{"SlowButSteady", 4ms, 16, 1029, 1029, (1029 - 16) * 4.0},
        SendLimitCase{"EachByteJustInside", 2999ms, 1, 3, 3, 2 * 2999.0},
        SendLimitCase{"StalledForTheLimit", 3001ms, 1, 3, -1, 3000.0}),
    [](const auto& p) { return p.param.name; });

// A connect that has not completed in 20 s fails; one that completes just before does not.
TEST(TcpConnectLimit, TwentySecondsFromTheFaultSide) {
    for (const double ms : {19999.0, 20001.0}) {
        MemoryLine line;
        line.SetConnect(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(ms)));
        MemoryFrontEnd frontEnd(line);
        MemoryChannels channels(line);
        DeviceLink link(frontEnd, &channels);
        const LinkResult open = link.OpenLink(MemorySettings(Transport::Tcp));
        EXPECT_EQ(open.ok(), ms < 20000) << ms;
        EXPECT_LE(frontEnd.LargestGap(), kWaitHookInterval);
        if (!open.ok()) {
            EXPECT_EQ(open.osError, ETIMEDOUT);
            EXPECT_EQ(SimMs(line), 20000.0);
            EXPECT_FALSE(link.HasSocket());
        }
    }
}

// ---- sending ----------------------------------------------------------------------------------

TEST(TcpSend, BlockGoesOutWhole) {
    OpenTcp t;
    ASSERT_TRUE(t.Open());
    const Bytes block = MakeImage(1029);
    EXPECT_EQ(t.link.SendFrame(block.data(), 1029).count, 1029);
    EXPECT_EQ(ReadPeer(t.peer.get(), 1029), block);
    t.link.WriteBlock(block.data(), 1029);
    EXPECT_EQ(ReadPeer(t.peer.get(), 1029), block);
}

// With small socket buffers and a slow reader the system takes a large send in many pieces; the
// send still returns the whole count and every byte arrives in order.
TEST(TcpSend, SendInManyPiecesReturnsTheWholeCount) {
    Listener listener;
    const int small = 4096;
    ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    RecordingFrontEnd frontEnd;
    CClientSocket socket(frontEnd);
    ASSERT_TRUE(socket.Create().ok());
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_TRUE(socket.Connect("127.0.0.1", listener.port()).ok());
    UniqueFd peer = listener.Accept();
    ASSERT_TRUE(peer.valid());
    const Bytes data = MakeImage(256 * 1024, 3);
    Bytes atPeer;
    std::thread reader([&] {
        const auto deadline = SteadyClock::now() + 10s;
        std::uint8_t buffer[2048];
        while (atPeer.size() < data.size() && SteadyClock::now() < deadline) {
            const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                atPeer.insert(atPeer.end(), buffer, buffer + n);
            } else if (n == 0) {
                break;
            }
            std::this_thread::sleep_for(200us);
        }
    });
    const int sent = socket.Send(data.data(), static_cast<int>(data.size()));
    reader.join();
    EXPECT_EQ(sent, static_cast<int>(data.size()));
    EXPECT_EQ(atPeer, data);
    EXPECT_GT(frontEnd.waitCalls(), 0) << "the send never had to wait: the buffers were not small";
}

TEST(TcpSend, WriteByteSendsTheLowEightBits) {
    OpenTcp t;
    ASSERT_TRUE(t.Open());
    EXPECT_EQ(t.link.WriteByte(0x118).count, 1);
    t.link.CloseLink();
    EXPECT_EQ(ReadPeer(t.peer.get(), 2), (Bytes{0x18}));
}

// A reader that vanishes does not kill the tool: sends fail with the system's error, no SIGPIPE.
TEST(TcpSend, PeerThatVanishedGivesMinusOneNotSigpipe) {
    struct sigaction previous {};
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, &previous);  // a SIGPIPE would end this test process

    OpenTcp t;
    ASSERT_TRUE(t.Open());
    const linger abort{1, 0};  // close with a reset: the connection is gone at once
    ::setsockopt(t.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    t.peer.reset();
    const Bytes block = MakeImage(1029);
    LinkResult result;
    for (int tries = 0; tries < 50 && result.error != LinkError::Failed; ++tries) {
        result = t.link.SendFrame(block.data(), 1029);
        if (result.error != LinkError::Failed) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(result.error, LinkError::Failed);
    EXPECT_NE(result.osError, 0);
    // A single byte fails the same way; it must not raise either.
    const LinkResult byte = t.link.WriteByte(kAck);
    EXPECT_EQ(byte.count, 0);
    EXPECT_EQ(byte.error, LinkError::Failed);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// SendFrame, WriteByte and WriteBlock look at the connected flag: before an open and after a
// close they send nothing.
TEST(TcpSend, NothingGoesOutWhileNotConnected) {
    RecordingFrontEnd frontEnd;
    DeviceLink fresh(frontEnd);
    const std::uint8_t frame[4] = {1, 2, 3, 4};
    EXPECT_EQ(frontEnd.Told(fresh.SendFrame(frame, 4)).count, 0);
    EXPECT_EQ(frontEnd.Told(fresh.WriteByte(0x06)).count, 0);
    frontEnd.Told(fresh.WriteBlock(frame, 4));

    OpenTcp t;
    ASSERT_TRUE(t.Open());
    t.link.CloseLink();
    EXPECT_FALSE(t.link.connected());
    EXPECT_FALSE(t.link.HasSocket());
    EXPECT_EQ(t.frontEnd.Told(t.link.SendFrame(frame, 4)).count, 0);
    EXPECT_EQ(t.frontEnd.Told(t.link.WriteByte(0x06)).count, 0);
    t.frontEnd.Told(t.link.WriteBlock(frame, 4));
    // no socket to read from
    EXPECT_EQ(t.frontEnd.Told(t.link.ReadBytes(nullptr, 0)).error, LinkError::NotOpen);
    EXPECT_EQ(ReadPeer(t.peer.get(), 1), Bytes{}) << "a closed link sent bytes";
    EXPECT_TRUE(t.frontEnd.events().empty());
}

}  // namespace
}  // namespace quill::test
