// quillmere-bench-fleet-relay: the latency relay for a fleet. For each --upstream it listens on a
// port of its own on 127.0.0.1, serves one connection there and holds every byte a fixed time in
// each direction before passing it on.
//
//   quillmere-bench-fleet-relay --hold-ms MS [--threads N] --upstream 127.0.0.1:PORT [--upstream
//   ...]
//
// The pairs are shared out over N threads (by default half the machine's cores, at most 4), each
// with an epoll set of its own and a deadline taken to the nanosecond, so that hundreds of pairs
// with a block due at the same moment are passed on as a network passes them, side by side, not
// one after another behind one loop. A pair's descriptors are watched only for what they can do
// next: a source until it ends, a destination only while a send is blocked.
//
// Prints one "listening on 127.0.0.1:PORT" line per upstream, in order, once all listen; at the
// end "relay: pairs=N up=BYTES down=BYTES late_max_us=L". Exits 0 when every pair closed cleanly,
// 1 on an error or after 60 s of silence, 2 for a bad command line. Loopback upstreams only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loopback_upstream.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr std::size_t kMaxPairs = 4096;
constexpr unsigned kMaxThreads = 16;

// Any thread's last traffic, for the 60 s silence limit (nanoseconds of the steady clock).
std::atomic<long long> g_lastTraffic{0};
// Set by the first thread that fails: the others stop too.
std::atomic<bool> g_failed{false};

long long Ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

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
    bool blocked = false;  // the last send found the destination full: wait until it drains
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

// Sends what is due from `d` to `to`; shuts `to` down once `d` has ended and drained. Leaves
// d.blocked set when `to` took less than was due.
void Deliver(Direction& d, int to, Clock::time_point now, long long& lateMaxUs) {
    d.blocked = false;
    while (!d.queue.empty() && d.queue.front().due <= now) {
        Chunk& c = d.queue.front();
        if (c.sent == 0) {
            lateMaxUs = std::max<long long>(
                lateMaxUs,
                std::chrono::duration_cast<std::chrono::microseconds>(now - c.due).count());
        }
        const ssize_t n = send(to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                d.blocked = true;
            } else {
                d.queue.clear();  // the receiving side is gone
                d.readClosed = true;
            }
            break;
        }
        c.sent += static_cast<std::size_t>(n);
        if (c.sent < c.bytes.size()) {
            d.blocked = true;
            break;
        }
        d.queue.pop_front();
    }
    if (d.readClosed && d.queue.empty() && !d.writeShut) {
        shutdown(to, SHUT_WR);
        d.writeShut = true;
    }
}

// What an epoll event is about: the pair's index and which of its descriptors.
enum Role : std::uint64_t { kListener = 0, kTool = 1, kReader = 2 };

std::uint64_t Key(std::size_t pair, Role role) {
    return (static_cast<std::uint64_t>(pair) << 2) | role;
}

// One thread's share of the pairs: its own epoll set and its own queue of what falls due. The
// hold is the same for every chunk and chunks are queued as they are read, so the queue is in
// the order the chunks fall due.
class Shard {
  public:
    Shard(std::vector<Pair>& pairs, std::vector<std::size_t> mine, std::chrono::milliseconds hold)
        : pairs_(pairs), mine_(std::move(mine)), hold_(hold) {}

    // Runs until every pair of the shard is done; false on an error or after 60 s of silence.
    bool Run();

    long long lateMaxUs() const { return lateMaxUs_; }

  private:
    struct Due {
        Clock::time_point at;
        std::size_t pair;
        bool up;
    };

    int EventsOf(const Pair& p, Role role) const;
    // The pair's listener, until it has taken its one connection (closing it takes it out).
    bool WatchListener(std::size_t pair);
    void Rewatch(std::size_t pair);
    void Settle(std::size_t pair);
    bool Accept(std::size_t pair, Clock::time_point now);
    void Read(std::size_t pair, bool up, Clock::time_point now);
    void DeliverOne(std::size_t pair, bool up, Clock::time_point now);

    std::vector<Pair>& pairs_;
    const std::vector<std::size_t> mine_;
    const std::chrono::milliseconds hold_;
    Fd epoll_;
    std::deque<Due> due_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
    std::vector<int> watched_;   // per pair: the tool's and the reader's events now in the set
    std::vector<char> counted_;  // per pair: already counted as done
    std::size_t open_ = 0;       // pairs of the shard not done yet
    long long lateMaxUs_ = 0;
};

