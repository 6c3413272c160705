// A fiber: a function that runs on a stack of its own and can be suspended at any depth and
// resumed later, on the same thread.
//
// A driver (link/poll_loop.h, the window's event loop) runs many upgrades on one thread this way:
// each run is a fiber, and where a run would block in a readiness wait (link/wait.h,
// WaitReady) it suspends instead, and its driver resumes it once its line is ready, its
// deadline has come or a stop was asked for. The run's code stays as it reads: step by step,
// with the transports' limits and rules where they are, and nothing blocks the thread.
//
// Ownership and threads: the fiber owns its stack (mapped once, with a guard page below it, so
// an overflow faults instead of writing over other memory). Resume() is called by its driver
// outside any fiber; Suspend() by the fiber's own code. A fiber never moves to another thread.
// Nothing here throws: a stack that cannot be mapped leaves the fiber !ok(), and an exception
// that leaves the fiber's function ends the process, as one that leaves a thread's does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quill {

class Fiber {
  public:
    // `body` runs at the first Resume(). `stackBytes` is rounded up to whole pages.
    Fiber(std::function<void()> body, std::size_t stackBytes);
    // The fiber must have ended or never been resumed: a suspended fiber's stack still holds
    // the frames of the code it suspended in, and they would never be unwound.
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // False when the stack could not be mapped; such a fiber never runs.
    bool ok() const { return stack_ != nullptr; }
    bool finished() const { return finished_; }

    // Runs the fiber until it suspends or its function returns. Not from inside a fiber.
    void Resume();
    // From inside a running fiber: back to the Resume() that ran it.
    static void Suspend();
    // True while the calling code runs inside a fiber.
    static bool InFiber();

  private:
    static void Entry();
    void MapStack(std::size_t stackBytes);

    std::function<void()> body_;
    void* mapping_ = nullptr;  // the whole mapping, guard page included
    std::size_t mappingBytes_ = 0;
    void* stack_ = nullptr;  // the usable stack, lowest address
    std::size_t stackBytes_ = 0;
    struct Context;  // the saved registers of the fiber and of its resumer
    std::unique_ptr<Context> context_;
    const void* resumerBottom_ = nullptr;  // the resumer's stack, for AddressSanitizer
    std::size_t resumerBytes_ = 0;
    unsigned valgrindId_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace quill
