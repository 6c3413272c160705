// The serial transport on real pty pairs: line settings, timing, discards, exclusivity, bytes.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <thread>

#include "fixtures.h"
#include "link/device_link.h"
#include "link/serial_port.h"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

// The wait hook is called at least every 20 ms. Half the gaps must keep to that (with 5 ms for
// the call itself); on a busy machine a few wake-ups come late, never by a whole time-out.
constexpr auto kTypicalHookGap = 25ms;
constexpr auto kLargestHookGap = 150ms;

speed_t SlaveSpeed(const PtyPair& pty) {
    termios tio{};
    ::tcgetattr(pty.slave.get(), &tio);
    return ::cfgetospeed(&tio);
}

void SetSlaveSpeed(const PtyPair& pty, speed_t speed) {
    termios tio{};
    ::tcgetattr(pty.slave.get(), &tio);
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    ::tcsetattr(pty.slave.get(), TCSANOW, &tio);
}

// Reads from the master until `count` bytes came or 5 s passed.
Bytes ReadMaster(const PtyPair& pty, std::size_t count) {
    Bytes got;
    const auto deadline = SteadyClock::now() + 5s;
    std::uint8_t buffer[4096];
    while (got.size() < count && SteadyClock::now() < deadline) {
        const ssize_t n = ::read(pty.master.get(), buffer, sizeof buffer);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
        } else {
            pollfd pfd{pty.master.get(), POLLIN, 0};
            ::poll(&pfd, 1, 10);
        }
    }
    return got;
}