int Shard::EventsOf(const Pair& p, Role role) const {
    const Direction& from = role == kTool ? p.up : p.down;
    const Direction& to = role == kTool ? p.down : p.up;
    return (from.readClosed ? 0 : static_cast<int>(EPOLLIN)) |
           (to.blocked ? static_cast<int>(EPOLLOUT) : 0);
}

bool Shard::WatchListener(std::size_t pair) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Key(pair, kListener);
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pairs_[pair].listener.get(), &event) == 0;
}

// Brings the set in line with what the pair's two descriptors can do next.
void Shard::Rewatch(std::size_t pair) {
    const Pair& p = pairs_[pair];
    for (const Role role : {kTool, kReader}) {
        const int want = EventsOf(p, role);
        int& have = watched_[pair * 2 + (role == kTool ? 0 : 1)];
        if (want == have) {
            continue;
        }
        const int fd = role == kTool ? p.tool.get() : p.reader.get();
        epoll_event event{};
        event.events = static_cast<std::uint32_t>(want);
        event.data.u64 = Key(pair, role);
        const int op = have == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
        epoll_ctl(epoll_.get(), op, fd, &event);
        have = want;
    }
}

// After anything happened on a pair: its watch, and whether it is done.
void Shard::Settle(std::size_t pair) {
    Rewatch(pair);
    if (counted_[pair] == 0 && pairs_[pair].done()) {
        counted_[pair] = 1;
        --open_;
    }
}

bool Shard::Accept(std::size_t pair, Clock::time_point now) {
    Pair& p = pairs_[pair];
    p.tool = Fd(accept4(p.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    p.reader = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (p.tool.get() < 0 || p.reader.get() < 0 ||
        connect(p.reader.get(), reinterpret_cast<const sockaddr*>(&p.upstream),
                sizeof p.upstream) != 0) {
        std::perror("quillmere-bench-fleet-relay: connect upstream");
        return false;
    }
    Configure(p.tool.get());
    Configure(p.reader.get());
    p.listener.reset();  // closing it takes it out of the set
    Settle(pair);
    g_lastTraffic.store(Ns(now), std::memory_order_relaxed);
    return true;
}

void Shard::Read(std::size_t pair, bool up, Clock::time_point now) {
    Pair& p = pairs_[pair];
    Direction& d = up ? p.up : p.down;
    const ssize_t n = recv(up ? p.tool.get() : p.reader.get(), buffer_.data(), buffer_.size(), 0);
    if (n > 0) {
        g_lastTraffic.store(Ns(now), std::memory_order_relaxed);
        d.bytes += n;
        d.queue.push_back(
            Chunk{now + hold_, std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + n), 0});
        due_.push_back(Due{now + hold_, pair, up});
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        d.readClosed = true;
        if (d.queue.empty()) {
            DeliverOne(pair, up, now);  // nothing left to pass on: shut the other side now
        }
    }
}

void Shard::DeliverOne(std::size_t pair, bool up, Clock::time_point now) {
    Pair& p = pairs_[pair];
    Deliver(up ? p.up : p.down, up ? p.reader.get() : p.tool.get(), now, lateMaxUs_);
}

bool Shard::Run() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // wake at the deadline, not up to 50 µs past
    epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
    if (epoll_.get() < 0) {
        std::perror("quillmere-bench-fleet-relay: epoll");
        return false;
    }
    watched_.assign(pairs_.size() * 2, 0);
    counted_.assign(pairs_.size(), 0);
    open_ = mine_.size();
    for (const std::size_t i : mine_) {
        if (!WatchListener(i)) {
            std::perror("quillmere-bench-fleet-relay: epoll_ctl");
            return false;
        }
    }
    std::vector<epoll_event> events(256);
    for (;;) {
        const auto now = Clock::now();
        // Everything due: the queue names the direction; Deliver sends every due chunk of it.
        while (!due_.empty() && due_.front().at <= now) {
            const Due d = due_.front();
            due_.pop_front();
            DeliverOne(d.pair, d.up, now);
            Rewatch(d.pair);
        }
        if (std::all_of(mine_.begin(), mine_.end(),
                        [this](std::size_t i) { return pairs_[i].done(); })) {
            return true;
        }
        if (Ns(now) - g_lastTraffic.load(std::memory_order_relaxed) >
            std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleLimit).count()) {
            std::fprintf(stderr, "quillmere-bench-fleet-relay: 60 s without traffic\n");
            return false;
        }
        auto wake = now + std::chrono::milliseconds(100);
        if (!due_.empty()) {
            wake = std::min(wake, due_.front().at);
        }
        const auto waitNs = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count());
        const timespec timeout{static_cast<time_t>(waitNs / 1000000000),
                               static_cast<long>(waitNs % 1000000000)};
        const int ready = epoll_pwait2(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                       &timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            std::perror("quillmere-bench-fleet-relay: epoll_pwait2");
            return false;
        }
        const auto readAt = Clock::now();
        for (int k = 0; k < ready; ++k) {
            const std::size_t pair = static_cast<std::size_t>(events[k].data.u64 >> 2);
            const auto role = static_cast<Role>(events[k].data.u64 & 3);
            const std::uint32_t bits = events[k].events;
            if (role == kListener) {
                if (!Accept(pair, readAt)) {
                    return false;
                }
                continue;
            }
            const bool fromTool = role == kTool;
            Pair& p = pairs_[pair];
            // Writable: the direction that sends into this descriptor was blocked.
            if ((bits & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 &&
                (fromTool ? p.down : p.up).blocked) {
                DeliverOne(pair, !fromTool, readAt);
            }
            if ((bits & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 &&
                !(fromTool ? p.up : p.down).readClosed) {
                Read(pair, fromTool, readAt);
            }
            Settle(pair);
        }
    }
}

