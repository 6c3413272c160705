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
#include <charconv>

#include "link/frontend.h"
#include "link/wait.h"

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
        if (baudIndex >= 0 && baudIndex < static_cast<std::int32_t>(std::size(kBaudRates))) {
            const speed_t speed = SpeedConstant(kBaudRates[baudIndex]);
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

void SetError(int* osError, int value) {
    if (osError != nullptr) {
        *osError = value;
    }
}

}  // namespace

std::string SerialDevicePath(std::string_view portName) {
    if (!portName.empty() && portName.front() == '/') {
        return std::string(portName);
    }
    if (portName.size() > 3 && portName.substr(0, 3) == "COM") {
        int number = 0;
        const auto digits = portName.substr(3);
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec == std::errc() && end == digits.data() + digits.size() && digits.front() != '0' &&
            number >= 1 && number <= 20) {
            return "/dev/ttyS" + std::to_string(number - 1);
        }
    }
    return {};
}

int OpenSerialPort(SerialHandle& handle, std::string_view portName, std::int32_t baudIndex,
                   int* osError) {
    if (handle.held()) {
        SetError(osError, EBUSY);
        return 0;
    }
    const std::string path = SerialDevicePath(portName);
    if (path.empty()) {
        SetError(osError, ENOENT);
        return 0;
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        SetError(osError, errno);
        return 0;
    }
    // Only a terminal is a serial port: a mistyped path to a regular file must never have the
    // frame and the image written into it.
    if (::isatty(fd.get()) == 0) {
        SetError(osError, ENOTTY);
        return 0;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        SetError(osError, errno == EWOULDBLOCK ? EBUSY : errno);
        return 0;
    }
    if (::ioctl(fd.get(), TIOCEXCL) != 0) {
        SetError(osError, errno);
        return 0;
    }
    struct stat st {};
    // Unix98 pty slaves have majors 136 to 143.
    handle.pseudoTerminal = ::fstat(fd.get(), &st) == 0 && S_ISCHR(st.st_mode) &&
                            major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    handle.fd = std::move(fd);
    Configure(handle, baudIndex);
    return 1;
}

int SerialWrite(SerialHandle& handle, FrontEnd& frontEnd, const std::uint8_t* bytes, int count,
                int* osError) {
    if (!handle.held()) {
        frontEnd.ShowMessage("COM not Open");
        return 0;
    }
    const int fd = handle.fd.get();
    // Once a stop is asked for, what is still queued is the tool's own give-up (the CANs before
    // this one): it must reach the reader, so nothing is discarded then.
    if (!handle.pseudoTerminal && !frontEnd.CancelRequested()) {
        ::tcflush(fd, TCOFLUSH);
    }
    const auto begin = Clock::now();
    const auto deadline =
        begin + std::chrono::milliseconds(static_cast<std::int64_t>(count) * kWritePerByteMs +
                                          kWriteConstantMs);
    int written = 0;
    while (written < count) {
        const ssize_t n = ::write(fd, bytes + written, static_cast<size_t>(count - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            SetError(osError, errno);
            frontEnd.ShowMessage("Write COM ERROR");
            return 0;
        }
        if (Clock::now() >= deadline) {
            return written;  // ran out of time: the count taken so far, no message
        }
        if (frontEnd.CancelRequested()) {
            return written;  // a stop was asked for: no more waiting
        }
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, PollSliceMs(deadline));
        frontEnd.OnWait();
    }
    // Wait for the bytes to leave: the queue empty and their wire time (10 bits a byte) passed.
    const auto floor = handle.bitsPerSecond > 0
                           ? begin + std::chrono::microseconds(static_cast<std::int64_t>(count) *
                                                               10 * 1000000 / handle.bitsPerSecond)
                           : begin;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
            queued = 0;
        }
        if (queued <= 0 && now >= floor) {
            break;
        }
        const auto until = queued > 0 ? std::min(deadline, now + std::chrono::milliseconds(1))
                                      : std::min(deadline, floor);
        if (!WaitUntil(frontEnd, until)) {
            break;  // a stop was asked for; CloseSerialPort lets the queue drain
        }
    }
    return written;
}

int SerialRead(SerialHandle& handle, FrontEnd& frontEnd, std::uint8_t* buffer, int count,
               int* osError) {
    if (!handle.held()) {
        frontEnd.ShowMessage("COM not Open");
        return 0;
    }
    const int fd = handle.fd.get();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReadLimitMs);
    ::tcflush(fd, TCIFLUSH);
    int got = 0;
    bool hungUp = false;  // the last poll reported the device gone
    while (got < count) {
        const ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(count - got));
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            SetError(osError, errno);
            frontEnd.ShowMessage("Read COM ERROR");
            return 0;
        }
        if (hungUp) {
            // The device went away (an adapter unplugged, the far end of a pty closed) and
            // nothing is left to read. A hung-up tty reports POLLIN as well and reads 0 at
            // once, so without this the loop would spin until the deadline.
            SetError(osError, EIO);
            frontEnd.ShowMessage("Read COM ERROR");
            return 0;
        }
        const int slice = PollSliceMs(deadline);
        if (slice == 0) {
            break;
        }
        if (frontEnd.CancelRequested()) {
            return 0;  // a stop was asked for: the read ends with nothing
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, slice);
        frontEnd.OnWait();
        hungUp = ready > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return got;
}

void CloseSerialPort(SerialHandle& handle) {
    if (!handle.held()) {
        return;
    }
    const int fd = handle.fd.get();
    // Every write waits for its bytes to leave, except one cut short by a stop request: its
    // bytes (the CANs that give a transfer up) still get the time to go out before the discard.
    const auto drainUntil = Clock::now() + std::chrono::milliseconds(kWriteConstantMs);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0 || Clock::now() >= drainUntil) {
            break;
        }
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 1);
    }
    ::tcflush(fd, handle.pseudoTerminal ? TCIFLUSH : TCIOFLUSH);
    ::ioctl(fd, TIOCNXCL);
    handle.fd.reset();
    handle.bitsPerSecond = 0;
    handle.pseudoTerminal = false;
}

}  // namespace quill
