// quillmere-bench-relay: a TCP relay on 127.0.0.1 that holds every byte a fixed time in each
// direction, to put a network's latency between the tool and a reader on one machine. It also
// timestamps the line: the time from the moment it hands the reader's ACK to the tool to the moment
// the first byte of the tool's next block reaches it (the tool's turnaround).
//
//   quillmere-bench-relay --upstream 127.0.0.1:PORT [--hold-ms MS]
//
// Prints "listening on 127.0.0.1:PORT" once the tool can connect, serves one connection, and at
// the end prints one line:
//   relay: up=BYTES down=BYTES turnarounds=N median_us=X p90_us=Y max_us=Z tool_sum_us=T
//          reader_sum_us=R late_sum_us=L
// tool_sum_us adds up the tool's turnarounds, reader_sum_us the reader's (a block or an EOT handed
// to it until its answer arrives), late_sum_us how late the relay itself forwarded its chunks past
// their hold: together with the holds they account for a transfer's time.
// Exit status 0 when both directions closed cleanly, 1 on an error or after 60 s of silence,
// 2 for a bad command line. Only loopback addresses are accepted as the upstream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loopback_upstream.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr auto kAcceptLimit = std::chrono::seconds(30);
constexpr long long kSpinUs = 400;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kSoh = 0x01;
constexpr std::uint8_t kStx = 0x02;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

struct Chunk {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
};

// One direction: bytes read from `from` wait in `queue` until due, then go to `to`.
struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    bool readClosed = false;  // EOF (or error) seen on `from`
    bool writeShut = false;   // shutdown(SHUT_WR) done on `to`
    long long bytes = 0;
};

// No Nagle delay, and the kernel's receive time on every read: holds and turnarounds count from
// the moment bytes reached the relay's socket, not from the moment the relay woke to read them.
void Configure(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

// The receive time of the last Receive(), as a wall-clock time; zero when the kernel gave none.
timespec lastStamp{};

ssize_t Receive(int fd, std::vector<std::uint8_t>& buffer) {
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &message, 0);
    lastStamp = {};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); n > 0 && c != nullptr;
         c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            std::memcpy(&lastStamp, CMSG_DATA(c), sizeof lastStamp);
        }
    }
    return n;
}

// The steady-clock time at which the bytes of the last Receive() arrived: now less how long they
// had waited in the socket, by the wall clock read at the same moment. readAt when the kernel gave
// no time.
Clock::time_point Arrival(Clock::time_point readAt) {
    if (lastStamp.tv_sec == 0) {
        return readAt;
    }
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const auto now = Clock::now();
    const auto waited = std::chrono::seconds(wall.tv_sec - lastStamp.tv_sec) +
                        std::chrono::nanoseconds(wall.tv_nsec - lastStamp.tv_nsec);
    if (waited <= Clock::duration::zero() || waited > std::chrono::seconds(1)) {
        return readAt;
    }
    return now - std::chrono::duration_cast<Clock::duration>(waited);
}

