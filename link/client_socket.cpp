#include "link/client_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "link/frontend.h"
#include "link/wake_fd.h"

namespace quill {
namespace {

// A host-name look-up on a thread of its own: getaddrinfo() blocks for as long as the name
// servers take (a server that never answers holds it for the resolver's whole time-out), and the
// thread that runs this link may drive other links too (a fleet's poll loop). The caller waits on
// `done` as on any line, within the connect's limit and its stops; a caller that gives up leaves
// the look-up to end on its own time, and the last owner of the state frees it.
struct NameLookup {
    std::string host;
    WakeFd done;
    std::atomic<bool> found{false};
    in_addr address{};
};

enum class Lookup : std::uint8_t { Found, NotFound, TimedOut, Stopped, Failed };

Lookup ResolveIpv4(std::string_view text, in_addr& out, FrontEnd& frontEnd, TimePoint deadline,
                   StopAt stopAt) {
    const std::string host(text);
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) {
        return Lookup::Found;
    }
    // Digits and dots that do not spell an address (256.1.1.1, 1.2.3) are a mistyped address,
    // not a host name: never hand them to the resolver, which would read them its own way.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        return Lookup::NotFound;
    }
    auto lookup = std::make_shared<NameLookup>();
    lookup->host = host;
    if (!lookup->done) {
        return Lookup::Failed;
    }
    try {
        std::thread([lookup] {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (::getaddrinfo(lookup->host.c_str(), nullptr, &hints, &found) == 0 &&
                found != nullptr) {
                lookup->address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
                lookup->found.store(true, std::memory_order_release);
            }
            if (found != nullptr) {
                ::freeaddrinfo(found);
            }
            lookup->done.Raise();
        }).detach();
    } catch (const std::system_error&) {
        return Lookup::Failed;  // no thread to be had: as any other failure to begin
    }
    FdChannel doneLine(lookup->done.get(), FdChannel::Kind::Socket);
    const WaitOutcome w = WaitOn(doneLine, frontEnd, Channel::kReadable, deadline, stopAt);
    if (w.end == WaitEnd::Cancelled) {
        return Lookup::Stopped;
    }
    if (w.end == WaitEnd::Deadline) {
        return Lookup::TimedOut;
    }
    if (!lookup->found.load(std::memory_order_acquire)) {
        return Lookup::NotFound;
    }
    out = lookup->address;
    return Lookup::Found;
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
    socket_.emplace(fd_.get(), FdChannel::Kind::Socket);
    channel_ = &*socket_;
    return true;
}

void CClientSocket::CreateOn(SocketChannel& line) {
    given_ = &line;
    channel_ = &line;
}

bool CClientSocket::Connect(std::string_view addressText, std::uint32_t port) {
    if (channel_ == nullptr) {
        lastError_ = EBADF;
        return false;
    }
    const TimePoint connectDeadline = channel_->Now() + Ms(kConnectLimitMs);
    if (given_ != nullptr) {
        given_->StartConnect();
    } else {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFFu));
        // The look-up counts against the connect's limit: a name server that never answers
        // costs no more than a reader that never accepts.
        switch (ResolveIpv4(addressText, peer.sin_addr, frontEnd_, connectDeadline, stopAt_)) {
            case Lookup::Found:
                break;
            case Lookup::NotFound:
                lastError_ = ENXIO;
                hostNotFound_ = true;
                return false;
            case Lookup::TimedOut:
                lastError_ = ETIMEDOUT;
                return false;
            case Lookup::Stopped:
                lastError_ = EINTR;
                return false;
            case Lookup::Failed:
                lastError_ = EAGAIN;
                return false;
        }
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
            return true;
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            lastError_ = errno;
            return false;
        }
    }
    const WaitOutcome w =
        WaitOn(*channel_, frontEnd_, Channel::kWritable, connectDeadline, stopAt_);
    if (w.end == WaitEnd::Cancelled) {
        lastError_ = EINTR;
        return false;
    }
    if (w.end == WaitEnd::Deadline) {
        lastError_ = ETIMEDOUT;
        return false;
    }
    int error = 0;
    if (given_ != nullptr) {
        error = given_->ConnectError();
    } else {
        socklen_t size = sizeof error;
        if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        lastError_ = error;
        return false;
    }
    return true;
}

