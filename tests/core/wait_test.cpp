// A front end with stop descriptors: a wait sleeps until its line, its deadline or the stop, and
// wakes for nothing else; a first stop wakes a wait that only a second stop ends, once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures.h"
#include "link/channel.h"
#include "link/unique_fd.h"
#include "link/wait.h"

namespace quill::test {
namespace {

// Two pipes raised by the test as a signal handler raises the CLI's; a long hook interval.
class PipedStops final : public RecordingFrontEnd {
  public:
    PipedStops() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        firstRead.reset(fds[0]);
        firstWrite.reset(fds[1]);
        EXPECT_EQ(::pipe(fds), 0);
        secondRead.reset(fds[0]);
        secondWrite.reset(fds[1]);
    }
    void Ask() {
        stops += 1;
        const char byte = 1;
        EXPECT_EQ(::write(stops == 1 ? firstWrite.get() : secondWrite.get(), &byte, 1), 1);
    }
    bool CancelRequested() override { return stops >= 1; }
    bool StopNowRequested() override { return stops >= 2; }
    Ms WaitHookInterval() override { return Ms(60000); }
    int StopFd(StopAt at) override {
        return at == StopAt::SecondStop ? secondRead.get() : firstRead.get();
    }
    void OnWait() override { ++hooks; }

    std::atomic<int> stops{0};
    std::atomic<int> hooks{0};
    UniqueFd firstRead, firstWrite, secondRead, secondWrite;
};

// True once thread `tid` of this process sleeps in poll(), as a wait does, after `hooks` of
// `frontEnd`'s hook calls; false after 5 s.
template <class FrontEndType>
bool SleepsInPoll(pid_t tid, int hooks, const FrontEndType& frontEnd) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
        if (frontEnd.hooks.load() < hooks) {
            std::this_thread::yield();
            continue;
        }
        std::ifstream file(path);
        long number = -1;
        if (file >> number && (number == SYS_poll || number == SYS_ppoll)) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

struct WaitRows {
    const char* name;
    StopAt stopAt;
    int stopsAsked;    // each once the wait sleeps; the reader answers after them the same way
    LinkError expected;  // how the 10 s wait ends: an answer (None) or the stop
    int hooks;         // OnWait calls: one per wake-up, none in between
};

class StopDescriptor : public ::testing::TestWithParam<WaitRows> {};

TEST_P(StopDescriptor, AWaitWakesForTheStopAndNothingElse) {
    const WaitRows& row = GetParam();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd ours(pair[0]);
    const UniqueFd reader(pair[1]);
    FdChannel line(ours.get(), FdChannel::Kind::Socket);
    PipedStops frontEnd;
    // Each event comes while the wait sleeps in poll(), after the hooks of the wake-ups before
    // it: no timing, only the order.
    const pid_t waiter = static_cast<pid_t>(::syscall(SYS_gettid));
    std::thread stopper([&] {
        for (int event = 0; event < row.stopsAsked + (row.expected == LinkError::None ? 1 : 0);
             ++event) {
            ASSERT_TRUE(SleepsInPoll(waiter, event, frontEnd)) << "the wait never slept again";
            if (event < row.stopsAsked) {
                frontEnd.Ask();
            } else {
                const char answer = 0x06;
                EXPECT_EQ(::write(reader.get(), &answer, 1), 1);
            }
        }
    });
    const auto began = Clock::now();
    const LinkResult w =
        WaitOn(line, frontEnd, WaitFor::Readable, began + std::chrono::seconds(10), row.stopAt);
    const auto took = Clock::now() - began;
    stopper.join();
    EXPECT_EQ(w.error, row.expected);
    EXPECT_LT(took, std::chrono::seconds(5)) << "the wait slept through the stop";
    EXPECT_EQ(frontEnd.hooks.load(), row.hooks) << "a wait woke for nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopDescriptor,
    ::testing::Values(
        // The stop that ends it: one wake-up, the wait ends.
        WaitRows{"FirstStopEndsAWaitBeforeTheEnd", StopAt::FirstStop, 1, LinkError::Cancelled, 1},
        // After the end of transmission a first stop wakes the wait once (its hook tells the
        // operator) and the wait goes on; the reader's answer then ends it.
        WaitRows{"FirstStopWakesOnceAfterTheEnd", StopAt::SecondStop, 1, LinkError::None, 2},
        // A second stop ends it then.
        WaitRows{"SecondStopEndsItAfterTheEnd", StopAt::SecondStop, 2, LinkError::Cancelled, 2}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quill::test
