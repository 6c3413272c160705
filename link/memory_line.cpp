/*
 * Simulates a line on its own clock. Each queued input byte carries an arrival time, reads take
 * only bytes already due, and Wait jumps the clock to the next arrival, hang-up or connect, or
 * else to its deadline. Writes are recorded and handed to the peer, whose Deliver calls queue the
 * answers.
 */
#include "link/memory_line.h"

#include <algorithm>

namespace quill {

void MemoryLine::Deliver(const std::uint8_t* bytes, int count, TimePoint at) {
    // An arrival is never earlier than now nor than the last queued byte: delivering at 5 behind a
    // byte due at 8 queues the new bytes at 8.
    TimePoint when = std::max(at, now_);
    if (head_ < input_.size()) {
        when = std::max(when, input_.back().at);  // a line keeps its order
    }
    // Once every byte has been read, the queue is emptied so it does not grow over a long run.
    if (head_ == input_.size()) {
        input_.clear();
        head_ = 0;
    }
    for (int i = 0; i < count; ++i) {
        input_.push_back({when, bytes[i]});
    }
}

void MemoryLine::HangUp(TimePoint at, int writeError) {
    hangUp_ = true;
    hangUpAt_ = std::max(at, now_);
    hangUpWriteError_ = writeError;
}

void MemoryLine::FailWrites(TimePoint at, int osError) {
    failWrites_ = true;
    failWritesAt_ = std::max(at, now_);
    writeError_ = osError;
}

IoResult MemoryLine::Read(std::uint8_t* buffer, int count) {
    int got = 0;
    while (got < count && head_ < input_.size() && input_[head_].at <= now_) {
        buffer[got++] = input_[head_++].byte;
    }
    if (got > 0) {
        return {got};
    }
    // Bytes due before the hang-up are returned first, since any byte read returns above.
    if (HungUp()) {
        return {0, IoError::PeerClosed};
    }
    return {};
}

IoResult MemoryLine::Write(const std::uint8_t* bytes, int count) {
    if (HungUp()) {
        return {0, IoError::Failed, hangUpWriteError_};
    }
    if (failWrites_ && now_ >= failWritesAt_) {
        return {0, IoError::Failed, writeError_};
    }
    writes_.push_back({now_, toolBytes_.size(), count});
    toolBytes_.insert(toolBytes_.end(), bytes, bytes + count);
    if (peer_ != nullptr) {
        peer_->OnToolBytes(*this, bytes, count);
    }
    return {count};
}

int MemoryLine::Wait(int events, TimePoint until) {
    if ((events & kWritable) != 0) {
        // A connect completes at connectAt_; a deadline at or past it moves the clock there.
        if (now_ >= connectAt_) {
            return kWritable;
        }
        if (connectAt_ <= until) {
            now_ = connectAt_;
            return kWritable;
        }
    }
    if ((events & kReadable) != 0) {
        TimePoint next = until;
        int ready = 0;
        if (head_ < input_.size() && input_[head_].at <= next) {
            next = input_[head_].at;
            ready = kReadable;
        }
        // A hang-up wakes the wait only when no byte is due by then, so queued input is read
        // before the end is seen.
        if (hangUp_ && hangUpAt_ <= next && ready == 0) {
            next = hangUpAt_;
            ready = kHangup;
        }
        if (ready != 0) {
            AdvanceTo(next);
            return ready;
        }
    }
    AdvanceTo(until);
    return 0;
}

void MemoryLine::DiscardInput() {
    while (head_ < input_.size() && input_[head_].at <= now_) {
        ++head_;
        ++discarded_;
    }
}

}  // namespace quill