IoResult CClientSocket::Write(const std::uint8_t* bytes, int count) {
    if (channel_ == nullptr) {
        lastError_ = EBADF;
        return {0, IoError::NotOpen, EBADF};
    }
    int sent = 0;
    TimePoint deadline = channel_->Now() + Ms(kSocketIoLimitMs);
    while (sent < count) {
        const IoResult r = channel_->Write(bytes + sent, count - sent);
        if (r.count > 0) {
            sent += r.count;
            deadline = channel_->Now() + Ms(kSocketIoLimitMs);
            continue;
        }
        if (r.error != IoError::None) {
            lastError_ = r.osError;
            return {sent, IoError::Failed, r.osError};
        }
        const WaitOutcome w = WaitOn(*channel_, frontEnd_, Channel::kWritable, deadline, stopAt_);
        if (w.end == WaitEnd::Cancelled) {
            lastError_ = EINTR;
            return {sent, IoError::Cancelled, EINTR};
        }
        if (w.end == WaitEnd::Deadline) {
            lastError_ = ETIMEDOUT;
            return {sent, IoError::TimedOut, ETIMEDOUT};
        }
    }
    return {sent};
}

IoResult CClientSocket::Read(std::uint8_t* buffer, int count) {
    return ReadWithin(buffer, count, Ms(kSocketIoLimitMs));
}

IoResult CClientSocket::TakeWaiting(std::uint8_t* buffer, int count) {
    if (channel_ == nullptr) {
        return {0, IoError::NotOpen, EBADF};
    }
    if (count <= 0) {
        return {};
    }
    const IoResult r = channel_->Read(buffer, count);
    return {r.count};  // an end or a failure shows in the write or the read that follows
}

IoResult CClientSocket::ReadWithin(std::uint8_t* buffer, int count, Clock::duration limit) {
    if (channel_ == nullptr) {
        lastError_ = EBADF;
        return {0, IoError::NotOpen, EBADF};
    }
    if (count <= 0) {
        return {};
    }
    const TimePoint deadline =
        channel_->Now() + std::min<Clock::duration>(limit, Ms(kSocketIoLimitMs));
    for (;;) {
        const IoResult r = channel_->Read(buffer, count);
        if (r.count > 0) {
            return r;
        }
        if (r.error == IoError::PeerClosed) {
            return r;
        }
        if (r.error != IoError::None) {
            lastError_ = r.osError;
            return r;
        }
        const WaitOutcome w = WaitOn(*channel_, frontEnd_, Channel::kReadable, deadline, stopAt_);
        if (w.end == WaitEnd::Cancelled) {
            lastError_ = EINTR;
            return {0, IoError::Cancelled, EINTR};
        }
        if (w.end == WaitEnd::Deadline) {
            lastError_ = ETIMEDOUT;
            return {0, IoError::TimedOut, ETIMEDOUT};
        }
    }
}

int CClientSocket::Send(const std::uint8_t* bytes, int count) {
    if (count <= 0) {
        return 0;
    }
    const IoResult r = Write(bytes, count);
    return r.error == IoError::None ? r.count : -1;
}

int CClientSocket::Receive(std::uint8_t* buffer, int count) {
    const IoResult r = Read(buffer, count);
    if (r.count > 0) {
        return r.count;
    }
    if (r.error == IoError::PeerClosed || (r.error == IoError::None && count <= 0)) {
        return 0;
    }
    return -1;
}

void CClientSocket::Close() {
    if (given_ != nullptr) {
        given_->Close();
        given_ = nullptr;
        channel_ = nullptr;
        return;
    }
    socket_.reset();
    channel_ = nullptr;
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
