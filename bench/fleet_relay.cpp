// quillmere-bench-fleet-relay: the latency relay for a fleet. For each --upstream it listens on a
// port of its own on 127.0.0.1, serves one connection there and holds every byte a fixed time in
// each direction before passing it on, all pairs in one poll loop.
//
//   quillmere-bench-fleet-relay --hold-ms MS --upstream 127.0.0.1:PORT [--upstream ...]
//
// Prints one "listening on 127.0.0.1:PORT" line per upstream, in order, once all listen; at the
// end "relay: pairs=N up=BYTES down=BYTES late_max_us=L". Exits 0 when every pair closed cleanly,
// 1 on an error or after 60 s of silence, 2 for a bad command line. Loopback upstreams only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loopback_upstream.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr std::size_t kMaxPairs = 4096;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

struct Chunk {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
};

struct Direction {
    std::deque<Chunk> queue;
    bool readClosed = false;
    bool writeShut = false;
    long long bytes = 0;
};

struct Pair {
    sockaddr_in upstream{};
    Fd listener;
    Fd tool;
    Fd reader;
    Direction up;    // tool -> reader
    Direction down;  // reader -> tool
    bool done() const {
        return tool.get() >= 0 && up.readClosed && up.queue.empty() && down.readClosed &&
               down.queue.empty();
    }
};

void Configure(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Sends what is due from `d` to `to`; shuts `to` down once `d` has ended and drained.
void Deliver(Direction& d, int to, long long& lateMaxUs) {
    while (!d.queue.empty() && d.queue.front().due <= Clock::now()) {
        Chunk& c = d.queue.front();
        if (c.sent == 0) {
            lateMaxUs = std::max<long long>(
                lateMaxUs,
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.due)
                    .count());
        }
        const ssize_t n = send(to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                d.queue.clear();  // the receiving side is gone
                d.readClosed = true;
            }
            break;
        }
        c.sent += static_cast<std::size_t>(n);
        if (c.sent < c.bytes.size()) {
            break;
        }
        d.queue.pop_front();
    }
    if (d.readClosed && d.queue.empty() && !d.writeShut) {
        shutdown(to, SHUT_WR);
        d.writeShut = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Pair> pairs;
    long holdMs = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--upstream" && i + 1 < argc && pairs.size() < kMaxPairs) {
            pairs.emplace_back();
            if (!quill::bench::ParseLoopbackUpstream(argv[++i], &pairs.back().upstream)) {
                holdMs = -2;
            }
        } else if (arg == "--hold-ms" && i + 1 < argc && holdMs != -2) {
            holdMs = std::strtol(argv[++i], nullptr, 10);
        } else {
            holdMs = -2;
        }
    }
    if (pairs.empty() || holdMs < 0 || holdMs > 10000) {
        std::fprintf(stderr,
                     "usage: quillmere-bench-fleet-relay --hold-ms 0..10000 --upstream "
                     "127.x.x.x:PORT [--upstream ...] (at most %zu)\n",
                     kMaxPairs);
        return 2;
    }
    const auto hold = std::chrono::milliseconds(holdMs);
    for (Pair& p : pairs) {
        p.listener = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (p.listener.get() < 0 ||
            bind(p.listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            listen(p.listener.get(), 1) != 0) {
            std::perror("quillmere-bench-fleet-relay: listen");
            return 1;
        }
    }
    for (const Pair& p : pairs) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(p.listener.get(), reinterpret_cast<sockaddr*>(&local), &length);
        std::printf("listening on 127.0.0.1:%u\n", ntohs(local.sin_port));
    }
    std::fflush(stdout);

    std::vector<std::uint8_t> buffer(65536);
    std::vector<pollfd> watch;
    std::vector<std::pair<std::size_t, int>> whose;  // pair index, 0 listener 1 tool 2 reader
    long long lateMaxUs = 0;
    auto lastTraffic = Clock::now();
    bool failed = false;
    for (;;) {
        bool all = true;
        for (Pair& p : pairs) {
            if (p.tool.get() >= 0) {
                Deliver(p.up, p.reader.get(), lateMaxUs);
                Deliver(p.down, p.tool.get(), lateMaxUs);
            }
            all = all && p.done();
        }
        if (all) {
            break;
        }
        if (Clock::now() - lastTraffic > kIdleLimit) {
            std::fprintf(stderr, "quillmere-bench-fleet-relay: 60 s without traffic\n");
            failed = true;
            break;
        }
        watch.clear();
        whose.clear();
        auto wake = Clock::now() + std::chrono::milliseconds(100);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            Pair& p = pairs[i];
            if (p.tool.get() < 0) {
                watch.push_back({p.listener.get(), POLLIN, 0});
                whose.emplace_back(i, 0);
                continue;
            }
            if (!p.up.readClosed) {
                watch.push_back({p.tool.get(), POLLIN, 0});
                whose.emplace_back(i, 1);
            }
            if (!p.down.readClosed) {
                watch.push_back({p.reader.get(), POLLIN, 0});
                whose.emplace_back(i, 2);
            }
            for (const Direction* d : {&p.up, &p.down}) {
                if (!d->queue.empty()) {
                    wake = std::min(wake, d->queue.front().due);
                }
            }
        }
        const auto waitNs = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now()).count());
        timespec timeout{static_cast<time_t>(waitNs / 1000000000),
                         static_cast<long>(waitNs % 1000000000)};
        if (ppoll(watch.data(), watch.size(), &timeout, nullptr) < 0 && errno != EINTR) {
            std::perror("quillmere-bench-fleet-relay: poll");
            failed = true;
            break;
        }
        const auto readAt = Clock::now();
        for (std::size_t k = 0; k < watch.size(); ++k) {
            if ((watch[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            Pair& p = pairs[whose[k].first];
            if (whose[k].second == 0) {
                p.tool = Fd(accept4(p.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                p.reader = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                if (p.tool.get() < 0 || p.reader.get() < 0 ||
                    connect(p.reader.get(), reinterpret_cast<sockaddr*>(&p.upstream),
                            sizeof p.upstream) != 0) {
                    std::perror("quillmere-bench-fleet-relay: connect upstream");
                    return 1;
                }
                Configure(p.tool.get());
                Configure(p.reader.get());
                p.listener.reset();
                lastTraffic = readAt;
                continue;
            }
            Direction& d = whose[k].second == 1 ? p.up : p.down;
            const ssize_t n = recv(watch[k].fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                lastTraffic = readAt;
                d.bytes += n;
                d.queue.push_back(
                    Chunk{readAt + hold,
                          std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), 0});
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                d.readClosed = true;
            }
        }
    }
    long long up = 0;
    long long down = 0;
    for (const Pair& p : pairs) {
        up += p.up.bytes;
        down += p.down.bytes;
    }
    std::printf("relay: pairs=%zu up=%lld down=%lld late_max_us=%lld\n", pairs.size(), up, down,
                lateMaxUs);
    std::fflush(stdout);
    return failed ? 1 : 0;
}
