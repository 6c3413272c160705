// An in-memory line on simulated time, for tests, fuzzing and benchmarks.
//
// Give a DeviceLink a MemoryChannels (testkit/memory_channels.h) over a MemoryLine and OpenLink
// runs the serial rules (mode Serial) or the TCP rules (mode Tcp) on the line instead of a device
// or a socket: the same limits, discards and waits, but time only moves when the tool waits, and
// it jumps to the next thing that happens. Nothing sleeps, no thread runs, and a run is
// deterministic.
//
// The far end is a MemoryPeer. It sees every byte the tool writes, at the simulated time the
// write happened, and answers by queueing bytes that reach the tool at a time it chooses (now
// for a reader that answers at once, later for a slow one). The line never delivers a byte
// before its time, so "a byte just before the limit" and "just after" are exact.
//
// By default the line takes the tool's bytes at once. PaceOutput makes it send them as a UART or
// a congested socket does: a write only queues them, they leave one at a time, the peer hears each
// byte when it has left, OutputQueued() tells how many still wait (as TIOCOUTQ does) and
// DiscardOutput() drops them (as TCOFLUSH does).
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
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

class MemoryLine final : public SocketChannel {
  public:
    explicit MemoryLine(MemoryPeer* peer = nullptr) : peer_(peer) {}
    MemoryLine(const MemoryLine&) = delete;
    MemoryLine& operator=(const MemoryLine&) = delete;

    // ---- the far end -------------------------------------------------------------------------
    void SetPeer(MemoryPeer* peer) { peer_ = peer; }
    // Starts over as a new line to `peer`, as if just made: nothing queued, recorded or set, the
    // clock back at Epoch(). The buffers keep their room, so a fuzz target that runs one short
    // session after another on one line does not allocate them again for every input.
    void Reset(MemoryPeer* peer);
    // Makes room for `toolBytes` bytes from the tool in `writes` writes, and `peerBytes` bytes
    // from the peer, before any of the records grows.
    void Reserve(std::size_t toolBytes, std::size_t writes, std::size_t peerBytes);
    // Bytes that reach the tool at `at` (not before any byte queued earlier).
    void Deliver(const std::uint8_t* bytes, int count, TimePoint at);
    void Deliver(std::initializer_list<std::uint8_t> bytes, TimePoint at) {
        Deliver(bytes.begin(), static_cast<int>(bytes.size()), at);
    }
    // Takes back the bytes queued to reach the tool after `after`: a far end that has not sent
    // them yet changes its mind (a reader whose ask timer would have fired stops asking once a
    // block has come).
    void Withdraw(TimePoint after);
    // From `at` on, the line is gone: reads see the end once the bytes before it are read
    // (TCP: the reader closed; serial: the device went away). Writes then fail with
    // `writeError`, or still go out when it is 0 (a TCP reader that closed its sending side).
    // Until that time comes, a later call moves it.
    void HangUp(TimePoint at, int writeError = EPIPE);
    // From `at` on, writes fail with `osError` (the line itself stays readable).
    void FailWrites(TimePoint at, int osError);
    // TCP: the connection is established `delay` after the connect starts; an error instead
    // when `osError` is not 0 (refused, unreachable).
    void SetConnect(Clock::duration delay, int osError = 0) {
        connectDelay_ = delay;
        connectError_ = osError;
    }

    // From now on the tool's bytes leave one every `perByte` (10 bits a byte at a serial rate:
    // ByteTime) and at most `room` of them wait at a time: a write takes what fits and the line
    // is writable again once a byte has left. A `perByte` of zero: at once, as by default.
    void PaceOutput(Clock::duration perByte,
                    std::size_t room = std::numeric_limits<std::size_t>::max());
    static Clock::duration ByteTime(int bitsPerSecond);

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
    // What left the line, in order: what the peer heard. Without pacing, toolBytes().
    const std::vector<std::uint8_t>& sentBytes() const { return paced() ? sent_ : toolBytes_; }
    // Bytes the tool wrote that a discard of output dropped before they left.
    std::size_t outputDiscarded() const { return outputDiscarded_; }

    // The simulated clock starts at an arbitrary fixed point and only moves forward.
    static TimePoint Epoch() { return TimePoint(std::chrono::hours(1)); }
    // Moves the clock; the paced bytes due by then leave on the way, each at its own time.
    void AdvanceTo(TimePoint at);

    // ---- the tool's side (Channel) -----------------------------------------------------------
    TimePoint Now() override { return now_; }
    LinkResult Read(std::uint8_t* buffer, int count) override;
    LinkResult Write(const std::uint8_t* bytes, int count) override;
    Ready Wait(WaitFor events, TimePoint until, int stopFd) override;
    void DiscardInput() override;
    void DiscardOutput() override;
    int OutputQueued() override { return static_cast<int>(output_.size()); }

    // ---- the tool's side of a TCP connection (SocketChannel) ---------------------------------
    void StartConnect() override { connectAt_ = now_ + connectDelay_; }
    int ConnectError() const override { return connectError_; }
    void Close() override { closed_ = true; }
    bool closed() const { return closed_; }
    // The far end is gone by now: HangUp()'s time has come.
    bool hungUp() const { return HungUp(); }

  private:
    struct Arrival {
        TimePoint at;
        std::uint8_t byte;
    };
    bool HungUp() const { return hangUp_ && now_ >= hangUpAt_; }
    bool paced() const { return perByte_ > Clock::duration::zero(); }
    bool HasRoom() const { return output_.size() < room_; }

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
    Clock::duration perByte_{};
    std::size_t room_ = std::numeric_limits<std::size_t>::max();
    std::deque<std::uint8_t> output_;  // written, not yet left
    TimePoint nextDeparture_{};        // when the first of output_ has left
    std::vector<std::uint8_t> sent_;
    std::size_t outputDiscarded_ = 0;
};

}  // namespace quill
