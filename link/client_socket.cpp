#include "link/client_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "link/frontend.h"
#include "link/wait.h"

namespace quill {
namespace {

bool ResolveIpv4(std::string_view text, in_addr& out) {
    const std::string host(text);
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) {
        return true;
    }
    // Digits and dots that do not spell an address (256.1.1.1, 1.2.3) are a mistyped address,
    // not a host name: never hand them to the resolver, which would read them its own way.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

}  // namespace

bool CClientSocket::Create() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) {
        lastError_ = errno;
        return false;
    }
    const int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        lastError_ = errno;
        fd_.reset();
        return false;
    }
    return true;
}

bool CClientSocket::Connect(std::string_view addressText, std::uint32_t port) {
    if (!fd_) {
        lastError_ = EBADF;
        return false;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFFu));
    if (!ResolveIpv4(addressText, peer.sin_addr)) {
        lastError_ = ENXIO;  // no such host: "No such device or address"
        return false;
    }
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
        return true;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        lastError_ = errno;
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectLimitMs);
    for (;;) {
        if (frontEnd_.CancelRequested()) {
            lastError_ = EINTR;
            return false;
        }
        pollfd pfd{fd_.get(), POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, PollSliceMs(deadline));
        frontEnd_.OnWait();
        if (ready > 0) {
            break;
        }
        if (Clock::now() >= deadline) {
            lastError_ = ETIMEDOUT;
            return false;
        }
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
    }
    if (error != 0) {
        lastError_ = error;
        return false;
    }
    return true;
}

int CClientSocket::Send(const std::uint8_t* bytes, int count) {
    if (count <= 0) {
        return 0;
    }
    if (!fd_) {
        lastError_ = EBADF;
        return -1;
    }
    int sent = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(kSocketIoLimitMs);
    while (sent < count) {
        const ssize_t n = ::send(fd_.get(), bytes + sent, static_cast<size_t>(count - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            deadline = Clock::now() + std::chrono::milliseconds(kSocketIoLimitMs);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lastError_ = errno;
            return -1;
        }
        if (Clock::now() >= deadline) {
            lastError_ = ETIMEDOUT;
            return -1;
        }
        if (frontEnd_.CancelRequested()) {
            lastError_ = EINTR;
            return -1;
        }
        pollfd pfd{fd_.get(), POLLOUT, 0};
        ::poll(&pfd, 1, PollSliceMs(deadline));
        frontEnd_.OnWait();
    }
    return count;
}

int CClientSocket::Receive(std::uint8_t* buffer, int count) {
    if (!fd_) {
        lastError_ = EBADF;
        return -1;
    }
    if (count <= 0) {
        return 0;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSocketIoLimitMs);
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer, static_cast<size_t>(count), MSG_DONTWAIT);
        if (n > 0) {
            return static_cast<int>(n);
        }
        if (n == 0) {
            peerClosed_ = true;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            lastError_ = errno;
            if (errno == ECONNRESET) {
                peerClosed_ = true;
            }
            return -1;
        }
        if (Clock::now() >= deadline) {
            lastError_ = ETIMEDOUT;
            return -1;
        }
        if (frontEnd_.CancelRequested()) {
            lastError_ = EINTR;
            return -1;
        }
        pollfd pfd{fd_.get(), POLLIN, 0};
        ::poll(&pfd, 1, PollSliceMs(deadline));
        frontEnd_.OnWait();
    }
}

void CClientSocket::Close() {
    if (!fd_) {
        return;
    }
    ::shutdown(fd_.get(), SHUT_WR);  // our data, then the end of it, go out first
    std::uint8_t scrap[512];
    for (int rounds = 0; rounds < 64; ++rounds) {  // bounded: a chattering peer cannot hold us
        const ssize_t n = ::recv(fd_.get(), scrap, sizeof scrap, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
    }
    fd_.reset();
}

}  // namespace quill
