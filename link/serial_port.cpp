#include "link/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "link/frontend.h"

namespace quill {
namespace {

speed_t SpeedConstant(int bitsPerSecond) {
    switch (bitsPerSecond) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

int SpeedValue(speed_t speed) {
    switch (speed) {
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        case B921600:
            return 921600;
        default:
            return 0;
    }
}

// Applies the line settings. Failures are not reported: once the device is open the port is
// used with whatever it accepted.
void Configure(SerialHandle& handle, std::int32_t baudIndex) {
    const int fd = handle.fd.get();
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD | CS8;
        tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (const int rate = BaudRateOfIndex(baudIndex); rate > 0) {
            const speed_t speed = SpeedConstant(rate);
            ::cfsetispeed(&tio, speed);
            ::cfsetospeed(&tio, speed);
        }
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    termios now{};
    handle.bitsPerSecond = ::tcgetattr(fd, &now) == 0 ? SpeedValue(::cfgetospeed(&now)) : 0;
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines);  // a pty has no modem lines; that is fine
    ::tcflush(fd, TCIOFLUSH);
}

}  // namespace

LinkResult OpenSerialHandle(SerialHandle& handle, std::string_view portName,
                            std::int32_t baudIndex) {
    const auto failed = [](int error) { return LinkResult{0, LinkError::Failed, error}; };
    if (handle.held()) {
        return failed(EBUSY);
    }
    const std::string path = SerialDevicePath(portName);
    if (path.empty()) {
        return failed(ENOENT);
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return failed(errno);
    }
    // Only a terminal is a serial port: a mistyped path to a regular file must never have the
    // frame and the image written into it.
    if (::isatty(fd.get()) == 0) {
        return failed(ENOTTY);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return failed(errno == EWOULDBLOCK ? EBUSY : errno);
    }
    if (::ioctl(fd.get(), TIOCEXCL) != 0) {
        return failed(errno);
    }
    struct stat st {};
    // Unix98 pty slaves have majors 136 to 143.
    handle.pseudoTerminal = ::fstat(fd.get(), &st) == 0 && S_ISCHR(st.st_mode) &&
                            major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    handle.fd = std::move(fd);
    Configure(handle, baudIndex);
    return {};
}

int OpenSerialPort(SerialHandle& handle, std::string_view portName, std::int32_t baudIndex,
                   int* osError) {
    const LinkResult r = OpenSerialHandle(handle, portName, baudIndex);
    if (!r.ok() && osError != nullptr) {
        *osError = r.osError;
    }
    return r.ok() ? 1 : 0;
}

void CloseSerialPort(SerialHandle& handle) {
    if (!handle.held()) {
        return;
    }
    const int fd = handle.fd.get();
    ::tcflush(fd, handle.pseudoTerminal ? TCIFLUSH : TCIOFLUSH);
    ::ioctl(fd, TIOCNXCL);
    handle.fd.reset();
    handle.bitsPerSecond = 0;
    handle.pseudoTerminal = false;
}

namespace {

// What a failed serial read or write means: the device went away, or another error.
LinkResult SerialFailure(const LinkResult& r) {
    if (r.error == LinkError::PeerClosed) {
        return {0, LinkError::Gone, EIO};
    }
    switch (r.osError) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
            return {0, LinkError::Gone, r.osError};
        default:
            return {0, LinkError::Failed, r.osError};
    }
}

// The reader's cancel (XMODEM's CAN): never dropped as a stale answer.
constexpr std::uint8_t kCancelByte = 0x18;

Clock::duration WireTime(int count, int bitsPerSecond) {
    if (bitsPerSecond <= 0) {
        return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
        static_cast<std::int64_t>(count) * 10 * 1000000000 / bitsPerSecond));
}

}  // namespace

LinkResult SerialTransport::Open(std::string_view portName, std::int32_t baudIndex) {
    if (held()) {
        return {0, LinkError::Failed, EBUSY};
    }
    if (const LinkResult r = OpenSerialHandle(handle_, portName, baudIndex); !r.ok()) {
        return r;
    }
    device_.emplace(handle_.fd.get(), FdChannel::Kind::Terminal);
    channel_ = &*device_;
    bitsPerSecond_ = handle_.bitsPerSecond;
    return {};
}

