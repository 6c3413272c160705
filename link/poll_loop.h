// One thread that drives any number of upgrade runs: each run is a fiber (link/fiber.h), and the
// loop waits in one poll() on every run's line, its deadline and its stop descriptor, with no
// periodic wake-up, and resumes the runs whose wait has ended.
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

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "link/fiber.h"
#include "link/wait.h"

namespace quill {

class PollLoop final : public WaitDriver {
  public:
    explicit PollLoop(std::size_t stackBytes) : stackBytes_(stackBytes) {}
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    // Adds a run that begins at the next Run(). False when its stack could not be made: it will
    // not run.
    bool Spawn(std::function<void()> body);
    // Drives every run to its end.
    void Run();
    // How many poll() calls Run() has made: a measure of its wake-ups.
    long polls() const { return polls_; }

    // WaitDriver: the running fiber's wait.
    int Wait(int fd, int events, TimePoint until, int stopFd) override;

  private:
    struct Task {
        std::unique_ptr<Fiber> fiber;
        bool waiting = false;  // suspended in a wait that has not ended
        int fd = -1;
        int events = 0;
        int stopFd = -1;
        TimePoint until{};
        int ready = 0;
        int fdEntry = -1;  // its entries in the poll set, -1 for none
        int stopEntry = -1;
    };

    std::size_t stackBytes_;
    std::vector<Task> tasks_;
    std::vector<pollfd> pollSet_;
    std::size_t running_ = 0;  // the task whose fiber runs now
    long polls_ = 0;
};

}  // namespace quill
