// One thread that drives any number of upgrade runs: each run is a fiber (link/fiber.h), and the
// loop waits once a round on every waiting run's line and stop descriptor until the nearest
// deadline, with no periodic wake-up, and resumes the runs whose wait has ended. A few runs wait
// in one poll(); many in an epoll set, where a descriptor is watched only while a run waits on it
// (several runs may wait on one, such as a shared stop descriptor), so that a wake-up costs what
// is ready, not what is open.
//
// Usage: Spawn() the runs, then Run() on the thread that is to drive them; it returns once every
// run's function has returned. A run's code is the ordinary blocking-shaped code (the link, the
// engine, the tool's own waits): every wait it does goes through WaitReady (link/wait.h), which
// suspends the run while the loop drives. A run must not hold a lock that another run of the loop
// takes across a wait: both run on the one thread.
//
// Ownership: the loop owns the runs' fibers and their stacks; a run's function and what it
// captured live until it returns. Not thread-safe: Spawn and Run from the one driving thread.
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "link/fiber.h"
#include "link/unique_fd.h"
#include "link/wait.h"

namespace quill {

class PollLoop final : public WaitDriver {
  public:
    explicit PollLoop(std::size_t stackBytes);
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    // Adds a run that begins at the next Run(). False when its stack (or the loop's epoll
    // descriptor) could not be made: it will not run.
    bool Spawn(std::function<void()> body);
    // Drives every run to its end.
    void Run();
    // How many times Run() has waited for its runs: a measure of its wake-ups.
    long polls() const { return polls_; }

    // WaitDriver: the running fiber's wait.
    Ready Wait(int fd, WaitFor events, TimePoint until, int stopFd) override;

  private:
    struct Task {
        std::unique_ptr<Fiber> fiber;
        bool waiting = false;  // suspended in a wait that has not ended
        int fd = -1;
        WaitFor events = WaitFor::Nothing;
        int stopFd = -1;
        TimePoint until{};
        Ready ready{};
        int fdEntry = -1;  // its entries in the poll set (few runs), -1 for none
        int stopEntry = -1;
    };
    // A descriptor some waiting runs watch: how many for reading and for writing, what the epoll
    // set holds for it, and what the last wake-up reported.
    struct Watch {
        int readers = 0;
        int writers = 0;
        std::uint32_t registered = 0;
        std::uint32_t revents = 0;
    };
    // One more (delta 1) or one less (-1) waiter on `fd` for `events`; the epoll set follows.
    void Interest(int fd, WaitFor events, int delta);
    // One round's wait, for a few runs and for many; then the waits that ended are ended.
    void WaitInPoll(int timeout);
    void WaitInEpoll(int timeout);
    void EndWaitIf(Task& t, Ready ready, TimePoint now, bool failed);

    // Up to this many runs wait in poll(): one syscall a round and nothing to register.
    static constexpr std::size_t kFewRuns = 8;

    std::size_t stackBytes_;
    UniqueFd epoll_;
    std::vector<Task> tasks_;
    std::vector<Watch> watches_;  // by descriptor number
    std::vector<epoll_event> ready_;
    std::vector<pollfd> pollSet_;
    bool manyRuns_ = false;
    std::size_t running_ = 0;  // the task whose fiber runs now
    long polls_ = 0;
};

}  // namespace quill
