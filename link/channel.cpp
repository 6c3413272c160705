/*
 * FdChannel's byte moves, waits and discards on a terminal or socket descriptor. Reads and writes
 * retry when a signal interrupts them, report "nothing now" as an empty result when the call would
 * block, and turn any other error into {Failed, errno}. Socket calls ask for no blocking per call
 * with MSG_DONTWAIT, and the send also asks for no SIGPIPE with MSG_NOSIGNAL. The discards and the
 * output queue size act only on a terminal; on a socket they do nothing or report 0.
 */
#include "link/channel.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace quill {

LinkResult FdChannel::Read(std::uint8_t* buffer, int count) {
    for (;;) {
        const ssize_t n = kind_ == Kind::Socket
                              ? ::recv(fd_, buffer, static_cast<size_t>(count), MSG_DONTWAIT)
                              : ::read(fd_, buffer, static_cast<size_t>(count));
        if (n > 0) {
            return {static_cast<int>(n)};
        }
        if (n == 0) {
            // A socket's orderly close. A raw terminal (VMIN 0) reads 0 when nothing is there;
            // that it hung up is told by poll() (Ready::hangup()), and the serial rules act on that.
            return kind_ == Kind::Socket ? LinkResult{0, LinkError::PeerClosed} : LinkResult{};
        }
        // A signal interrupted the call before anything moved, so the call is made again instead
        // of being reported as an error.
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {};
        }
        return {0, LinkError::Failed, errno};
    }
}

LinkResult FdChannel::Write(const std::uint8_t* bytes, int count) {
    for (;;) {
        const ssize_t n = kind_ == Kind::Socket ? ::send(fd_, bytes, static_cast<size_t>(count),
                                                         MSG_NOSIGNAL | MSG_DONTWAIT)
                                                : ::write(fd_, bytes, static_cast<size_t>(count));
        // A write that moved 0 bytes is returned as {0, None}, the same as "nothing now", so the
        // caller waits and tries again.
        if (n >= 0) {
            return {static_cast<int>(n)};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {};
        }
        return {0, LinkError::Failed, errno};
    }
}

Ready FdChannel::Wait(WaitFor events, TimePoint until, int stopFd) {
    // WaitFor::Nothing hands -1 in place of the line's descriptor, so the wait ends only on the
    // deadline or the stop.
    return WaitReady(events == WaitFor::Nothing ? -1 : fd_, events, until, stopFd);
}

void FdChannel::DiscardInput() {
    if (kind_ == Kind::Terminal) {
        ::tcflush(fd_, TCIFLUSH);
    }
}

void FdChannel::DiscardOutput() {
    if (kind_ == Kind::Terminal) {
        ::tcflush(fd_, TCOFLUSH);
    }
}

int FdChannel::OutputQueued() {
    int queued = 0;
    // A socket, or a failed TIOCOUTQ query, reports 0, as the interface allows where the queue
    // cannot be known.
    if (kind_ != Kind::Terminal || ::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
        return 0;
    }
    return queued;
}

}  // namespace quill
