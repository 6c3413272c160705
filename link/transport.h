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

class Transport {
  public:
    virtual ~Transport() = default;
    // Sends `count` bytes in one operation (all of them unless it stopped short: error, limit).
    virtual IoResult Write(const std::uint8_t* bytes, int count) = 0;
    // One read of up to `count` bytes, by the transport's rules.
    virtual IoResult Read(std::uint8_t* buffer, int count) = 0;
    // Lets what was sent go out, then releases the device or socket. Safe to call twice.
    virtual void Close() = 0;
    // The clock and the waits of this transport (the run's pause goes through it too).
    virtual Channel& channel() = 0;

    // Which stop request ends this transport's waits early (link/wait.h); the link sets it.
    void SetStopAt(StopAt at) { stopAt_ = at; }

  protected:
    StopAt stopAt_ = StopAt::FirstStop;
};

}  // namespace quill
