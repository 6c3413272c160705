// An in-memory line on simulated time: the link's third transport, for tests and fuzzing.
//
// Give a MemoryLine to LinkSettings::inMemory and OpenLink runs the serial rules (mode Serial)
// or the TCP rules (mode Tcp) on it instead of a device or a socket: the same limits, discards
// and waits, but time only moves when the tool waits, and it jumps to the next thing that
// happens. Nothing sleeps, no thread runs, and a run is deterministic.
//
// The far end is a MemoryPeer. It sees every byte the tool writes, at the simulated time the
// write happened, and answers by queueing bytes that reach the tool at a time it chooses (now
// for a reader that answers at once, later for a slow one). The line never delivers a byte
// before its time, so "a byte just before the limit" and "just after" are exact.
#pragma once

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "link/channel.h"

namespace quill {

class MemoryLine;

class MemoryPeer {
  public:
    virtual ~MemoryPeer() = default;
    // The tool wrote `count` bytes at line.Now(). Answer with line.Deliver(...).
    virtual void OnToolBytes(MemoryLine& line, const std::uint8_t* bytes, int count) = 0;
};

class MemoryLine final : public Channel {
  public:
    explicit MemoryLine(MemoryPeer* peer = nullptr) : peer_(peer) {}
    MemoryLine(const MemoryLine&) = delete;
    MemoryLine& operator=(const MemoryLine&) = delete;

    // ---- the far end -------------------------------------------------------------------------
    void SetPeer(MemoryPeer* peer) { peer_ = peer; }
    // Bytes that reach the tool at `at` (not before any byte queued earlier).
    void Deliver(const std::uint8_t* bytes, int count, TimePoint at);
    void Deliver(std::initializer_list<std::uint8_t> bytes, TimePoint at) {
        Deliver(bytes.begin(), static_cast<int>(bytes.size()), at);
    }
    // From `at` on, the line is gone: reads see the end once the bytes before it are read
    // (TCP: the reader closed; serial: the device went away), writes fail with `writeError`.
    void HangUp(TimePoint at, int writeError = EPIPE);
    // From `at` on, writes fail with `osError` (the line itself stays readable).
    void FailWrites(TimePoint at, int osError);
    // TCP: the connection is established `delay` after the connect starts; an error instead
    // when `osError` is not 0 (refused, unreachable).
    void SetConnect(Clock::duration delay, int osError = 0) {
        connectDelay_ = delay;
        connectError_ = osError;
    }

    // Everything the tool wrote, in order, and when each write began.
    const std::vector<std::uint8_t>& toolBytes() const { return toolBytes_; }
    struct WriteRecord {
        TimePoint at;
        std::size_t offset;  // into toolBytes()
        int count;
    };
    const std::vector<WriteRecord>& writes() const { return writes_; }
    // Bytes the tool never read: still queued, or dropped by a serial write's discard.
    std::size_t unread() const { return input_.size() - head_; }
    std::size_t discarded() const { return discarded_; }

    // The simulated clock starts at an arbitrary fixed point and only moves forward.
    static TimePoint Epoch() { return TimePoint(std::chrono::hours(1)); }
    void AdvanceTo(TimePoint at) {
        if (at > now_) {
            now_ = at;
        }
    }

    // ---- the tool's side (Channel) -----------------------------------------------------------
    TimePoint Now() override { return now_; }
    IoResult Read(std::uint8_t* buffer, int count) override;
    IoResult Write(const std::uint8_t* bytes, int count) override;
    int Wait(int events, TimePoint until) override;
    void DiscardInput() override;
    void DiscardOutput() override {}
    int OutputQueued() override { return 0; }

    // Used by the TCP rules in memory.
    void StartConnect() { connectAt_ = now_ + connectDelay_; }
    int ConnectError() const { return connectError_; }
    void Close() { closed_ = true; }
    bool closed() const { return closed_; }

  private:
    struct Arrival {
        TimePoint at;
        std::uint8_t byte;
    };
    bool HungUp() const { return hangUp_ && now_ >= hangUpAt_; }

    MemoryPeer* peer_;
    TimePoint now_ = Epoch();
    std::vector<Arrival> input_;
    std::size_t head_ = 0;
    std::size_t discarded_ = 0;
    std::vector<std::uint8_t> toolBytes_;
    std::vector<WriteRecord> writes_;
    bool hangUp_ = false;
    TimePoint hangUpAt_{};
    int hangUpWriteError_ = 0;
    bool failWrites_ = false;
    TimePoint failWritesAt_{};
    int writeError_ = 0;
    Clock::duration connectDelay_{};
    int connectError_ = 0;
    TimePoint connectAt_{};
    bool closed_ = false;
};

}  // namespace quill
