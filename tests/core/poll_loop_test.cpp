// The poll loop: many runs on one thread, each suspended in its readiness wait and resumed when
// its line, its deadline or its stop comes, with one poll() per round and no periodic wake-up.
// Real socket pairs and pipes; the bits a run gets on the loop are those the thread's own poll()
// gives for the same wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/channel.h"
#include "link/poll_loop.h"
#include "link/unique_fd.h"
#include "link/wait.h"

namespace quill::testing {
namespace {

constexpr std::size_t kStack = 64u << 10;

struct SocketPair {
    SocketPair() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0) {
            near.reset(fds[0]);
            far.reset(fds[1]);
        }
    }
    UniqueFd near;  // the run's end
    UniqueFd far;   // the peer's
};

void Put(int fd, std::uint8_t byte) {
    ASSERT_EQ(::write(fd, &byte, 1), 1);
}

// A relay along a chain of runs: each waits for a byte on its own line and hands one on to the
// next run's line. Every run waits at once, and each wake-up is for a line that has data.
TEST(PollLoop, DrivesAChainOfRunsOnOneThreadWithoutIdleWakeUps) {
    constexpr int kRuns = 32;
    std::vector<SocketPair> lines(kRuns);
    std::vector<int> order;
    std::vector<std::thread::id> threads(kRuns);
    PollLoop loop(kStack);
    for (int k = 0; k < kRuns; ++k) {
        ASSERT_TRUE(lines[static_cast<std::size_t>(k)].near.valid());
        ASSERT_TRUE(loop.Spawn([&, k] {
            const int fd = lines[static_cast<std::size_t>(k)].near.get();
            const TimePoint until = Clock::now() + Ms(60000);
            const Ready ready = WaitReady(fd, WaitFor::Readable, until, -1);
            std::uint8_t byte = 0;
            if (ready == Ready::Readable() && ::read(fd, &byte, 1) == 1) {
                order.push_back(k);
                if (k + 1 < kRuns) {
                    Put(lines[static_cast<std::size_t>(k) + 1].far.get(), byte);
                }
            }
            threads[static_cast<std::size_t>(k)] = std::this_thread::get_id();
        }));
    }
    Put(lines[0].far.get(), 0x5A);
    const auto began = Clock::now();
    loop.Run();
    EXPECT_LT(Clock::now() - began, Ms(30000)) << "a run waited for its deadline";
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kRuns));
    for (int k = 0; k < kRuns; ++k) {
        EXPECT_EQ(order[static_cast<std::size_t>(k)], k);
        EXPECT_EQ(threads[static_cast<std::size_t>(k)], std::this_thread::get_id());
    }
    // One round starts the runs, then one poll per hand-on at most.
    EXPECT_LE(loop.polls(), kRuns);
}

// --- One wait, on the loop and on the thread's own poll() ---