char RunShard(Shard& shard) {
    if (shard.Run()) {
        return 1;
    }
    g_failed.store(true);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Pair> pairs;
    long holdMs = -1;
    long threads = std::clamp<long>(std::thread::hardware_concurrency() / 2, 1, 4);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--upstream" && i + 1 < argc && pairs.size() < kMaxPairs) {
            pairs.emplace_back();
            if (!quill::bench::ParseLoopbackUpstream(argv[++i], &pairs.back().upstream)) {
                holdMs = -2;
            }
        } else if (arg == "--hold-ms" && i + 1 < argc && holdMs != -2) {
            holdMs = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::strtol(argv[++i], nullptr, 10);
            if (threads < 1 || threads > static_cast<long>(kMaxThreads)) {
                holdMs = -2;
            }
        } else {
            holdMs = -2;
        }
    }
    if (pairs.empty() || holdMs < 0 || holdMs > 10000) {
        std::fprintf(stderr,
                     "usage: quillmere-bench-fleet-relay --hold-ms 0..10000 [--threads 1..%u] "
                     "--upstream 127.x.x.x:PORT [--upstream ...] (at most %zu)\n",
                     kMaxThreads, kMaxPairs);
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

    // Pair k goes to thread k mod N: a fleet that takes its readers in order spreads them evenly.
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(threads), pairs.size());
    std::vector<Shard> shards;
    shards.reserve(count);
    for (std::size_t s = 0; s < count; ++s) {
        std::vector<std::size_t> mine;
        for (std::size_t i = s; i < pairs.size(); i += count) {
            mine.push_back(i);
        }
        shards.emplace_back(pairs, std::move(mine), hold);
    }
    g_lastTraffic.store(Ns(Clock::now()));
    std::vector<char> ok(count, 0);
    std::vector<std::thread> running;
    running.reserve(count - 1);
    for (std::size_t s = 1; s < count; ++s) {
        running.emplace_back([&shards, &ok, s] { ok[s] = RunShard(shards[s]); });
    }
    ok[0] = RunShard(shards[0]);
    for (std::thread& t : running) {
        t.join();
    }
    long long up = 0;
    long long down = 0;
    for (const Pair& p : pairs) {
        up += p.up.bytes;
        down += p.down.bytes;
    }
    long long lateMaxUs = 0;
    for (const Shard& s : shards) {
        lateMaxUs = std::max(lateMaxUs, s.lateMaxUs());
    }
    std::printf("relay: pairs=%zu up=%lld down=%lld late_max_us=%lld\n", pairs.size(), up, down,
                lateMaxUs);
    std::fflush(stdout);
    return std::all_of(ok.begin(), ok.end(), [](char k) { return k != 0; }) ? 0 : 1;
}