void WriteMaster(const PtyPair& pty, const Bytes& bytes) {
    ASSERT_EQ(::write(pty.master.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
}

// Writes `bytes` to the master after `delay`, on a thread of its own.
std::thread WriteMasterLater(const PtyPair& pty, Bytes bytes, std::chrono::milliseconds delay) {
    return std::thread([&pty, bytes = std::move(bytes), delay] {
        std::this_thread::sleep_for(delay);
        WriteMaster(pty, bytes);
    });
}

// ---- line settings ----------------------------------------------------------------------------

struct BaudCase {
    std::int32_t index;
    speed_t expected;  // with the port preset to 57600 beforehand
};

class SerialBaud : public ::testing::TestWithParam<BaudCase> {};

TEST_P(SerialBaud, IndexSetsRateOrKeepsIt) {
    PtyPair pty;
    SetSlaveSpeed(pty, B57600);
    SerialHandle handle;
    ASSERT_EQ(OpenSerialPort(handle, pty.slavePath(), GetParam().index), 1);
    EXPECT_EQ(SlaveSpeed(pty), GetParam().expected);
    CloseSerialPort(handle);
}

INSTANTIATE_TEST_SUITE_P(Table, SerialBaud,
                         ::testing::Values(BaudCase{0, B9600}, BaudCase{1, B19200},
                                           BaudCase{2, B38400}, BaudCase{3, B57600},
                                           BaudCase{4, B115200}, BaudCase{-1, B57600},
                                           BaudCase{5, B57600}));

TEST(SerialLine, RawEightNoneOneWithoutFlowControl) {
    PtyPair pty;
    termios cooked{};  // start from a cooked line: the open must make it raw
    ::tcgetattr(pty.slave.get(), &cooked);
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_iflag |= ICRNL | IXON | IXOFF | INLCR;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    ::tcsetattr(pty.slave.get(), TCSANOW, &cooked);

    SerialHandle handle;
    ASSERT_EQ(OpenSerialPort(handle, pty.slavePath(), 4), 1);
    termios tio{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    CloseSerialPort(handle);
}

// Every byte value crosses unchanged both ways (0x00, XON 0x11, XOFF 0x13, CR, NL, ^C, ^D...),
// and nothing the reader sends is echoed back to it.
TEST(SerialLine, EveryByteValuePassesUnchangedBothWays) {
    PtyPair pty;
    RecordingFrontEnd frontEnd;
    SerialHandle handle;
    ASSERT_EQ(OpenSerialPort(handle, pty.slavePath(), 4), 1);
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    Bytes reversed(all.rbegin(), all.rend());

    EXPECT_EQ(SerialWrite(handle, frontEnd, all.data(), 256), 256);
    EXPECT_EQ(ReadMaster(pty, 256), all);

    std::thread reader = WriteMasterLater(pty, reversed, 30ms);
    Bytes got(256);
    EXPECT_EQ(SerialRead(handle, frontEnd, got.data(), 256), 256);
    reader.join();
    EXPECT_EQ(got, reversed);
    pollfd pfd{pty.master.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 50), 0) << "the tool's side echoed input";
    EXPECT_TRUE(frontEnd.events().empty());
    CloseSerialPort(handle);
}

// ---- names ------------------------------------------------------------------------------------

struct NameCase {
    const char* name;
    const char* path;
};

class SerialNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SerialNames, MapToDevices) {
    EXPECT_EQ(SerialDevicePath(GetParam().name), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialNames,
    ::testing::Values(NameCase{"COM1", "/dev/ttyS0"}, NameCase{"COM5", "/dev/ttyS4"},
                      NameCase{"COM20", "/dev/ttyS19"}, NameCase{"COM0", ""}, NameCase{"COM21", ""},
                      NameCase{"COM05", ""}, NameCase{"COM", ""}, NameCase{"COM-1", ""},
                      NameCase{"com1", ""}, NameCase{"foo", ""}, NameCase{"", ""},
                      NameCase{"/dev/ttyUSB0", "/dev/ttyUSB0"}));

TEST(SerialOpen, NameOfNoDeviceFails) {
    SerialHandle handle;
    int error = 0;
    EXPECT_EQ(OpenSerialPort(handle, "foo", 4, &error), 0);
    EXPECT_EQ(OpenSerialPort(handle, "/dev/quillmere-no-such-port", 4, &error), 0);
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(handle.held());
}

// A mistyped path to a file must not be opened as a port: the frame and the image would be
// written over the file's first bytes.
TEST(SerialOpen, PathThatIsNoTerminalIsRefusedAndLeftUntouched) {
    TempDir dir;
    const Bytes content = MakeImage(64);
    const std::string file = dir.Write("firmware.bin", content);
    SerialHandle handle;
    int error = 0;
    EXPECT_EQ(OpenSerialPort(handle, file, 4, &error), 0);
    EXPECT_EQ(error, ENOTTY);
    EXPECT_FALSE(handle.held());
    EXPECT_EQ(OpenSerialPort(handle, "/dev/null", 4, &error), 0);
    EXPECT_EQ(error, ENOTTY);

    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    LinkSettings settings;
    settings.mode = LinkMode::Serial;
    settings.portName = file;
    settings.baudIndex = 4;
    EXPECT_EQ(link.OpenLink(settings), 0);
    std::ifstream in(file, std::ios::binary);
    const Bytes after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, content);
}

// ---- exclusive use ----------------------------------------------------------------------------

TEST(SerialOpen, RefusedWhileAnotherOpenerHoldsThePort) {
    PtyPair pty;
    SerialHandle first;
    ASSERT_EQ(OpenSerialPort(first, pty.slavePath(), 4), 1);
    SerialHandle second;
    int error = 0;
    EXPECT_EQ(OpenSerialPort(second, pty.slavePath(), 4, &error), 0);
    EXPECT_EQ(error, EBUSY);
    EXPECT_FALSE(second.held());
    // A handle that holds a port refuses a second open and keeps its port.
    EXPECT_EQ(OpenSerialPort(first, pty.slavePath(), 0), 0);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(SlaveSpeed(pty), static_cast<speed_t>(B115200));
    CloseSerialPort(first);
    EXPECT_EQ(OpenSerialPort(second, pty.slavePath(), 4), 1) << "the close released the port";
    CloseSerialPort(second);
}

TEST(SerialOpen, RefusedWhileAnotherProgramLocksThePort) {
    PtyPair pty;
    UniqueFd other(::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    SerialHandle handle;
    EXPECT_EQ(OpenSerialPort(handle, pty.slavePath(), 4), 0);
    EXPECT_FALSE(handle.held());
    other.reset();
    EXPECT_EQ(OpenSerialPort(handle, pty.slavePath(), 4), 1);
    CloseSerialPort(handle);
}

// ---- writes -----------------------------------------------------------------------------------

// A block at 9600 baud returns only once its wire time has passed (1029 * 10 / 9600 s), so the
// reader's answer cannot be flushed by the read that follows.
TEST(SerialWriteTiming, BlockAt9600WaitsForItsWireTime) {
    PtyPair pty;
    RecordingFrontEnd frontEnd;
    SerialHandle handle;
    ASSERT_EQ(OpenSerialPort(handle, pty.slavePath(), 0), 1);
    const Bytes block = MakeImage(1029);
    Bytes atReader;
    std::thread reader([&] { atReader = ReadMaster(pty, block.size()); });
    frontEnd.StartWaitTiming();
    const auto start = SteadyClock::now();
    const int written = SerialWrite(handle, frontEnd, block.data(), 1029);
    const double elapsed = MsSince(start);
    const auto gap = frontEnd.LargestWaitGap();
    const auto typicalGap = frontEnd.WaitGapQuantile(0.5);
    reader.join();
    EXPECT_EQ(written, 1029);
    EXPECT_GE(elapsed, 1029.0 * 10 * 1000 / 9600);
    EXPECT_LT(elapsed, 1029.0 * 100 + 500 + 1000);  // it ends
    EXPECT_EQ(atReader, block);
    EXPECT_LE(typicalGap, kTypicalHookGap);
    EXPECT_LE(gap, kLargestHookGap);
    EXPECT_TRUE(frontEnd.events().empty());
    CloseSerialPort(handle);
}

// ---- reads ------------------------------------------------------------------------------------

TEST(SerialReadDiscard, InputQueuedBeforeTheReadIsDropped) {
    PtyPair pty;
    RecordingFrontEnd frontEnd;
    SerialHandle handle;
    ASSERT_EQ(OpenSerialPort(handle, pty.slavePath(), 4), 1);
    WriteMaster(pty, {0xAA, 0xBB, 0xCC});
    pollfd pfd{pty.slave.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1) << "the old bytes never reached the port";

    std::thread reader = WriteMasterLater(pty, {0x01, 0x02, 0x03}, 50ms);
    std::uint8_t got[3] = {};
    EXPECT_EQ(SerialRead(handle, frontEnd, got, 3), 3);
    reader.join();
    EXPECT_EQ(Bytes(got, got + 3), (Bytes{0x01, 0x02, 0x03}));
    CloseSerialPort(handle);
}

struct ShortReadCase {
    Bytes arriving;  // sent shortly after the read began
};

class SerialReadLimit : public ::testing::TestWithParam<ShortReadCase> {};

// A read for 5 bytes gives what came after 1000 ms, without a message, and keeps calling the
// wait hook meanwhile.
TEST_P(SerialReadLimit, GivesWhatCameAfterOneSecond) {
    PtyPair pty;
    RecordingFrontEnd frontEnd;
    SerialHandle handle;
    ASSERT_EQ(OpenSerialPort(handle, pty.slavePath(), 4), 1);
    std::thread reader = WriteMasterLater(pty, GetParam().arriving, 50ms);
    std::uint8_t got[5] = {};
    frontEnd.StartWaitTiming();
    const auto start = SteadyClock::now();
    const int count = SerialRead(handle, frontEnd, got, 5);
    const double elapsed = MsSince(start);
    const auto gap = frontEnd.LargestWaitGap();
    const auto typicalGap = frontEnd.WaitGapQuantile(0.5);
    reader.join();
    EXPECT_EQ(count, static_cast<int>(GetParam().arriving.size()));
    EXPECT_EQ(Bytes(got, got + count), GetParam().arriving);
    EXPECT_GE(elapsed, 1000.0);
    EXPECT_LT(elapsed, 2000.0);
    EXPECT_LE(typicalGap, kTypicalHookGap);
    EXPECT_LE(gap, kLargestHookGap);
    EXPECT_TRUE(frontEnd.events().empty());
    CloseSerialPort(handle);
}

INSTANTIATE_TEST_SUITE_P(Table, SerialReadLimit,
                         ::testing::Values(ShortReadCase{{}}, ShortReadCase{{0x00, 0x11, 0x13}}));

// ---- closed port ------------------------------------------------------------------------------

TEST(SerialClosed, ReadAndWriteShowComNotOpen) {
    PtyPair pty;
    RecordingFrontEnd frontEnd;
    SerialHandle handle;
    ASSERT_EQ(OpenSerialPort(handle, pty.slavePath(), 4), 1);
    CloseSerialPort(handle);
    EXPECT_FALSE(handle.held());
    std::uint8_t byte = 0x42;
    EXPECT_EQ(SerialRead(handle, frontEnd, &byte, 1), 0);
    EXPECT_EQ(SerialWrite(handle, frontEnd, &byte, 1), 0);
    EXPECT_EQ(frontEnd.events(),
              (std::vector<std::string>{"ShowMessage:COM not Open", "ShowMessage:COM not Open"}));
}

// Through the link: a serial read after CloseLink reaches the port and shows its message; the
// writes stop at the link's connected flag and send nothing.
TEST(SerialClosed, LinkAfterCloseInSerialMode) {
    PtyPair pty;
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    LinkSettings settings;
    settings.mode = LinkMode::Serial;
    settings.portName = pty.slavePath();
    settings.baudIndex = 4;
    ASSERT_EQ(link.OpenLink(settings), 1);
    EXPECT_TRUE(link.HoldsSerialPort());
    link.CloseLink(LinkMode::Serial);
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.HoldsSerialPort());
    const std::uint8_t frame[3] = {1, 2, 3};
    EXPECT_EQ(link.SendFrame(LinkMode::Serial, frame, 3), 0);
    EXPECT_EQ(link.WriteByte(LinkMode::Serial, 0x06), -1);
    link.WriteBlock(LinkMode::Serial, frame, 3);
    EXPECT_EQ(link.ReadByte(LinkMode::Serial), -1);
    EXPECT_EQ(frontEnd.events(), (std::vector<std::string>{"ShowMessage:COM not Open"}));
    pollfd pfd{pty.master.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "a closed link sent bytes";
}

TEST(SerialClosed, OpenOfMissingPortKeepsSerialModeAndHoldsNothing) {
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    LinkSettings settings;
    settings.mode = LinkMode::Serial;
    settings.portName = "/dev/quillmere-no-such-port";
    EXPECT_EQ(link.OpenLink(settings), 0);
    EXPECT_EQ(link.mode(), LinkMode::Serial);
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.HoldsSerialPort());
    EXPECT_TRUE(frontEnd.events().empty());
}

}  // namespace
}  // namespace quill::test