struct WaitCase {
    const char* name;
    WaitFor events;
    bool watchLine;                                          // false: a pause (no descriptor)
    bool withStop;                                           // a stop descriptor is given
    Ms limit;                                                // the wait's deadline from its start
    std::function<void(SocketPair&, int stopWrite)> before;  // what has happened when it waits
    Ready expected;
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class OneWait : public ::testing::TestWithParam<WaitCase> {};

// The wait alone on this thread (runs -1), or on a loop as one of `runs` runs: the others wait
// on a pipe that the case's run writes once its own wait has ended. Up to eight runs wait in
// poll(), more in the loop's epoll set.
Ready WaitOnce(const WaitCase& c, int runs) {
    SocketPair line;
    std::array<int, 2> stop{-1, -1};
    EXPECT_EQ(::pipe2(stop.data(), O_CLOEXEC), 0);
    const UniqueFd stopRead(stop[0]);
    UniqueFd stopWrite(stop[1]);
    std::array<int, 2> done{-1, -1};
    EXPECT_EQ(::pipe2(done.data(), O_CLOEXEC), 0);
    const UniqueFd doneRead(done[0]);
    const UniqueFd doneWrite(done[1]);
    c.before(line, stopWrite.get());
    std::optional<Ready> ready;  // none until the wait has ended
    TimePoint until{};
    auto wait = [&] {
        until = Clock::now() + c.limit;
        ready = WaitReady(c.watchLine ? line.near.get() : -1, c.events, until,
                          c.withStop ? stopRead.get() : -1);
        Put(doneWrite.get(), 1);
    };
    if (runs > 0) {
        PollLoop loop(kStack);
        EXPECT_TRUE(loop.Spawn(wait));
        int others = 0;
        for (int k = 1; k < runs; ++k) {
            EXPECT_TRUE(loop.Spawn([&] {
                others += WaitReady(doneRead.get(), WaitFor::Readable, Clock::now() + Ms(20000),
                                    -1) == Ready::Readable();
            }));
        }
        loop.Run();
        EXPECT_EQ(others, runs - 1) << "a run that waited on the pipe did not see it";
        EXPECT_LE(loop.polls(), 3) << "one wait, then the others' (more if a signal cut one short)";
    } else {
        wait();
    }
    EXPECT_TRUE(ready.has_value()) << "the wait did not end";
    if (ready && ready->none()) {
        EXPECT_GE(Clock::now(), until) << "nothing ready must mean the deadline came";
    }
    return ready.value_or(Ready::Hangup() | Ready::Stopped());
}

TEST_P(OneWait, TheLoopGivesWhatTheThreadsOwnPollGives) {
    const WaitCase& c = GetParam();
    EXPECT_EQ(WaitOnce(c, -1), c.expected) << "the thread's own poll";
    EXPECT_EQ(WaitOnce(c, 1), c.expected) << "alone on the loop (poll)";
    EXPECT_EQ(WaitOnce(c, 12), c.expected) << "one of twelve runs (epoll)";
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneWait,
    ::testing::Values(WaitCase{"bytes_waiting", WaitFor::Readable, true, false, Ms(10000),
                               [](SocketPair& l, int) { Put(l.far.get(), 1); }, Ready::Readable()},
                      WaitCase{"room_to_write", WaitFor::Writable, true, false, Ms(10000),
                               [](SocketPair&, int) {}, Ready::Writable()},
                      WaitCase{"peer_closed", WaitFor::Readable, true, false, Ms(10000),
                               [](SocketPair& l, int) { l.far.reset(); },
                               Ready::Readable() | Ready::Hangup()},
                      WaitCase{"silent_line_until_the_deadline", WaitFor::Readable, true, true,
                               Ms(40), [](SocketPair&, int) {}, Ready()},
                      WaitCase{"stop_asked", WaitFor::Readable, true, true, Ms(10000),
                               [](SocketPair&, int s) { Put(s, 1); }, Ready::Stopped()},
                      WaitCase{"pause_until_the_deadline", WaitFor::Nothing, false, false, Ms(30),
                               [](SocketPair&, int) {}, Ready()},
                      WaitCase{"pause_ended_by_a_stop", WaitFor::Nothing, false, true, Ms(10000),
                               [](SocketPair&, int s) { Put(s, 1); }, Ready::Stopped()},
                      WaitCase{"deadline_already_past", WaitFor::Readable, true, false, Ms(0),
                               [](SocketPair&, int) {}, Ready()}),
    [](const auto& p) { return std::string(p.param.name); });

// --- What a run may do on its own stack ---

int Depth(int n) {
    volatile char frame[256];
    frame[0] = static_cast<char>(n);
    return n == 0 ? frame[0] : Depth(n - 1) + 1;
}

TEST(PollLoop, ARunUsesItsStackAndItsOwnExceptionsLikeAThread) {
    PollLoop loop(kStack);
    int depth = 0;
    std::string caught;
    ASSERT_TRUE(loop.Spawn([&] {
        depth = Depth(100);  // about 30 KiB of frames
        try {
            WaitReady(-1, WaitFor::Nothing, Clock::now() + Ms(1),
                      -1);  // suspended and resumed in between
            throw std::runtime_error("thrown and caught on the run's stack");
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    }));
    loop.Run();
    EXPECT_EQ(depth, 100);
    EXPECT_EQ(caught, "thrown and caught on the run's stack");
}

TEST(PollLoop, ARunWhoseStackCannotBeMadeIsRefusedAndTheOthersRun) {
    PollLoop huge(static_cast<std::size_t>(-1) / 2);
    EXPECT_FALSE(huge.Spawn([] {}));
    huge.Run();  // nothing to run: returns at once
    PollLoop loop(kStack);
    bool ran = false;
    ASSERT_TRUE(loop.Spawn([&] { ran = true; }));
    loop.Run();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quill::testing