void SerialTransport::OpenOn(Channel& line, std::int32_t baudIndex) {
    channel_ = &line;
    bitsPerSecond_ = BaudRateOfIndex(baudIndex);
    line.DiscardInput();
}

LinkResult SerialTransport::TakeWaiting(std::uint8_t* buffer, int count) {
    if (!held() || count <= 0) {
        return {0, held() ? LinkError::None : LinkError::NotOpen};
    }
    int got = 0;
    if (kept_ >= 0) {
        buffer[got++] = static_cast<std::uint8_t>(kept_);
        kept_ = -1;
    }
    if (got < count) {
        const LinkResult r = channel_->Read(buffer + got, count - got);
        got += r.count;  // a failure shows in the write or the read that follows
    }
    return {got};
}

LinkResult SerialTransport::Write(const std::uint8_t* bytes, int count) {
    if (!held()) {
        return {0, LinkError::NotOpen};
    }
    Channel& line = *channel_;
    kept_ = -1;
    line.DiscardInput();  // it came before this message: never an answer to it
    // Once a stop is asked for, what is still queued is the tool's own give-up (the CANs before
    // this one): it must reach the reader, so no output is discarded then.
    if (!handle_.pseudoTerminal && !StopReached(frontEnd_, stopAt_)) {
        line.DiscardOutput();
    }
    const TimePoint begin = line.Now();
    const TimePoint deadline =
        begin + Ms(static_cast<std::int64_t>(count) * kWritePerByteMs + kWriteConstantMs);
    int written = 0;
    while (written < count) {
        const LinkResult r = line.Write(bytes + written, count - written);
        if (r.count > 0) {
            written += r.count;
            continue;
        }
        if (r.error != LinkError::None) {
            return SerialFailure(r);
        }
        const LinkResult w = WaitOn(line, frontEnd_, WaitFor::Writable, deadline, stopAt_);
        if (w.error == LinkError::Cancelled) {
            return {written, LinkError::Cancelled};
        }
        if (w.error == LinkError::TimedOut) {
            return {written};  // ran out of time: the count taken so far
        }
    }
    // The bytes leave: the queue empties and their wire time passes, unless the reader has
    // answered already (its answer stays queued for the next read).
    const TimePoint floor = begin + WireTime(count, bitsPerSecond_);
    // On a line that paces its bytes the reader has the last byte of this write no sooner than
    // the wire time of the ones before it, so its answer cannot come sooner; the second byte of
    // a doubled answer comes a byte time after the first, which was read before this write.
    const TimePoint earliest = begin + WireTime(count - 1, bitsPerSecond_);
    const TimePoint pairWindow = earliest - WireTime(1, bitsPerSecond_) / 2;
    const bool watchPairs = lastRead_ >= 0 && !fastLine_ && bitsPerSecond_ > 0 && count >= 3;
    // An early byte shows a fast line only when the last write was answered: otherwise it may be
    // that write's answer, late.
    const bool lastAnswered = readSinceWrite_;
    readSinceWrite_ = false;
    int dropped = 0;
    for (;;) {
        const TimePoint now = line.Now();
        const int queued = line.OutputQueued();
        if (now >= deadline || (queued <= 0 && now >= floor)) {
            break;
        }
        const TimePoint until =
            queued > 0 ? std::min(deadline, now + Ms(1)) : std::min(deadline, floor);
        const LinkResult w = WaitOn(line, frontEnd_, WaitFor::Readable, until, stopAt_);
        if (w.error != LinkError::TimedOut) {
            const bool readable = w.error == LinkError::None && w.ready.readable();
            // While bytes of this write still wait to leave, the reader cannot have the whole
            // message: what comes now answers an earlier one (a late answer to a copy before).
            // A CAN is kept: the reader may be giving up as it reads.
            if (readable && !handle_.pseudoTerminal && line.OutputQueued() > 0) {
                if (DropWaitingByte(line, Drop::Early)) {
                    ++dropped;
                    continue;
                }
                break;  // the CAN, kept for the next read
            }
            if (readable && watchPairs && line.Now() < pairWindow &&
                DropWaitingByte(line, Drop::Repeat)) {
                ++dropped;
                continue;  // the second byte of the last answer: not this write's answer
            }
            if (w.error == LinkError::None && line.Now() < earliest && lastAnswered) {
                fastLine_ = true;  // answered before the bytes could have arrived
            }
            break;  // answered (or hung up: the next read tells), or a stop was asked for
        }
    }
    LinkResult r{written};
    r.dropped = dropped;
    return r;
}

