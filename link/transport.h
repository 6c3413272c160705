// The one seam between the link and what carries its bytes.
//
// OpenLink chooses the transport once, from the settings' mode: the serial rules
// (SerialTransport, serial_port.h) or the TCP rules (CClientSocket, client_socket.h), each on a
// real device or socket or on a channel the link was given (channel_factory.h: the test kit's
// in-memory line for tests and fuzzing). The link holds that one transport until CloseLink;
// results come back typed.
#pragma once

#include <cstdint>

#include "link/channel.h"

namespace quill {

// Sees every byte that crosses the link, for diagnostics. Not owned by the link.
class LinkTap {
  public:
    virtual ~LinkTap() = default;
    // toReader: bytes the tool sent (as far as the transport took them) or received.
    virtual void OnBytes(bool toReader, const std::uint8_t* bytes, int count) = 0;
    // Bytes from the reader that were dropped unread: they came before the message being written
    // and so answer an earlier one.
    virtual void OnDropped(const std::uint8_t* bytes, int count) { (void)bytes, (void)count; }
};

class Transport {
  public:
    virtual ~Transport() = default;
    // Sends `count` bytes in one operation (all of them unless it stopped short: error, limit).
    virtual LinkResult Write(const std::uint8_t* bytes, int count) = 0;
    // One read of up to `count` bytes, by the transport's rules.
    virtual LinkResult Read(std::uint8_t* buffer, int count) = 0;
    // The same read, but giving up after `limit` (at most the transport's own read limit; zero:
    // only what is there already).
    virtual LinkResult ReadWithin(std::uint8_t* buffer, int count, Clock::duration limit) = 0;
    // Takes up to `count` bytes that are waiting now, without waiting: input that came before the
    // message about to be written, so it answers an earlier one. {0} when none is waiting.
    virtual LinkResult TakeWaiting(std::uint8_t* buffer, int count) = 0;
    // How long the second byte of a doubled answer may still take to come after the first has
    // been read. Zero where the two bytes of a pair come together (TCP, a line faster than its
    // rate): there the discard before the next message drops the second.
    virtual Clock::duration BehindWindow() const { return Clock::duration::zero(); }
    // Lets what was sent go out, then releases the device or socket. Safe to call twice.
    virtual void Close() = 0;
    // The clock and the waits of this transport (the run's pause goes through it too).
    virtual Channel& channel() = 0;

    // Which stop request ends this transport's waits early (link/wait.h); the link sets it.
    void SetStopAt(StopAt at) { stopAt_ = at; }
    // Where the transport shows bytes it drops by its own rules (the link's tap; may be null).
    void SetTap(LinkTap* tap) { tap_ = tap; }

  protected:
    StopAt stopAt_ = StopAt::FirstStop;
    LinkTap* tap_ = nullptr;
};

}  // namespace quill
