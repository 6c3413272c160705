// What a readiness wait watches for (WaitFor) and what it found (Ready): a byte each, passed by
// value, as cheap as the bits they hold.
#pragma once

#include <cstdint>

namespace quill {

// The events of a descriptor a wait watches for. Nothing: a plain pause (only the wait's stop
// descriptor, if any, is watched).
enum class WaitFor : std::uint8_t { Nothing = 0, Readable = 1, Writable = 2 };

constexpr bool WatchesReadable(WaitFor events) {
    return events == WaitFor::Readable;
}
constexpr bool WatchesWritable(WaitFor events) {
    return events == WaitFor::Writable;
}

// What a wait found ready. None of it: the deadline came (or a signal cut the wait short; the
// caller looks at the clock).
class Ready {
  public:
    constexpr Ready() = default;

    static constexpr Ready Readable() { return Ready(kReadable); }
    static constexpr Ready Writable() { return Ready(kWritable); }
    // The far end is gone, or an error is pending; reported whatever the wait watched for.
    static constexpr Ready Hangup() { return Ready(kHangup); }
    // The wait's stop descriptor became readable.
    static constexpr Ready Stopped() { return Ready(kStopped); }
    // The one that `events` names (none for WaitFor::Nothing).
    static constexpr Ready Of(WaitFor events) { return Ready(static_cast<std::uint8_t>(events)); }

    constexpr bool readable() const { return (bits_ & kReadable) != 0; }
    constexpr bool writable() const { return (bits_ & kWritable) != 0; }
    constexpr bool hangup() const { return (bits_ & kHangup) != 0; }
    constexpr bool stopped() const { return (bits_ & kStopped) != 0; }
    constexpr bool none() const { return bits_ == 0; }
    // What ends a wait for `events` on the line: one of them came, or the line hung up.
    constexpr bool answers(WaitFor events) const {
        return (bits_ & (static_cast<std::uint8_t>(events) | kHangup)) != 0;
    }

    constexpr Ready operator|(Ready other) const {
        return Ready(static_cast<std::uint8_t>(bits_ | other.bits_));
    }
    constexpr Ready& operator|=(Ready other) { return *this = *this | other; }
    friend constexpr bool operator==(Ready, Ready) = default;

  private:
    static constexpr std::uint8_t kReadable = 1;  // the same bits as WaitFor's
    static constexpr std::uint8_t kWritable = 2;
    static constexpr std::uint8_t kHangup = 4;
    static constexpr std::uint8_t kStopped = 8;

    constexpr explicit Ready(std::uint8_t bits) : bits_(bits) {}
    std::uint8_t bits_ = 0;
};

}  // namespace quill
