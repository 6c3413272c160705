// The serial transport: its rules on simulated time (in memory, exact), and on real pty pairs
// (line settings, names, exclusivity, every byte value, the rules on a line faster than its
// nominal rate, a device that goes away).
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
#include "memory_fixtures.h"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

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

// Waits (at most 2 s) until the bytes the master wrote are readable on the tool's side.
void WaitArrived(const PtyPair& pty) {
    pollfd pfd{pty.slave.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1) << "the bytes never reached the port";
}

LinkSettings PtySettings(const PtyPair& pty, std::int32_t baudIndex = 4) {
    LinkSettings s;
    s.mode = LinkMode::Serial;
    s.portName = pty.slavePath();
    s.baudIndex = baudIndex;
    return s;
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
    DeviceLink link(frontEnd);
    ASSERT_TRUE(link.OpenLink(PtySettings(pty)).ok());
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    Bytes reversed(all.rbegin(), all.rend());

    EXPECT_EQ(frontEnd.Told(link.SendFrame(all.data(), 256)).count, 256);
    EXPECT_EQ(ReadMaster(pty, 256), all);
    WriteMaster(pty, reversed);  // the answer, after the write began: kept for the read
    Bytes got(256);
    int count = 0;
    for (int reads = 0; reads < 10 && count < 256; ++reads) {
        count += frontEnd.Told(link.ReadBytes(got.data() + count, 256 - count)).count;
    }
    EXPECT_EQ(got, reversed);
    pollfd pfd{pty.master.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 50), 0) << "the tool's side echoed input";
    EXPECT_TRUE(frontEnd.events().empty());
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
    EXPECT_FALSE(link.OpenLink(settings).ok());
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

// ---- the rule that pairs answers with messages, on a real pty ------------------------------

// A pty is far faster than its nominal rate: the reader's answer is there long before the wire
// time of the message has passed. It is kept for the read; stale input from before the message
// is not.
TEST(SerialRules, AnswerBeforeTheReadIsKeptStaleInputIsNot) {
    PtyPair pty;
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ASSERT_TRUE(link.OpenLink(PtySettings(pty, 0)).ok());  // 9600 baud: a long wire-time floor
    WriteMaster(pty, {0xAA, 0xBB, 0xCC});                // stale: before the message
    WaitArrived(pty);
    const Bytes block = MakeImage(1029);
    frontEnd.Told(link.WriteBlock(block.data(), 1029));
    EXPECT_EQ(ReadMaster(pty, 1029), block);
    WriteMaster(pty, {kCan, kCan});  // a cancel, back to back
    EXPECT_EQ(frontEnd.Told(link.ReadByte()).value(), kCan);
    EXPECT_EQ(frontEnd.Told(link.ReadByte()).value(), kCan) << "the second CAN of a pair was lost";
    EXPECT_TRUE(frontEnd.events().empty());
}

// Every write first discards the input waiting on the port, and that discard must leave the
// output alone: on a pty the bytes written before are still on their way to the far end. Once a
// stop is asked for, the give-up's three CAN go out back to back (no write waits then), and all
// three reach the reader: one CAN is no cancel.
TEST(SerialRules, InputDiscardLeavesTheUnreadOutput) {
    struct Stopping : RecordingFrontEnd {
        bool CancelRequested() override { return true; }
    };
    PtyPair pty;
    Stopping frontEnd;
    DeviceLink link(frontEnd);
    ASSERT_TRUE(link.OpenLink(PtySettings(pty)).ok());
    WriteMaster(pty, {0xAA});  // something for the discards to drop
    WaitArrived(pty);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frontEnd.Told(link.WriteByte(kCan)).count, 1);
    }
    EXPECT_EQ(ReadMaster(pty, 3), (Bytes{kCan, kCan, kCan}));
    EXPECT_TRUE(frontEnd.events().empty());
}

// The reader answers while the write still waits out its wire-time floor: the write ends with the
// answer (an answer proves the bytes arrived) and the read has it at once.
TEST(SerialRules, AnswerDuringTheWriteIsReadAtOnce) {
    PtyPair pty;
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ASSERT_TRUE(link.OpenLink(PtySettings(pty, 0)).ok());
    const Bytes block = MakeImage(1029);
    std::thread reader([&] {
        if (ReadMaster(pty, 1029).size() == 1029) {
            WriteMaster(pty, {kAck});
        }
    });
    link.WriteBlock(block.data(), 1029);
    EXPECT_EQ(link.ReadByte().value(), kAck);
    reader.join();
}

// The device goes away (the far end of the pty closes): one "Read COM ERROR", then the link is
// lost and stays silent.
TEST(SerialRules, DeviceThatGoesAwayIsReportedOnce) {
    PtyPair pty;
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ASSERT_TRUE(link.OpenLink(PtySettings(pty)).ok());
    pty.master.reset();
    const LinkResult gone = frontEnd.Told(link.ReadByte());
    EXPECT_EQ(gone.value(), -1);
    EXPECT_EQ(gone.error, LinkError::Gone);
    EXPECT_EQ(frontEnd.Told(link.ReadByte()).value(), -1);
    EXPECT_EQ(frontEnd.Told(link.WriteByte(kCan)).count, 0);
    EXPECT_EQ(frontEnd.events(), (std::vector<std::string>{"ShowMessage:Read COM ERROR"}));
    link.CloseLink();
    EXPECT_FALSE(link.HoldsSerialPort());
}

