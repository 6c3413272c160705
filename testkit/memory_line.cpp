/*
 * Implements the simulated line. The peer's bytes wait in input_ with their arrival times, and
 * head_ marks how far the tool has read. The tool's writes are recorded and either handed to the
 * peer at once or queued in output_ to leave one every perByte_. Only AdvanceTo moves now_, and
 * Wait calls it with the earliest due event: a connect, an arrival, a hang-up, a departure or the
 * deadline. Each departure calls the peer, which may Deliver more, while Read, Write and
 * DiscardInput look only at the current now_.
 */
#include "testkit/memory_line.h"

#include <algorithm>

namespace quill {

// Clears rather than reassigns, so the vectors keep the capacity they already have.
void MemoryLine::Reset(MemoryPeer* peer) {
    peer_ = peer;
    now_ = Epoch();
    input_.clear();
    head_ = 0;
    discarded_ = 0;
    toolBytes_.clear();
    writes_.clear();
    hangUp_ = false;
    hangUpAt_ = {};
    hangUpWriteError_ = 0;
    failWrites_ = false;
    failWritesAt_ = {};
    writeError_ = 0;
    connectDelay_ = {};
    connectError_ = 0;
    connectAt_ = {};
    closed_ = false;
    perByte_ = {};
    room_ = std::numeric_limits<std::size_t>::max();
    output_.clear();
    nextDeparture_ = {};
    sent_.clear();
    outputDiscarded_ = 0;
}

void MemoryLine::Reserve(std::size_t toolBytes, std::size_t writes, std::size_t peerBytes) {
    toolBytes_.reserve(toolBytes);
    writes_.reserve(writes);
    input_.reserve(peerBytes);
}

void MemoryLine::Deliver(const std::uint8_t* bytes, int count, TimePoint at) {
    // Arrival times never fall behind the clock or the last unread arrival: with now_ at 5 ms and
    // the tail at 8 ms, a Deliver for 6 ms queues at 8 ms.
    TimePoint when = std::max(at, now_);
    if (head_ < input_.size()) {
        when = std::max(when, input_.back().at);  // a line keeps its order
    }
    // Once everything has been read, the vector starts over, so a long session does not grow it
    // forever; unread() stays input_.size() - head_.
    if (head_ == input_.size()) {
        input_.clear();
        head_ = 0;
    }
    for (int i = 0; i < count; ++i) {
        input_.push_back({when, bytes[i]});
    }
}

void MemoryLine::Withdraw(TimePoint after) {
    // Pops only from the tail and never past head_, so bytes already read stay read; this relies
    // on Deliver keeping arrival times non-decreasing.
    while (input_.size() > head_ && input_.back().at > after) {
        input_.pop_back();
    }
}

void MemoryLine::HangUp(TimePoint at, int writeError) {
    // HungUp() turns true only once hangUpAt_ has come, so a hang-up still pending can be moved by
    // a later call.
    if (HungUp()) {
        return;  // gone already; a line does not come back
    }
    hangUp_ = true;
    hangUpAt_ = std::max(at, now_);
    hangUpWriteError_ = writeError;
}

void MemoryLine::FailWrites(TimePoint at, int osError) {
    failWrites_ = true;
    failWritesAt_ = std::max(at, now_);
    writeError_ = osError;
}

LinkResult MemoryLine::Read(std::uint8_t* buffer, int count) {
    int got = 0;
    while (got < count && head_ < input_.size() && input_[head_].at <= now_) {
        buffer[got++] = input_[head_++].byte;
    }
    if (got > 0) {
        return {got};
    }
    // Checked only after no byte was ready, so bytes queued before the hang-up are all read before
    // the end shows.
    if (HungUp()) {
        return {0, LinkError::PeerClosed};
    }
    return {};
}

void MemoryLine::PaceOutput(Clock::duration perByte, std::size_t room) {
    perByte_ = perByte;
    // A room of zero would leave HasRoom() always false and every paced write blocked, so at least
    // one byte may wait.
    room_ = room == 0 ? 1 : room;
}

Clock::duration MemoryLine::ByteTime(int bitsPerSecond) {
    // Rates below 1 count as 1. For 115200 this is 10,000,000,000 / 115200 = 86805 ns after
    // integer division.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(std::int64_t{10} * 1000000000 / std::max(bitsPerSecond, 1)));
}

void MemoryLine::AdvanceTo(TimePoint at) {
    while (!output_.empty() && nextDeparture_ <= at) {
        // The clock stands at each byte's own departure when the peer hears it, so what the peer
        // Delivers is clamped to that time and not to `at`.
        now_ = std::max(now_, nextDeparture_);
        const std::uint8_t byte = output_.front();
        output_.pop_front();
        sent_.push_back(byte);
        if (!output_.empty()) {
            nextDeparture_ += perByte_;
        }
        if (peer_ != nullptr) {
            peer_->OnToolBytes(*this, &byte, 1);
        }
    }
    if (at > now_) {
        now_ = at;
    }
}

LinkResult MemoryLine::Write(const std::uint8_t* bytes, int count) {
    // A hang-up with a write error wins over FailWrites; with writeError 0 the write goes on as
    // usual.
    if (HungUp() && hangUpWriteError_ != 0) {
        return {0, LinkError::Failed, hangUpWriteError_};
    }
    if (failWrites_ && now_ >= failWritesAt_) {
        return {0, LinkError::Failed, writeError_};
    }
    if (paced()) {
        if (!HasRoom()) {
            return {};  // would block
        }
        // Takes only what fits: with room 4 and 3 queued, a write of 10 queues 1 and reports 1.
        count = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(count), room_ - output_.size()));
        if (output_.empty()) {
            nextDeparture_ = now_ + perByte_;
        }
        output_.insert(output_.end(), bytes, bytes + count);
    }
    // Recorded after the cut, so writes() and toolBytes() hold only what the line took.
    writes_.push_back({now_, toolBytes_.size(), count});
    toolBytes_.insert(toolBytes_.end(), bytes, bytes + count);
    if (!paced() && peer_ != nullptr) {
        peer_->OnToolBytes(*this, bytes, count);
    }
    return {count};
}

