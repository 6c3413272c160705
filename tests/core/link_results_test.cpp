// What the link's calls come back with, for each way an open or a byte move can end, per
// transport: on real pty pairs and real sockets on 127.0.0.1. One vocabulary for both: the
// LinkResult of the open and of the byte moves (count, why it stopped, errno), and the operator
// messages the results carry, shown as the engine shows them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "link/device_link.h"
#include "link/serial_port.h"
#include "tests/common/refusing_port.h"

namespace quill {

// The results in a failure report: {count, why, errno}.
static void PrintTo(const LinkResult& r, std::ostream* os) {
    static constexpr const char* kWhy[] = {"None", "TimedOut",  "PeerClosed", "Failed",
                                           "Gone", "Cancelled", "NotOpen",    "HostNotFound"};
    *os << "{" << r.count << ", " << kWhy[static_cast<int>(r.error)] << ", " << r.osError << "}";
}

}  // namespace quill

namespace quill::test {
namespace {

using Messages = std::vector<std::string>;

// The reader's end of a link: the master of a pty pair, or one accepted connection on a
// listening socket on 127.0.0.1 (port 0).
class ReaderEnd {
  public:
    static ReaderEnd Serial() {
        ReaderEnd end;
        end.pty.emplace();
        return end;
    }
    static ReaderEnd Tcp() {
        ReaderEnd end;
        end.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(end.listener.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(end.listener.get(), 1) == 0 &&
            ::getsockname(end.listener.get(), reinterpret_cast<sockaddr*>(&address), &length) ==
                0) {
            end.port = ntohs(address.sin_port);
        }
        return end;
    }

    LinkSettings Settings() const {
        LinkSettings s;
        if (pty) {
            s.mode = LinkMode::Serial;
            s.portName = pty->slavePath();
            s.baudIndex = 4;
        } else {
            s.mode = LinkMode::Tcp;
            s.address = {127, 0, 0, 1};
            s.tcpPort = port;
        }
        return s;
    }

    // After the link opened: takes the connection (within 5 s). A pty has nothing to take.
    bool Take() {
        if (pty) {
            return true;
        }
        pollfd pfd{listener.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 5000) != 1) {
            return false;
        }
        peer.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return peer.valid();
    }

    // The reader goes away: the pty's master closes (the device is gone), or the connection
    // closes in order, or with a reset.
    void Leave(bool reset = false) {
        if (pty) {
            pty->master.reset();
            return;
        }
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        peer.reset();
    }

