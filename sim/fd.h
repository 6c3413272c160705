// A descriptor the simulator owns: closed when it goes out of scope. The simulator keeps its own
// rather than the tool's, so that it shares no code with the tool it checks.
#pragma once

#include <unistd.h>

namespace sim {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace sim
