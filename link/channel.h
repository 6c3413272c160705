// What the transports' rules run on: non-blocking byte moves, a readiness wait and a clock.
//
// The serial and TCP rules (serial_port.h, client_socket.h) are written once against this
// interface. FdChannel is a real terminal or socket with the system clock; a link can also be
// given other channels (channel_factory.h), such as the test kit's in-memory line on simulated
// time, so the same rules, limits and waits run there without real I/O.
#pragma once

#include <cstdint>

#include "link/link_result.h"
#include "link/wait.h"

namespace quill {

class Channel {
  public:
    virtual ~Channel() = default;

    virtual TimePoint Now() = 0;
    // Non-blocking. {n > 0}: moved; {0, None}: nothing now (would block); {0, PeerClosed}: end
    // of the stream; {0, Failed, errno}: an error.
    virtual LinkResult Read(std::uint8_t* buffer, int count) = 0;
    virtual LinkResult Write(const std::uint8_t* bytes, int count) = 0;
    // Waits until `events` is ready (or the line hangs up) or `until` has come; returns what is
    // ready, none on the deadline. Never longer than until. `stopFd`, when not -1, is a
    // descriptor that becomes readable once a stop has been asked for: the wait ends then too,
    // Ready::stopped(). (Simulated time has no descriptors to watch: an in-memory line ignores it.)
    virtual Ready Wait(WaitFor events, TimePoint until, int stopFd) = 0;
    // Serial only (no effect on a socket): drop input already received / output not yet sent.
    virtual void DiscardInput() = 0;
    virtual void DiscardOutput() = 0;
    // Bytes written but not yet sent on the line (0 where that cannot be known).
    virtual int OutputQueued() = 0;
};

// A channel that stands in for a TCP connection: the TCP rules start its connect, wait for it to
// become writable (within their connect limit) and then ask how the connect ended.
class SocketChannel : public Channel {
  public:
    // Begins the connect at Now(); Wait(WaitFor::Writable) reports when it has completed.
    virtual void StartConnect() = 0;
    // Once the connect has completed: 0, or the errno it failed with (refused, unreachable).
    virtual int ConnectError() const = 0;
    // The tool closed the connection: nothing more is read or written.
    virtual void Close() = 0;
};

// A terminal or a socket descriptor, not owned, with the system clock and poll().
class FdChannel final : public Channel {
  public:
    enum class Kind : std::uint8_t { Terminal, Socket };
    FdChannel(int fd, Kind kind) : fd_(fd), kind_(kind) {}

    TimePoint Now() override { return Clock::now(); }
    LinkResult Read(std::uint8_t* buffer, int count) override;
    LinkResult Write(const std::uint8_t* bytes, int count) override;
    Ready Wait(WaitFor events, TimePoint until, int stopFd) override;
    void DiscardInput() override;
    void DiscardOutput() override;
    int OutputQueued() override;

  private:
    int fd_;
    Kind kind_;
};

}  // namespace quill
