/*
 * Implements Line, the buffered and timed byte line a session reads from and answers on. Fill
 * polls in slices of at most kSlice so the shared stop flag is checked often, reads into buffer_,
 * and stamps each byte in arrival_. Get hands bytes out from head_ to tail_ and turns an empty
 * buffer into kClosed, kStopped or kTimedOut. Send writes until everything is out, the line fails,
 * or kWriteLimit passes without progress. Answer first waits for the answer delay and, with
 * --baud, the message's wire time. Nothing here clears closed_ once it is set.
 */
#include "sim/line.h"

#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "sim/wire.h"

namespace sim {
namespace {

// Longest single poll, so that signals are seen promptly.
constexpr Ms kSlice{50};
// A write that makes no progress for this long means the line is gone.
constexpr Ms kWriteLimit{2000};

// Maps a termios speed code to bits per second; a code outside the table gives 0, which WireTime
// treats as no rate.
long SpeedToRate(speed_t speed) {
    static constexpr struct {
        speed_t code;
        long rate;
    } kSpeeds[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto& entry : kSpeeds) {
        if (entry.code == speed) {
            return entry.rate;
        }
    }
    return 0;
}

// Milliseconds for one poll: the time left, rounded up and clamped to 0..kSlice; 120 ms left gives
// 50, 3.2 ms gives 4, and a passed deadline gives 0.
int SliceMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<Ms>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, Ms{0}, kSlice).count());
}

}  // namespace

Line::Line(int fd, bool pty, long baud, long answerDelayMs, const std::atomic<int>* stop)
    : fd_(fd), pty_(pty), baud_(baud), answerDelay_(answerDelayMs), stop_(stop) {}

// An explicit baud wins. Otherwise only a pty has a rate, taken from the output speed the tool
// set, so TCP without --baud has none.
long Line::Rate() const {
    if (baud_ > 0) {
        return baud_;
    }
    if (!pty_) {
        return 0;
    }
    termios attributes{};
    if (tcgetattr(fd_, &attributes) != 0) {
        return 0;
    }
    return SpeedToRate(cfgetospeed(&attributes));
}

// 10 bits a byte: 12 bytes at 9600 give 12*10*1000000/9600 = 12500 microseconds.
Clock::duration Line::WireTime(int bytes) const {
    const long rate = Rate();
    if (rate <= 0 || bytes <= 0) {
        return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::microseconds(static_cast<long long>(bytes) * 10 * 1000000 / rate));
}

// An emptied buffer restarts at 0 so reads go to the front; the loop returns as soon as one read
// delivers bytes.
bool Line::Fill(Clock::time_point deadline) {
    if (head_ == tail_) {
        head_ = tail_ = 0;
    }
    while (!closed_) {
        if (stopped() || Clock::now() >= deadline) {
            return false;
        }
        pollfd watch{fd_, POLLIN, 0};
        const int ready = poll(&watch, 1, SliceMs(deadline));
        // A poll error other than EINTR counts as a closed line.
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            closed_ = true;
            break;
        }
        if (ready == 0) {
            continue;
        }
        if ((watch.revents & POLLIN) != 0) {
            const ssize_t got =
                read(fd_, buffer_.data() + tail_,
                     static_cast<std::size_t>(static_cast<int>(buffer_.size()) - tail_));
            if (got > 0) {
                const auto now = Clock::now();
                std::fill(arrival_.begin() + tail_, arrival_.begin() + tail_ + got, now);
                tail_ += static_cast<int>(got);
                return true;
            }
            // EAGAIN and EINTR retry; end of stream or any other read error marks the line closed.
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                closed_ = true;  // TCP end of stream, or EIO once the pty slave is closed
            }
            continue;
        }
        // POLLIN is tested first, so bytes that arrived before a hangup are still read before the
        // line counts as closed.
        if ((watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            closed_ = true;
        }
    }
    return false;
}

// Bytes already buffered are still handed out after the line closes; with nothing buffered, closed
// takes precedence over stopped and timed out.
int Line::Get(Clock::time_point deadline, Clock::time_point* arrival) {
    if (head_ == tail_ && !Fill(deadline)) {
        if (closed_) {
            return kClosed;
        }
        return stopped() ? kStopped : kTimedOut;
    }
    if (arrival != nullptr) {
        *arrival = arrival_[head_];
    }
    return buffer_[head_++];
}

bool Line::Send(const std::uint8_t* bytes, int count) {
    // The limit restarts after every write that makes progress, so only a stall of kWriteLimit
    // gives up.
    auto limit = Clock::now() + kWriteLimit;
    while (count > 0 && !closed_) {
        // MSG_NOSIGNAL keeps a vanished TCP peer from raising SIGPIPE; a pty takes a plain write.
        const ssize_t put = pty_ ? write(fd_, bytes, static_cast<std::size_t>(count))
                                 : send(fd_, bytes, static_cast<std::size_t>(count), MSG_NOSIGNAL);
        if (put > 0) {
            bytes += put;
            count -= static_cast<int>(put);
            limit = Clock::now() + kWriteLimit;
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            closed_ = true;
            break;
        }
        if (Clock::now() >= limit) {
            closed_ = true;
            break;
        }
        pollfd watch{fd_, POLLOUT, 0};
        // Waits for room, at most one slice, before trying again.
        poll(&watch, 1, SliceMs(limit));
    }
    return count == 0;
}

// Sleeps in slices of at most kSlice so the stop flag is seen between them.
bool Line::SleepUntil(Clock::time_point when) {
    while (!stopped()) {
        const auto now = Clock::now();
        if (now >= when) {
            return true;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, kSlice));
    }
    return false;
}

bool Line::Answer(const std::uint8_t* bytes, int count, Clock::time_point start, int received) {
    // A real reader answers as soon as the message is in. Only --baud (a real line's pace) and
    // --answer-delay hold the answer back; the pty's own rate does not, since a pty delivers
    // the message long before its wire time at that rate.
    Clock::time_point due = start + answerDelay_;
    // With --baud 9600, a 133-byte message holds the answer at least 133*10*1000000/9600 = 138541
    // microseconds after its first byte, plus the answer delay.
    if (baud_ > 0) {
        due += WireTime(received);
    }
    if (!SleepUntil(due)) {
        return false;
    }
    return Send(bytes, count);
}

bool Line::AnswerCancel(Clock::time_point start, int received) {
    // Both CAN in one write, back to back, as a reader sends them.
    const std::uint8_t both[2] = {kCan, kCan};
    return Answer(both, 2, start, received);
}

// The quiet window is measured again from each byte, cut at `end`, so steady input runs until the
// limit; a timeout, close or stop ends it.
int Line::Purge(Ms quiet, Ms limit) {
    const auto end = Clock::now() + limit;
    int dropped = 0;
    while (true) {
        const auto deadline = std::min(Clock::now() + quiet, end);
        const int byte = Get(deadline);
        if (byte < 0) {
            return dropped;
        }
        ++dropped;
    }
}

// A timeout ends the loop only once the line is closed, a signal arrived, or the deadline passed;
// until then it keeps waiting.
void Line::DrainUntilClosed(Clock::time_point deadline) {
    while (Get(deadline) >= 0 || (!closed_ && !stopped() && Clock::now() < deadline)) {
    }
}

}  // namespace sim