long long Micros(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in upstream{};
    bool haveUpstream = false;
    long holdMs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--upstream" && i + 1 < argc) {
            haveUpstream = quill::bench::ParseLoopbackUpstream(argv[++i], &upstream);
        } else if (arg == "--hold-ms" && i + 1 < argc) {
            holdMs = std::strtol(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr,
                         "usage: quillmere-bench-relay --upstream 127.0.0.1:PORT [--hold-ms MS]\n");
            return 2;
        }
    }
    if (!haveUpstream || holdMs < 0 || holdMs > 10000) {
        std::fprintf(stderr,
                     "quillmere-bench-relay: need --upstream 127.x.x.x:PORT, --hold-ms 0..10000\n");
        return 2;
    }
    const auto hold = std::chrono::milliseconds(holdMs);
    // Hold times are met to the microsecond, not to the default 50 us timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t localLength = sizeof local;
    if (listener.fd < 0 ||
        bind(listener.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(listener.fd, 1) != 0 ||
        getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        std::perror("quillmere-bench-relay: listen");
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", ntohs(local.sin_port));
    std::fflush(stdout);

    pollfd waitAccept{listener.fd, POLLIN, 0};
    if (poll(&waitAccept, 1, static_cast<int>(Micros(kAcceptLimit) / 1000)) != 1) {
        std::fprintf(stderr, "quillmere-bench-relay: no connection within 30 s\n");
        return 1;
    }
    Fd tool(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    Fd reader(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (tool.fd < 0 || reader.fd < 0 ||
        connect(reader.fd, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0) {
        std::perror("quillmere-bench-relay: connect upstream");
        return 1;
    }
    fcntl(reader.fd, F_SETFL, fcntl(reader.fd, F_GETFL) | O_NONBLOCK);
    Configure(tool.fd);
    Configure(reader.fd);

    Direction up{tool.fd, reader.fd, {}, false, false, 0};    // tool -> reader
    Direction down{reader.fd, tool.fd, {}, false, false, 0};  // reader -> tool
    std::vector<long long> turnarounds;
    bool ackHanded = false;
    bool blockHanded = false;  // a block or EOT went to the reader, its answer not yet back
    Clock::time_point blockTime{};
    long long readerSumUs = 0;
    long long lateSumUs = 0;
    Clock::time_point ackTime{};
    Clock::time_point lastTraffic = Clock::now();
    std::vector<std::uint8_t> buffer(65536);
    bool failed = false;

    auto finished = [&](const Direction& d) { return d.readClosed && d.queue.empty(); };
    while (!(finished(up) && finished(down))) {
        const auto now = Clock::now();
        if (now - lastTraffic > kIdleLimit) {
            std::fprintf(stderr, "quillmere-bench-relay: 60 s without traffic\n");
            failed = true;
            break;
        }
        // Deliver what is due, in order.
        for (Direction* d : {&up, &down}) {
            while (!d->queue.empty() && d->queue.front().due <= Clock::now()) {
                Chunk& c = d->queue.front();
                if (c.sent == 0) {
                    lateSumUs += Micros(Clock::now() - c.due);
                }
                const ssize_t n =
                    send(d->to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        break;
                    }
                    // The receiving side is gone: drop this direction's bytes.
                    d->queue.clear();
                    d->readClosed = true;
                    break;
                }
                if (d == &down && std::memchr(c.bytes.data() + c.sent, kAck,
                                              static_cast<std::size_t>(n)) != nullptr) {
                    ackHanded = true;
                    ackTime = Clock::now();
                }
                c.sent += static_cast<std::size_t>(n);
                if (d == &up && c.sent == c.bytes.size()) {
                    blockHanded = true;
                    blockTime = Clock::now();
                }
                if (c.sent < c.bytes.size()) {
                    break;
                }
                d->queue.pop_front();
            }
            if (d->readClosed && d->queue.empty() && !d->writeShut) {
                shutdown(d->to, SHUT_WR);
                d->writeShut = true;
            }
        }
        // Wait for input or for the next due chunk.
        pollfd watch[2] = {{tool.fd, 0, 0}, {reader.fd, 0, 0}};
        watch[0].events = static_cast<short>(up.readClosed ? 0 : POLLIN);
        watch[1].events = static_cast<short>(down.readClosed ? 0 : POLLIN);
        Clock::time_point wake = Clock::now() + std::chrono::milliseconds(100);
        for (const Direction* d : {&up, &down}) {
            if (!d->queue.empty()) {
                wake = std::min(wake, d->queue.front().due);
            }
        }
        // Sleep until shortly before the next due chunk, then poll without sleeping: a timer
        // wake-up on this kind of machine comes 0.1 to 0.3 ms late, which would add itself to
        // every hop and make the relay, not the tool, set the pace.
        const auto waitUs = Micros(wake - Clock::now()) - kSpinUs;
        // Sub-millisecond dues are met with ppoll's finer timeout.
        timespec timeout{0, 0};
        if (waitUs > 0) {
            timeout.tv_sec = waitUs / 1000000;
            timeout.tv_nsec = (waitUs % 1000000) * 1000;
        }
        const int ready = ppoll(watch, 2, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            std::perror("quillmere-bench-relay: poll");
            failed = true;
            break;
        }
        const auto readAt = Clock::now();
        for (int i = 0; i < 2; ++i) {
            Direction& d = i == 0 ? up : down;
            if ((watch[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || d.readClosed) {
                continue;
            }
            const ssize_t n = Receive(d.from, buffer);
            if (n > 0) {
                const auto arrived = Arrival(readAt);
                lastTraffic = readAt;
                d.bytes += n;
                if (i == 1 && blockHanded) {
                    readerSumUs += Micros(arrived - blockTime);
                    blockHanded = false;
                }
                if (i == 0 && ackHanded && (buffer[0] == kStx || buffer[0] == kSoh)) {
                    turnarounds.push_back(Micros(arrived - ackTime));
                    ackHanded = false;
                } else if (i == 0) {
                    ackHanded = false;
                }
                d.queue.push_back(
                    Chunk{arrived + hold,
                          std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), 0});
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                d.readClosed = true;
            }
        }
    }

    std::sort(turnarounds.begin(), turnarounds.end());
    auto at = [&](double q) {
        if (turnarounds.empty()) {
            return 0LL;
        }
        return turnarounds[static_cast<std::size_t>(q *
                                                    static_cast<double>(turnarounds.size() - 1))];
    };
    long long toolSumUs = 0;
    for (const long long t : turnarounds) {
        toolSumUs += t;
    }
    std::printf(
        "relay: up=%lld down=%lld turnarounds=%zu median_us=%lld p90_us=%lld max_us=%lld "
        "tool_sum_us=%lld reader_sum_us=%lld late_sum_us=%lld\n",
        up.bytes, down.bytes, turnarounds.size(), at(0.5), at(0.9),
        turnarounds.empty() ? 0LL : turnarounds.back(), toolSumUs, readerSumUs, lateSumUs);
    std::fflush(stdout);
    return failed ? 1 : 0;
}
