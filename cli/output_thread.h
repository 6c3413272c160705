// Standard output written by a thread of its own, in the order the text was posted: when it is
// not a terminal, a reader of it who falls behind (a pager, a full pipe) holds up neither the
// progress on standard error nor the runs' stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace quill::cli {

class OutputThread {
  public:
    explicit OutputThread(std::FILE* out);
    // Writes what was posted, then ends the thread.
    ~OutputThread();
    OutputThread(const OutputThread&) = delete;
    OutputThread& operator=(const OutputThread&) = delete;

    void Post(std::string text);
    // Waits until everything posted has been written.
    void Drain();
    // True once a write failed; every run has then been asked to stop (nobody sees the outcomes).
    bool failed() const { return failed_.load(); }

  private:
    void Write();

    std::FILE* out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> pending_;  // under mutex_
    bool writing_ = false;             // under mutex_
    bool closing_ = false;             // under mutex_
    std::atomic<bool> failed_{false};
    std::thread thread_;  // last: it starts once everything above is there
};

}  // namespace quill::cli
