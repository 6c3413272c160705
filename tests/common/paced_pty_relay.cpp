// paced_pty_relay: a serial line with real wire time, for tests.
//
//   paced_pty_relay --baud RATE --peer DEVICE --link LINK [--limit SECONDS]
//
// Opens DEVICE (the simulator's --pty link, or any other tty) as one end of the line and makes a
// new pty pair for the tool as the other, with LINK a symbolic link to its slave. Bytes pass both
// ways no faster than RATE allows at 10 bits a byte, as on a wire: a byte is delivered one byte
// time after it came in, or one byte time after the byte before it in the same direction left,
// whichever is later, and with no other delay. A pty alone delivers a whole write at once; here
// the second byte of a pair sent back to back comes one byte time after the first, as from a
// UART.
//
// Prints "paced line at LINK" once the tool can open LINK. Ends when either side hangs up (after
// passing on what it still holds for the other side), on SIGTERM or SIGINT, or after --limit
// seconds (default 600). Exit status 0, 2 for a bad command line or a LINK that is no symbolic
// link, 1 when the line cannot be set up.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "link/unique_fd.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

using Nanos = std::int64_t;

Nanos Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Nanos{now.tv_sec} * 1000000000 + now.tv_nsec;
}

timespec ToTimespec(Nanos ns) {
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Waiting ends this far before a byte is due; the rest is spun, since a wake-up from a sleep or
// a poll comes up to some hundred microseconds late on a busy machine, and every late byte
// would make the line slower than its rate.
constexpr Nanos kSpin = 150000;
// Closer than this to a due byte, input is not waited for: a sleep and the spin take the rest.
constexpr Nanos kSleepOnly = 300000;
// What the line holds for each direction; a source that fills it is not read until it drains.
constexpr std::size_t kHeld = 65536;
// After a hang-up, what is held for the other side goes on for at most this long.
constexpr Nanos kFlushLimit = Nanos{10} * 1000000000;

// The rates the tool offers.
constexpr struct {
    long rate;
    speed_t code;
} kRates[] = {{9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

speed_t SpeedOf(long rate) {
    for (const auto& entry : kRates) {
        if (entry.rate == rate) {
            return entry.code;
        }
    }
    return B0;
}

bool MakeRaw(int fd, speed_t speed) {
    termios attributes{};
    if (tcgetattr(fd, &attributes) != 0) {
        return false;
    }
    cfmakeraw(&attributes);
    attributes.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&attributes, speed);
    cfsetospeed(&attributes, speed);
    return tcsetattr(fd, TCSANOW, &attributes) == 0;
}

// One direction of the line: the bytes held, and when the first of them is due at the far end.
class Direction {
  public:
    Direction(int to, Nanos byteTime) : to_(to), byteTime_(byteTime) {}

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == held_.size(); }
    Nanos due() const { return due_; }

    // Takes in bytes that came in at `now`.
    void Take(const std::uint8_t* bytes, std::size_t n, Nanos now) {
        if (count_ == 0) {
            due_ = std::max(now, lastLeft_) + byteTime_;
        }
        for (std::size_t i = 0; i < n; ++i) {
            held_[(head_ + count_) % held_.size()] = bytes[i];
            ++count_;
        }
    }
    std::size_t room() const { return held_.size() - count_; }

    // Passes on the first byte if it is due. False when the far end has gone.
    bool Deliver(Nanos now) {
        if (count_ == 0 || now < due_) {
            return true;
        }
        // The byte leaves when its write begins; the write's own time is part of the gap to
        // the next one.
        const Nanos leaving = Now();
        const ssize_t put = write(to_, &held_[head_], 1);
        if (put == 1) {
            head_ = (head_ + 1) % held_.size();
            --count_;
            lastLeft_ = leaving;
            due_ = lastLeft_ + byteTime_;
            return true;
        }
        if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
            due_ = now + byteTime_;  // the far end is not reading: try again a byte time on
            return true;
        }
        return false;
    }

  private:
    int to_;
    Nanos byteTime_;
    std::array<std::uint8_t, kHeld> held_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    Nanos due_ = 0;
    Nanos lastLeft_ = 0;
};

