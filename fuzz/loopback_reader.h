// A reader at the far end of a real loopback TCP connection, for fuzzing the engine in-process.
//
// The reader's whole byte stream is written into the accepted socket and its sending side shut,
// so once the stream is used up the tool's reads see the connection closed (no time-outs).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "link/device_link.h"
#include "link/unique_fd.h"

namespace quill::fuzz {

class LoopbackListener {
  public:
    LoopbackListener() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_.get(), 8) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
            std::abort();
        }
        port_ = ntohs(addr.sin_port);
    }
    int port() const { return port_; }
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
    int port_ = 0;
};

// The reader's end of the next connection the listener takes. A thread accepts it (waiting at
// most 10 s), writes the whole stream, shuts its sending side, then collects everything the tool
// sends until the tool closes its end.
class PendingPeer {
  public:
    PendingPeer(LoopbackListener& listener, const std::uint8_t* stream, std::size_t size)
        : stream_(stream, stream + size) {
        worker_ = std::thread([this, fd = listener.fd()] { Serve(fd); });
    }
    PendingPeer(const PendingPeer&) = delete;
    PendingPeer& operator=(const PendingPeer&) = delete;
    ~PendingPeer() {
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    // Everything the tool sent. Call after the tool has closed the link.
    const std::vector<std::uint8_t>& ToolBytes() {
        if (worker_.joinable()) {
            worker_.join();
        }
        return sent_;
    }

  private:
    void Serve(int listenFd) {
        pollfd pfd{listenFd, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) != 1) {
            std::abort();
        }
        UniqueFd peer(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) {
            std::abort();
        }
        std::size_t done = 0;
        while (done < stream_.size()) {
            const ssize_t n =
                ::send(peer.get(), stream_.data() + done, stream_.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                break;  // the tool closed early; what it sent is still collected below
            }
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(peer.get(), SHUT_WR);
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            sent_.insert(sent_.end(), buffer, buffer + n);
        }
    }

    std::vector<std::uint8_t> stream_;
    std::vector<std::uint8_t> sent_;
    std::thread worker_;
};

// Link settings that dial the listener.
inline LinkSettings LoopbackSettings(const LoopbackListener& listener) {
    LinkSettings settings;
    settings.mode = LinkMode::Tcp;
    settings.address = {127, 0, 0, 1};
    settings.tcpPort = listener.port();
    return settings;
}

}  // namespace quill::fuzz
