/*
 * Posted strings go through a queue under mutex_ to one writer thread. It writes each string in
 * posting order with the lock released, so Post never waits on the stream. writing_ lets Drain
 * wait until the last string taken is out, not only until the queue is empty. The destructor
 * drains, sets closing_, wakes the thread and joins it.
 */
#include "cli/output_thread.h"

#include "cli/interrupt.h"

namespace quill::cli {

OutputThread::OutputThread(std::FILE* out) : out_(out), thread_([this] { Write(); }) {}

OutputThread::~OutputThread() {
    Drain();
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void OutputThread::Post(std::string text) {
    {
        const std::lock_guard lock(mutex_);
        pending_.push_back(std::move(text));
    }
    changed_.notify_all();
}

void OutputThread::Write() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return closing_ || !pending_.empty(); });
        if (pending_.empty()) {
            return;  // closing, and everything is out
        }
        const std::string text = std::move(pending_.front());
        pending_.pop_front();
        writing_ = true;
        lock.unlock();
        // After a failed write or flush the loop keeps taking strings, so Drain still returns.
        if (std::fputs(text.c_str(), out_) < 0 || !FlushOrStop(out_)) {
            failed_.store(true);  // FlushOrStop asked every run to stop
            StopForLostOutput();
        }
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

void OutputThread::Drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

}  // namespace quill::cli