    std::optional<PtyPair> pty;
    UniqueFd listener;
    UniqueFd peer;
    int port = 0;
};

// ---- opening ----------------------------------------------------------------------------------

struct OpenCase {
    const char* name;
    std::function<LinkSettings()> settings;
    int osError;
    bool hostNotFound;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

LinkSettings SerialPort(std::string name) {
    LinkSettings s;
    s.mode = LinkMode::Serial;
    s.portName = std::move(name);
    s.baudIndex = 4;
    return s;
}

LinkSettings TcpHost(std::string host, int port) {
    LinkSettings s;
    s.mode = LinkMode::Tcp;
    s.host = std::move(host);
    s.tcpPort = port;
    return s;
}

class LinkOpenResult : public ::testing::TestWithParam<OpenCase> {};

// A refused open comes back with the OS error that refused it, holds nothing and shows nothing.
TEST_P(LinkOpenResult, RefusedOpenCarriesItsError) {
    const OpenCase& c = GetParam();
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    const LinkSettings settings = c.settings();
    const LinkResult open = link.OpenLink(settings);
    EXPECT_FALSE(open.ok());
    EXPECT_EQ(open.osError, c.osError);
    EXPECT_EQ(open.error == LinkError::HostNotFound, c.hostNotFound);
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.HoldsSerialPort() || link.HasSocket());
    EXPECT_EQ(link.mode(), settings.mode);
    EXPECT_EQ(frontEnd.events(), Messages{});
}

// The port held by another opener for the length of the busy case.
PtyPair& BusyPty() {
    static PtyPair pty;
    static SerialHandle holder;
    if (!holder.held()) {
        OpenSerialPort(holder, pty.slavePath(), 4);
    }
    return pty;
}

const testkit::RefusingPort& Refusing() {
    static const testkit::RefusingPort refusing;
    return refusing;
}

// A host name that really does not resolve would be asked of the system's name server, which is
// no local address: the rows here stay on this machine. An address of digits and dots that spells
// none is refused before any look-up, and is told apart as a name that did not resolve.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkOpenResult,
    ::testing::Values(
        OpenCase{"SerialNoSuchDevice", [] { return SerialPort("/dev/quillmere-no-such-port"); },
                 ENOENT, false},
        OpenCase{"SerialNameOfNoDevice", [] { return SerialPort("COM21"); }, ENOENT, false},
        OpenCase{"SerialNotATerminal", [] { return SerialPort("/dev/null"); }, ENOTTY, false},
        OpenCase{"SerialHeldElsewhere", [] { return SerialPort(BusyPty().slavePath()); }, EBUSY,
                 false},
        OpenCase{"TcpRefusedPort", [] { return TcpHost("127.0.0.1", Refusing().port); },
                 ECONNREFUSED, false},
        OpenCase{"TcpAddressThatSpellsNone", [] { return TcpHost("127.0.0.256", 9); }, ENXIO,
                 true}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- moving bytes -----------------------------------------------------------------------------

// What the reader's end does before the calls, and the calls made.
struct IoCase {
    const char* name;
    bool serial;
    std::function<void(ReaderEnd&)> before;
    // The calls, each result handled as the engine does (RecordingFrontEnd::Told).
    std::function<LinkResult(DeviceLink&, RecordingFrontEnd&)> call;
    LinkResult expected;
    Messages messages;                           // what the calls showed the operator
    std::optional<LinkResult> expectedAfter = {};  // the same call once more, when it matters
};

void PrintTo(const IoCase& c, std::ostream* os) {
    *os << c.name;
}

LinkResult ReadFive(DeviceLink& link, RecordingFrontEnd& frontEnd) {
    std::uint8_t buffer[5];
    return frontEnd.Told(link.ReadBytes(buffer, 5));
}

LinkResult ReadOne(DeviceLink& link, RecordingFrontEnd& frontEnd) {
    return frontEnd.Told(link.ReadByte());
}

LinkResult WriteCan(DeviceLink& link, RecordingFrontEnd& frontEnd) {
    return frontEnd.Told(link.WriteByte(kCan));
}

void Nothing(ReaderEnd&) {}

void Answer(ReaderEnd& end, const Bytes& bytes) {
    const int fd = end.pty ? end.pty->master.get() : end.peer.get();
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (end.pty) {  // the bytes are on the tool's side before the call begins
        pollfd pfd{end.pty->slave.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
    }
}

class LinkIoResult : public ::testing::TestWithParam<IoCase> {};

TEST_P(LinkIoResult, SameVocabularyForBothTransports) {
    const IoCase& c = GetParam();
    ReaderEnd end = c.serial ? ReaderEnd::Serial() : ReaderEnd::Tcp();
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ASSERT_TRUE(link.OpenLink(end.Settings()).ok());
    ASSERT_TRUE(end.Take());
    c.before(end);
    EXPECT_EQ(c.call(link, frontEnd), c.expected);
    if (c.expectedAfter) {
        EXPECT_EQ(c.call(link, frontEnd), *c.expectedAfter) << "the same call once more";
    }
    EXPECT_EQ(frontEnd.events(), c.messages);
    link.CloseLink();
    EXPECT_FALSE(link.HoldsSerialPort() || link.HasSocket());
}

const Messages kNone{};
const Messages kReadComError{"ShowMessage:Read COM ERROR"};

INSTANTIATE_TEST_SUITE_P(
    Table, LinkIoResult,
    ::testing::Values(
        // The reader's bytes: the count that came, no error.
        IoCase{"SerialReplyWhole", true,
               [](ReaderEnd& e) {
                   Answer(e, {1, 2, 3, 0, 5});
               },
               ReadFive, LinkResult{5}, kNone},
        IoCase{"TcpReplyWhole", false,
               [](ReaderEnd& e) {
                   Answer(e, {1, 2, 3, 0, 5});
               },
               ReadFive, LinkResult{5}, kNone},
        // The read limit passed with nothing: serial reads come back short and are no failure
        // (1000 ms), TCP's limit is a failure of its own (3000 ms).
        IoCase{"SerialReadLimitPassed", true, Nothing, ReadOne, LinkResult{0}, kNone},
        IoCase{"TcpReadLimitPassed", false, Nothing, ReadOne,
               LinkResult{0, LinkError::TimedOut, ETIMEDOUT}, kNone},
        // The reader closed the connection: in order, then again on every read; or with a reset.
        IoCase{"TcpReaderClosed", false, [](ReaderEnd& e) { e.Leave(); }, ReadFive,
               LinkResult{0, LinkError::PeerClosed}, kNone, LinkResult{0, LinkError::PeerClosed}},
        IoCase{"TcpReaderReset", false, [](ReaderEnd& e) { e.Leave(true); }, ReadOne,
               LinkResult{0, LinkError::Failed, ECONNRESET}, kNone},
        // The serial device went away: shown once; every later call of this open comes back
        // gone at once, silently, reads and writes alike.
        IoCase{"SerialDeviceGoneRead", true, [](ReaderEnd& e) { e.Leave(); }, ReadOne,
               LinkResult{0, LinkError::Gone, EIO}, kReadComError,
               LinkResult{0, LinkError::Gone, EIO}},
        IoCase{"SerialDeviceGoneWrite", true, [](ReaderEnd& e) { e.Leave(); },
               [](DeviceLink& link, RecordingFrontEnd& frontEnd) {
                   ReadOne(link, frontEnd);  // the device shows gone here
                   return WriteCan(link, frontEnd);
               },
               LinkResult{0, LinkError::Gone, EIO}, kReadComError}),
    [](const auto& p) { return std::string(p.param.name); });

// The link itself shows the operator nothing: the result carries the message and its text, once
// for a device that went away, and the caller shows it.
TEST(LinkMessages, CarriedByTheResultNotShownByTheLink) {
    ReaderEnd end = ReaderEnd::Serial();
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ASSERT_TRUE(link.OpenLink(end.Settings()).ok());
    end.Leave();
    const LinkResult gone = link.ReadByte();
    EXPECT_EQ(gone.message, LinkMessage::ReadComError);
    EXPECT_EQ(LinkText(gone), std::optional<std::string_view>("Read COM ERROR"));
    EXPECT_EQ(LinkText(link.WriteByte(kCan)), std::nullopt) << "told once, for the first call";
    link.CloseLink();
    const LinkResult closed = link.ReadByte();
    EXPECT_EQ(LinkText(closed), std::optional<std::string_view>("COM not Open"));
    EXPECT_EQ(frontEnd.events(), Messages{}) << "the link spoke to the operator itself";
}

// Nothing open: nothing is tried, in either mode; only a serial read says so to the operator.
TEST(LinkIoResultClosed, NotOpenInEitherMode) {
    for (const LinkMode mode : {LinkMode::Serial, LinkMode::Tcp}) {
        SCOPED_TRACE(IsSerial(mode) ? "serial" : "tcp");
        RecordingFrontEnd frontEnd;
        DeviceLink link(frontEnd);
        LinkSettings refused = IsSerial(mode) ? SerialPort("COM21") : TcpHost("127.0.0.256", 9);
        ASSERT_FALSE(link.OpenLink(refused).ok());  // the link's mode is the settings' now
        const std::uint8_t frame[3] = {1, 2, 3};
        const LinkResult notOpen{0, LinkError::NotOpen};
        EXPECT_EQ(frontEnd.Told(link.SendFrame(frame, 3)), notOpen);
        EXPECT_EQ(frontEnd.Told(link.WriteBlock(frame, 3)), notOpen);
        EXPECT_EQ(frontEnd.Told(link.WriteByte(kAck)), notOpen);
        EXPECT_EQ(ReadFive(link, frontEnd), notOpen);
        const LinkResult read = frontEnd.Told(link.ReadByte());
        EXPECT_EQ(read, notOpen);
        EXPECT_EQ(read.value(), -1);
        const Messages twice{"ShowMessage:COM not Open", "ShowMessage:COM not Open"};
        EXPECT_EQ(frontEnd.events(), IsSerial(mode) ? twice : kNone);
    }
}

}  // namespace
}  // namespace quill::test
