// A reader for fuzzing on an in-memory line: the input's bytes, answered as a real reader would
// time them, with no I/O and no real time.
//
// Stream layout: the first byte chooses the rules (bit 0: serial, else TCP) and how long the
// reader may stay quiet before it is gone (bits 1-3: 20, 40, 60, 100, 200, 500, 1200 or 3500 ms;
// the last two are beyond the serial read limit, the last beyond the TCP one). Gone means the TCP
// reader closed its sending side, or the serial adapter was unplugged. The rest is a series of
// chunks, each a header byte h and then (h & 3) + 1 bytes. Bit 2 of h set, a chunk follows the
// previous one; clear, it answers the tool's next write (Start() sets the first chunk off). It
// arrives v = h >> 3 milliseconds after that for v below 28, else 950, 1050, 2950 or 3050 ms:
// both sides of the serial 1000 ms and the TCP 3000 ms limits. Once the stream is used up the
// reader falls quiet.
//
// Time is simulated and free, but each wait-hook interval of it is one slice of a wait: the long
// waits are there, and rare enough that an input costs a few slices on average, not hundreds.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "link/frontend.h"
#include "testkit/memory_line.h"

namespace quill::fuzz {

class ChunkReader final : public MemoryPeer {
  public:
    ChunkReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
        if (size_ > 0) {
            serial_ = (data_[0] & 1) != 0;
            static constexpr int kQuietMs[] = {20, 40, 60, 100, 200, 500, 1200, 3500};
            quiet_ = std::chrono::milliseconds(kQuietMs[(data_[0] >> 1) & 7]);
            at_ = 1;
        }
    }

    bool serial() const { return serial_; }

    // Sets the first chunk off; call once the link is open (or let the first write do it).
    void Start(MemoryLine& line) { Release(line, line.Now()); }
    void OnToolBytes(MemoryLine& line, const std::uint8_t*, int) override {
        Release(line, line.Now());
    }

    // The settings for a link given a MemoryChannels over the line.
    LinkSettings Settings() const {
        LinkSettings settings;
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
            static constexpr int kLongMs[] = {950, 1050, 2950, 3050};
            const int v = header >> 3;
            last += std::chrono::milliseconds(v < 28 ? v : kLongMs[v - 28]);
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
