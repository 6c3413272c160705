// A port on 127.0.0.1 that is bound but never listens: a connection there is refused at once.
// The socket is held for the object's life, so no other test can take the port meanwhile.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "link/unique_fd.h"

namespace quill::testkit {

struct RefusingPort {
    RefusingPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;  // 0 when no port could be had
};

}  // namespace quill::testkit
