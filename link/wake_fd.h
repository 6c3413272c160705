// A descriptor that a wait can watch for a word from elsewhere: readable once raised, until
// lowered. An eventfd; one owner, closed with it.
//
// For a stop asked by the operator, a spent failure budget, a reading thread that has finished:
// the waits that should end then pass get() as their descriptor or their stop descriptor
// (WaitReady, link/wait.h) and sleep until it is raised. Raise() may be called from any thread;
// it is not for signal handlers (the CLI's interrupt pipes are). Nothing here throws: without a
// descriptor (the system had none to give) get() is -1, and a wait then watches nothing for it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "link/unique_fd.h"

namespace quill {

class WakeFd {
  public:
    WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    int get() const { return fd_.get(); }
    explicit operator bool() const { return fd_.valid(); }

    // Readable from now on, until Lower().
    void Raise() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
    }
    // Not readable until the next Raise().
    void Lower() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
    }

  private:
    UniqueFd fd_;
};

}  // namespace quill