// Reads what `from` holds into `direction`. False at a hang-up (end of file, EIO, or a hang-up
// with nothing left to read).
bool ReadInto(int from, short revents, Direction& direction, Nanos now) {
    if ((revents & POLLIN) != 0 && direction.room() > 0) {
        std::uint8_t chunk[4096];
        const ssize_t got = read(from, chunk, std::min(sizeof chunk, direction.room()));
        if (got > 0) {
            direction.Take(chunk, static_cast<std::size_t>(got), now);
            return true;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        return true;
    }
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "paced_pty_relay: %s\n"
                 "usage: paced_pty_relay --baud RATE --peer DEVICE --link LINK [--limit SECONDS]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long rate = 0;
    long limitSeconds = 600;
    std::string peerPath;
    std::string linkPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--baud") {
            rate = std::strtol(value, nullptr, 10);
        } else if (flag == "--peer") {
            peerPath = value;
        } else if (flag == "--link") {
            linkPath = value;
        } else if (flag == "--limit") {
            limitSeconds = std::strtol(value, nullptr, 10);
        } else {
            return Usage("unknown flag");
        }
    }
    if (argc % 2 != 1 || SpeedOf(rate) == B0 || peerPath.empty() || linkPath.empty() ||
        limitSeconds <= 0) {
        return Usage("bad command line");
    }
    const speed_t speed = SpeedOf(rate);
    const Nanos byteTime = Nanos{10} * 1000000000 / rate;

    // Sleeps end when they were asked to, not up to 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The signals come only inside ppoll, so none is lost between a check and a wait.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);

    quill::UniqueFd peer(open(peerPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (peer.get() < 0 || !MakeRaw(peer.get(), speed)) {
        std::fprintf(stderr, "paced_pty_relay: cannot open %s: %s\n", peerPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    int masterFd = -1;
    int slaveFd = -1;
    char slaveName[PATH_MAX] = {};
    if (openpty(&masterFd, &slaveFd, slaveName, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "paced_pty_relay: no pty: %s\n", std::strerror(errno));
        return 1;
    }
    quill::UniqueFd master(masterFd);
    quill::UniqueFd slave(slaveFd);
    fcntl(master.get(), F_SETFL, fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    MakeRaw(slave.get(), speed);
    // The tool's open of the slave is the sign that the line is in use: until then the master
    // shows a hang-up, and afterwards a hang-up means the tool has closed it.
    quill::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.get() < 0 || inotify_add_watch(watch.get(), slaveName, IN_OPEN) < 0) {
        std::fprintf(stderr, "paced_pty_relay: cannot watch %s: %s\n", slaveName,
                     std::strerror(errno));
        return 1;
    }
    slave.reset();

    struct stat existing {};
    if (lstat(linkPath.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            std::fprintf(stderr, "paced_pty_relay: %s exists and is no symbolic link\n",
                         linkPath.c_str());
            return 2;
        }
        unlink(linkPath.c_str());
    }
    if (symlink(slaveName, linkPath.c_str()) != 0) {
        std::fprintf(stderr, "paced_pty_relay: cannot make %s: %s\n", linkPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("paced line at %s\n", linkPath.c_str());
    std::fflush(stdout);

    Direction toTool(master.get(), byteTime);
    Direction toPeer(peer.get(), byteTime);
    bool toolOpened = false;
    bool toolGone = false;
    bool peerGone = false;
    const Nanos end = Now() + Nanos{limitSeconds} * 1000000000;
    Nanos flushEnd = end;
    while (g_stop == 0) {
        Nanos now = Now();
        if (now >= end || now >= flushEnd) {
            break;
        }
        if ((!toPeer.empty() && !peerGone && !toPeer.Deliver(now)) ||
            (!toTool.empty() && !toolGone && !toTool.Deliver(now))) {
            break;  // the far end went away with bytes still for it
        }
        if (toolGone || peerGone) {
            // The other side still gets what was on its way to it.
            if ((peerGone || toPeer.empty()) && (toolGone || toTool.empty())) {
                break;
            }
            flushEnd = std::min(flushEnd, now + kFlushLimit);
        }
        Nanos due = end;
        if (!toPeer.empty() && !peerGone) {
            due = std::min(due, toPeer.due());
        }
        if (!toTool.empty() && !toolGone) {
            due = std::min(due, toTool.due());
        }
        now = Now();
        if (due - now <= kSleepOnly) {
            if (due - now > kSpin) {
                const timespec until = ToTimespec(due - kSpin);
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
            }
            while (Now() < due) {
            }
            continue;
        }
        pollfd fds[3] = {{watch.get(), POLLIN, 0},
                         {peer.get(), static_cast<short>(toPeer.full() ? 0 : POLLIN), 0},
                         {master.get(), static_cast<short>(toTool.full() ? 0 : POLLIN), 0}};
        if (peerGone) {
            fds[1].fd = -1;
        }
        if (!toolOpened || toolGone) {
            fds[2].fd = -1;
        }
        const Nanos wait = std::min<Nanos>(due - now - kSleepOnly / 2, Nanos{100000000});
        const timespec timeout = ToTimespec(wait);
        const int ready = ppoll(fds, 3, &timeout, &waiting);
        if (ready <= 0) {
            continue;
        }
        now = Now();
        if ((fds[0].revents & POLLIN) != 0) {
            alignas(inotify_event) char events[1024];
            while (read(watch.get(), events, sizeof events) > 0) {
            }
            toolOpened = true;
        }
        if (fds[1].fd >= 0 && !ReadInto(peer.get(), fds[1].revents, toTool, now)) {
            peerGone = true;
        }
        if (fds[2].fd >= 0 && !ReadInto(master.get(), fds[2].revents, toPeer, now)) {
            toolGone = true;
        }
    }

    char target[PATH_MAX] = {};
    const ssize_t length = readlink(linkPath.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == slaveName) {
        unlink(linkPath.c_str());
    }
    return 0;
}