// ---- the rules on simulated time: exact limits ---------------------------------------------

struct SimSerial {
    MemoryLine line;
    MemoryFrontEnd frontEnd{line};
    MemoryChannels channels{line};
    DeviceLink link{frontEnd, &channels};
    explicit SimSerial(std::int32_t baudIndex = 4) {
        EXPECT_TRUE(link.OpenLink(MemorySettings(Transport::Pty, baudIndex)).ok());
        frontEnd.StartTiming();
    }
    TimePoint At(double ms) const {
        return MemoryLine::Epoch() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double, std::milli>(ms));
    }
};

struct ReadLimitCase {
    std::string name;
    double arrivesMs;  // one byte, this long after the read began
    int expected;      // what the read returns
};

class SerialReadLimit : public ::testing::TestWithParam<ReadLimitCase> {};

// The read gives up 1000 ms after it began: a byte just before is taken, one just after missed
// (and kept for the next read), and the wait hook comes at least every 20 ms meanwhile.
TEST_P(SerialReadLimit, OneSecondFromTheFaultSide) {
    SimSerial s;
    s.line.Deliver({0x42}, s.At(GetParam().arrivesMs));
    EXPECT_EQ(s.link.ReadByte().value(), GetParam().expected);
    const double ended = SimMs(s.line);
    if (GetParam().expected < 0) {
        EXPECT_EQ(ended, 1000.0);
        if (GetParam().arrivesMs < 2000) {
            EXPECT_EQ(s.link.ReadByte().value(), 0x42) << "the late byte is not lost";
        }
    } else {
        EXPECT_EQ(ended, GetParam().arrivesMs) << "a read returns as soon as its count came";
    }
    EXPECT_LE(s.frontEnd.LargestGap(), kWaitHookInterval);
    EXPECT_TRUE(s.frontEnd.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SerialReadLimit,
                         ::testing::Values(ReadLimitCase{"AtOnce", 0, 0x42},
                                           ReadLimitCase{"JustBefore", 999.9, 0x42},
                                           ReadLimitCase{"JustAfter", 1000.1, -1},
                                           ReadLimitCase{"MuchLater", 5000, -1}),
                         [](const auto& p) { return p.param.name; });

TEST(SerialReadLimitSim, ShortReadGivesWhatCameAfterOneSecond) {
    SimSerial s;
    s.line.Deliver({0x00, 0x11, 0x13}, s.At(50));
    std::uint8_t got[5] = {};
    EXPECT_EQ(s.link.ReadBytes(got, 5).count, 3);
    EXPECT_EQ(SimMs(s.line), 1000.0);
    EXPECT_EQ(Bytes(got, got + 3), (Bytes{0x00, 0x11, 0x13}));
}

// Input waiting when a write begins is stale and dropped; input that comes after the write began
// is kept, in order, for the reads that follow, until the next write.
TEST(SerialRulesSim, WriteDropsStaleInputAndKeepsWhatFollows) {
    SimSerial s;
    s.line.Deliver({0xAA, 0xBB}, s.At(10));
    s.line.AdvanceTo(s.At(20));
    const std::uint8_t frame[3] = {1, 2, 3};
    ASSERT_EQ(s.link.SendFrame(frame, 3).count, 3);
    EXPECT_EQ(s.line.discarded(), 2u);
    s.line.Deliver({0x01, 0x02, 0x03}, s.line.Now());
    s.line.AdvanceTo(s.line.Now() + 500ms);  // long before the read: still kept
    EXPECT_EQ(s.link.ReadByte().value(), 0x01);
    EXPECT_EQ(s.link.ReadByte().value(), 0x02);
    ASSERT_EQ(s.link.SendFrame(frame, 3).count, 3);  // the next message
    EXPECT_EQ(s.line.discarded(), 3u) << "the unread 0x03 is stale now";
    EXPECT_EQ(s.link.ReadByte().value(), -1);
}

struct FloorCase {
    std::string name;
    std::int32_t baudIndex;
    double answerMs;   // the reader's answer, this long after the write began (-1: none)
    double returnsMs;  // when the write returns
};

class SerialWriteFloor : public ::testing::TestWithParam<FloorCase> {};

// A 1029-byte block returns once its wire time at the line's rate has passed (1029 * 10 / 9600 s
// = 1071.875 ms), so the 1000 ms read that follows still hears the answer to it; an answer that
// comes earlier ends the wait and is kept.
TEST_P(SerialWriteFloor, WireTimeUnlessAnswered) {
    SimSerial s(GetParam().baudIndex);
    const Bytes block = MakeImage(1029);
    if (GetParam().answerMs >= 0) {
        s.line.Deliver({kAck}, s.At(GetParam().answerMs));
    }
    s.link.WriteBlock(block.data(), 1029);
    EXPECT_NEAR(SimMs(s.line), GetParam().returnsMs, 1e-6);
    EXPECT_LE(s.frontEnd.LargestGap(), kWaitHookInterval);
    if (GetParam().answerMs >= 0) {
        EXPECT_EQ(s.link.ReadByte().value(), kAck);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SerialWriteFloor,
                         ::testing::Values(FloorCase{"At9600", 0, -1, 1071.875},
                                           FloorCase{"At115200", 4, -1,
                                                     1029.0 * 10 * 1000 / 115200},
                                           FloorCase{"RateUnknown", -1, -1, 0},
                                           FloorCase{"AnsweredAtOnce", 0, 0.01, 0.01},
                                           FloorCase{"AnsweredEarly", 0, 300, 300}),
                         [](const auto& p) { return p.param.name; });

// A block at 9600 baud answered 999 ms after its last byte reached the reader is heard; 1001 ms
// is one read too late.
TEST(SerialWriteFloorSim, ReaderGetsTheWholeReadWindowAfterTheLastByte) {
    for (const double turnaround : {999.0, 1001.0}) {
        SimSerial s(0);
        const Bytes block = MakeImage(1029);
        s.line.Deliver({kAck}, s.At(1071.875 + turnaround));
        s.link.WriteBlock(block.data(), 1029);
        EXPECT_EQ(s.link.ReadByte().value(), turnaround < 1000 ? kAck : -1) << turnaround;
    }
}

struct QueuedCase {
    std::string name;
    std::uint8_t byte;  // what the reader sends
    double arrivesMs;   // when it reaches the tool, from the write's start
    double returnsMs;   // when the write returns
    int readBack;       // what the read after the write takes (-1: nothing)
};

class SerialWriteQueue : public ::testing::TestWithParam<QueuedCase> {};

// On a line that paces its bytes (a UART at 9600 baud: 1029 bytes leave in 1071.875 ms) the
// reader has the whole block only once its last byte has left. A byte that comes while bytes of
// the write still wait in the output queue answers an earlier message: it is dropped and the write
// waits its wire time; a CAN is kept (the reader may be giving up), and one that comes after the
// last byte left is this block's answer.
TEST_P(SerialWriteQueue, WhatComesBeforeTheLastByteLeftAnswersAnEarlierMessage) {
    const QueuedCase& c = GetParam();
    SimSerial s(0);
    s.line.PaceOutput(MemoryLine::ByteTime(9600));
    const Bytes block = MakeImage(1029);
    s.line.Deliver({c.byte}, s.At(c.arrivesMs));
    const LinkResult r = s.link.WriteBlock(block.data(), 1029);
    EXPECT_EQ(r.count, 1029);
    EXPECT_EQ(r.dropped, c.readBack < 0 ? 1 : 0);
    EXPECT_NEAR(SimMs(s.line), c.returnsMs, 1.0) << "the queue is looked at every millisecond";
    EXPECT_EQ(s.line.toolBytes().size(), 1029u) << "the block went out whole";
    EXPECT_EQ(s.link.ReadByte().value(), c.readBack);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialWriteQueue,
    ::testing::Values(QueuedCase{"AckWhileQueuedIsDropped", kAck, 300, 1071.875, -1},
                      QueuedCase{"AckJustBeforeTheLastByteLeftIsDropped", kAck, 1070.0, 1071.875,
                                 -1},
                      QueuedCase{"CanWhileQueuedIsKept", kCan, 300, 300, kCan},
                      QueuedCase{"AckAfterTheLastByteLeftIsTheAnswer", kAck, 1072.0, 1072.0, kAck}),
    [](const auto& p) { return p.param.name; });

// ---- closed port ------------------------------------------------------------------------------

TEST(SerialClosed, ReadWithNoPortShowsComNotOpen) {
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    std::uint8_t byte = 0x42;
    EXPECT_EQ(frontEnd.Told(link.ReadBytes(&byte, 1)).count, 0);
    EXPECT_EQ(frontEnd.Told(link.SendFrame(&byte, 1)).count, 0);  // not connected: nothing, silent
    EXPECT_EQ(frontEnd.events(), (std::vector<std::string>{"ShowMessage:COM not Open"}));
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
    ASSERT_TRUE(link.OpenLink(settings).ok());
    EXPECT_TRUE(link.HoldsSerialPort());
    link.CloseLink();
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.HoldsSerialPort());
    const std::uint8_t frame[3] = {1, 2, 3};
    EXPECT_EQ(frontEnd.Told(link.SendFrame(frame, 3)).count, 0);
    EXPECT_EQ(frontEnd.Told(link.WriteByte(0x06)).count, 0);
    frontEnd.Told(link.WriteBlock(frame, 3));
    EXPECT_EQ(frontEnd.Told(link.ReadByte()).value(), -1);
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
    EXPECT_FALSE(link.OpenLink(settings).ok());
    EXPECT_EQ(link.mode(), LinkMode::Serial);
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.HoldsSerialPort());
    EXPECT_TRUE(frontEnd.events().empty());
}

}  // namespace
}  // namespace quill::test