Ready MemoryLine::Wait(WaitFor events, TimePoint until, int /*stopFd*/) {
    for (;;) {
        TimePoint next = until;
        Ready ready;
        // Without pacing room_ is the maximum, so this holds whenever writability is watched; a
        // pending connect makes writability an event at connectAt_.
        if (WatchesWritable(events) && HasRoom()) {
            if (now_ >= connectAt_) {
                return Ready::Writable();
            }
            if (connectAt_ <= next) {
                next = connectAt_;
                ready = Ready::Writable();
            }
        }
        if (WatchesReadable(events) && ready.none()) {
            if (head_ < input_.size() && input_[head_].at <= next) {
                next = input_[head_].at;
                ready = Ready::Readable();
            }
            if (hangUp_ && hangUpAt_ <= next && ready.none()) {
                next = hangUpAt_;
                ready = Ready::Hangup();
            }
        }
        // A byte that leaves first may bring an answer or make room: it goes, and the wait
        // looks again from its time.
        if (!output_.empty() && nextDeparture_ <= next) {
            AdvanceTo(nextDeparture_);
            continue;
        }
        // With no event before `until`, the clock goes to `until` and an empty Ready means the
        // wait timed out.
        AdvanceTo(!ready.none() ? next : until);
        return ready;
    }
}

void MemoryLine::DiscardOutput() {
    // nextDeparture_ is left as it is, since the next Write into an empty queue sets it again.
    outputDiscarded_ += output_.size();
    output_.clear();
}

void MemoryLine::DiscardInput() {
    // Drops only bytes that have arrived by now; later ones still arrive.
    while (head_ < input_.size() && input_[head_].at <= now_) {
        ++head_;
        ++discarded_;
    }
}

}  // namespace quill
