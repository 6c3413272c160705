// The transports' read limits, as the machines take them for their waits: the link's own
// constants (link/serial_port.h, link/client_socket.h), named once for the engine.
#pragma once

#include "link/client_socket.h"
#include "link/frontend.h"
#include "link/serial_port.h"
#include "link/wait.h"

namespace quill {

inline constexpr Ms kSerialReadLimit{kReadLimitMs};    // a serial read: 1000 ms
inline constexpr Ms kTcpReadLimit{kSocketIoLimitMs};  // a socket read: 3000 ms

inline constexpr Ms TransportReadLimit(LinkMode mode) {
    return IsSerial(mode) ? kSerialReadLimit : kTcpReadLimit;
}

}  // namespace quill
