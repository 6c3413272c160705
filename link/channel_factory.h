// Where a link's transport gets its channel when it is not a real device or socket.
//
// A DeviceLink may be given a ChannelFactory at construction. Every OpenLink then asks it for the
// channel the mode's rules run on (serial: for the port and the rate; TCP: for the address and
// the port) instead of opening a device or connecting a socket, and the same limits, discards
// and waits run on what it hands out: the test kit's in-memory line on simulated time
// (testkit/memory_line.h), for tests, fuzzing and benchmarks. A link given no factory (null)
// opens the real device or socket.
//
// Ownership: the factory keeps what it hands out; the link only uses it. A channel must outlive
// the open it serves (until CloseLink, or until the link is destroyed), and the factory the link.
#pragma once

#include <cstdint>
#include <string_view>

#include "link/channel.h"

namespace quill {

class ChannelFactory {
  public:
    virtual ~ChannelFactory() = default;
    // The channel for a serial open of `portName`; the serial rules time their writes by the
    // rate of `baudIndex` as on a device. Null: the open fails as for a port with no device
    // behind it (ENODEV), and nothing real is opened.
    virtual Channel* SerialChannel(std::string_view portName, std::int32_t baudIndex) = 0;
    // The channel for a TCP connect to `address` (a dotted address or a host name) and `port`.
    // Null: the connect is refused (ECONNREFUSED), and no socket is opened.
    virtual SocketChannel* TcpChannel(std::string_view address, std::uint16_t port) = 0;
};

}  // namespace quill