// Takes the byte waiting on the line and drops it (showing it to the tap), unless `which` keeps
// it for the next read: a CAN (Early: the reader may be giving up as it reads), or anything but
// a repeat of the last byte read (Repeat: only the second half of a doubled answer goes). True
// when one was dropped.
bool SerialTransport::DropWaitingByte(Channel& line, Drop which) {
    std::uint8_t byte = 0;
    const LinkResult r = line.Read(&byte, 1);
    if (r.count != 1) {
        return false;
    }
    const bool keep = which == Drop::Early ? byte == kCancelByte : byte != lastRead_;
    if (keep) {
        kept_ = byte;
        return false;
    }
    if (tap_ != nullptr) {
        tap_->OnDropped(&byte, 1);
    }
    return true;
}

LinkResult SerialTransport::Read(std::uint8_t* buffer, int count) {
    return ReadWithin(buffer, count, Ms(kReadLimitMs));
}

LinkResult SerialTransport::ReadWithin(std::uint8_t* buffer, int count, Clock::duration limit) {
    if (!held()) {
        return {0, LinkError::NotOpen};
    }
    Channel& line = *channel_;
    const TimePoint deadline = line.Now() + std::min<Clock::duration>(limit, Ms(kReadLimitMs));
    int got = 0;
    if (kept_ >= 0 && count > 0) {
        buffer[got++] = static_cast<std::uint8_t>(kept_);
        kept_ = -1;
    }
    bool hungUp = false;  // the last wait reported the device gone
    while (got < count) {
        const LinkResult r = line.Read(buffer + got, count - got);
        if (r.count > 0) {
            got += r.count;
            continue;
        }
        if (r.error != LinkError::None) {
            return SerialFailure(r);
        }
        if (hungUp) {
            // A hung-up line that has nothing left to read: without this the loop would spin
            // until the deadline, as poll() keeps reporting the hang-up.
            return {0, LinkError::Gone, EIO};
        }
        const LinkResult w = WaitOn(line, frontEnd_, WaitFor::Readable, deadline, stopAt_);
        if (w.error == LinkError::Cancelled) {
            return {0, LinkError::Cancelled};
        }
        if (w.error == LinkError::TimedOut) {
            break;
        }
        hungUp = w.ready.hangup();  // bytes still queued are read first
    }
    if (got > 0) {
        lastRead_ = buffer[got - 1];
        readSinceWrite_ = true;
    }
    return {got};
}

Clock::duration SerialTransport::BehindWindow() const {
    if (fastLine_ || bitsPerSecond_ <= 0) {
        return Clock::duration::zero();  // both bytes of a pair come at once here
    }
    return 3 * WireTime(1, bitsPerSecond_);  // the second comes a byte time behind the first
}

void SerialTransport::Close() {
    if (!held()) {
        return;
    }
    // Every write waits for its bytes to leave, except one cut short by a stop request: its
    // bytes (the CANs that give a transfer up) still get the time to go out before the discard.
    Channel& line = *channel_;
    const TimePoint drainUntil = line.Now() + Ms(kWriteConstantMs);
    while (line.OutputQueued() > 0 && line.Now() < drainUntil) {
        line.Wait(WaitFor::Nothing, std::min(drainUntil, line.Now() + Ms(1)), -1);
        frontEnd_.OnWait();
    }
    // The close's discards go through the channel, so a line given instead sees them as a device
    // does (CloseSerialPort repeats them on the descriptor for its other callers).
    line.DiscardInput();
    if (!handle_.pseudoTerminal) {
        line.DiscardOutput();
    }
    CloseSerialPort(handle_);
    device_.reset();
    channel_ = nullptr;
    bitsPerSecond_ = 0;
    kept_ = -1;
    lastRead_ = -1;
    readSinceWrite_ = true;
    fastLine_ = false;
}

}  // namespace quill
