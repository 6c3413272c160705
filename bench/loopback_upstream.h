// The upstream address of the benchmark relays: "127.x.y.z:PORT". The relays are for benchmarks
// on one machine, so any address outside the loopback range is refused.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quill::bench {

// True, with *address filled, for a dotted loopback address and a port from 1 to 65535.
inline bool ParseLoopbackUpstream(std::string_view text, sockaddr_in* address) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string host(text.substr(0, colon));
    const long port = std::strtol(std::string(text.substr(colon + 1)).c_str(), nullptr, 10);
    if (port < 1 || port > 65535) {
        return false;
    }
    *address = {};
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address->sin_addr) != 1) {
        return false;
    }
    return (ntohl(address->sin_addr.s_addr) >> 24) == 127;
}

}  // namespace quill::bench
