// A reader for fuzzing on an in-memory line: the input's bytes, answered as a real reader would
// time them, with no I/O and no real time.
//
// Stream layout: the first byte chooses the rules (bit 0: serial, else TCP) and how long the
// reader may stay quiet before it is gone (bit 1: 1200 ms, else 3500 ms; both beyond the serial
// read limit, the second beyond the TCP one). Gone means the TCP reader closed its sending side,
// or the serial adapter was unplugged. The rest is a series of chunks, each a header byte h and
// then (h & 3) + 1 bytes, arriving (h >> 3) * 100 ms (0 to 3100 ms) after what set them off:
// bit 2 of h set, the previous chunk (back to back when the delay is 0); clear, the tool's next
// write. Start() sets the first chunk off. Once the stream is used up the reader falls quiet.
//
// The quiet limit keeps every silent stretch finite: simulated time is free, but each 20 ms of
// it is one wait-hook slice, and an endless silence would make every input cost seconds of
// slices.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "link/frontend.h"
#include "link/memory_line.h"

namespace quill::fuzz {

class ChunkReader final : public MemoryPeer {
  public:
    ChunkReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
        if (size_ > 0) {
            serial_ = (data_[0] & 1) != 0;
            quiet_ = std::chrono::milliseconds((data_[0] & 2) != 0 ? 1200 : 3500);
            at_ = 1;
        }
    }

    bool serial() const { return serial_; }

    // Sets the first chunk off; call once the link is open (or let the first write do it).
    void Start(MemoryLine& line) { Release(line, line.Now()); }
    void OnToolBytes(MemoryLine& line, const std::uint8_t*, int) override {
        Release(line, line.Now());
    }

    LinkSettings Settings(MemoryLine& line) const {
        LinkSettings settings;
        settings.inMemory = &line;
        settings.mode = serial_ ? LinkMode::Serial : LinkMode::Tcp;
        settings.baudIndex = 4;
        return settings;
    }

  private:
    // Sends the next chunk (and those chained to it) counting from `from`.
    void Release(MemoryLine& line, TimePoint from) {
        TimePoint last = from;
        for (bool chained = true; chained && at_ < size_;) {
            const std::uint8_t header = data_[at_++];
            std::size_t count = (header & 3u) + 1u;
            if (count > size_ - at_) {
                count = size_ - at_;
            }
            last += std::chrono::milliseconds((header >> 3) * 100);
            line.Deliver(data_ + at_, static_cast<int>(count), last);
            at_ += count;
            chained = at_ < size_ && (data_[at_] & 4u) != 0;
        }
        line.HangUp(last + quiet_, serial_ ? EIO : 0);
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool serial_ = false;
    std::chrono::milliseconds quiet_{3500};
};

}  // namespace quill::fuzz
