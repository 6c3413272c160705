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
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "link/frontend.h"
#include "link/wake_fd.h"

namespace quill {
namespace {

LinkResult NotFound() {
    return {0, LinkError::HostNotFound, ENXIO};
}

// getaddrinfo()'s first IPv4 address for `host`.
bool LookUpIpv4(const std::string& host, in_addr& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const bool ok = ::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr;
    if (ok) {
        out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    }
    if (found != nullptr) {
        ::freeaddrinfo(found);
    }
    return ok;
}

// What the text says without a look-up: {None} for a dotted IPv4 address (in `out`),
// {HostNotFound} for digits and dots that do not spell one (256.1.1.1, 1.2.3): a mistyped
// address, not a host name, never handed to the resolver, which would read it its own way.
// None: a host name, to be looked up.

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

// The look-up that ResolveIpv4 makes, on a thread of its own, waited for like any line until
// `deadline`: {None} with `out`, {HostNotFound, ENXIO}, {TimedOut, ETIMEDOUT}, {Cancelled, EINTR}
// for a stop, {Failed, EAGAIN} when no thread could be had.
LinkResult ResolveIpv4Within(std::string_view text, in_addr& out, RunHooks& frontEnd,
                             TimePoint deadline, StopAt stopAt) {
    if (const std::optional<LinkResult> known = ResolveIpv4Literal(text, out)) {
        return *known;
    }
    auto lookup = std::make_shared<NameLookup>();
    lookup->host = std::string(text);
    if (!lookup->done) {
        return {0, LinkError::Failed, EAGAIN};
    }
    try {
        std::thread([lookup] {
            in_addr address{};
            if (LookUpIpv4(lookup->host, address)) {
                lookup->address = address;
                lookup->found.store(true, std::memory_order_release);
            }
            lookup->done.Raise();
        }).detach();
    } catch (const std::system_error&) {
        // no thread to be had: as any other failure to begin
        return {0, LinkError::Failed, EAGAIN};
    }
    FdChannel doneLine(lookup->done.get(), FdChannel::Kind::Socket);
    const LinkResult w = WaitOn(doneLine, frontEnd, WaitFor::Readable, deadline, stopAt);
    if (w.error == LinkError::Cancelled) {
        return {0, LinkError::Cancelled, EINTR};
    }
    if (w.error == LinkError::TimedOut) {
        return {0, LinkError::TimedOut, ETIMEDOUT};
    }
    if (!lookup->found.load(std::memory_order_acquire)) {
        return NotFound();
    }
    out = lookup->address;
    return {};
}

}  // namespace

std::optional<LinkResult> ResolveIpv4Literal(std::string_view text, in_addr& out) {
    const std::string host(text);
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) {
        return LinkResult{};  // the address as it stands: no look-up, no thread
    }
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        return NotFound();
    }
    return std::nullopt;
}

LinkResult ResolveIpv4(std::string_view text, in_addr& out) {
    if (const std::optional<LinkResult> known = ResolveIpv4Literal(text, out)) {
        return *known;
    }
    return LookUpIpv4(std::string(text), out) ? LinkResult{} : NotFound();
}

LinkResult CClientSocket::Create() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) {
        return {0, LinkError::Failed, errno};
    }
    const int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const LinkResult failed{0, LinkError::Failed, errno};
        fd_.reset();
        return failed;
    }
    socket_.emplace(fd_.get(), FdChannel::Kind::Socket);
    channel_ = &*socket_;
    return {};
}

void CClientSocket::CreateOn(SocketChannel& line) {
    given_ = &line;
    channel_ = &line;
}

LinkResult CClientSocket::Connect(std::string_view addressText, std::uint32_t port) {
    if (channel_ == nullptr) {
        return {0, LinkError::NotOpen, EBADF};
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
        if (const LinkResult found =
                ResolveIpv4Within(addressText, peer.sin_addr, frontEnd_, connectDeadline, stopAt_);
            !found.ok()) {
            return found;
        }
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
            return {};
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            return {0, LinkError::Failed, errno};
        }
    }
    const LinkResult w = WaitOn(*channel_, frontEnd_, WaitFor::Writable, connectDeadline, stopAt_);
    if (w.error == LinkError::Cancelled) {
        return {0, LinkError::Cancelled, EINTR};
    }
    if (w.error == LinkError::TimedOut) {
        return {0, LinkError::TimedOut, ETIMEDOUT};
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
        return {0, LinkError::Failed, error};
    }
    return {};
}

LinkResult CClientSocket::Write(const std::uint8_t* bytes, int count) {
    if (channel_ == nullptr) {
        return {0, LinkError::NotOpen, EBADF};
    }
    int sent = 0;
    TimePoint deadline = channel_->Now() + Ms(kSocketIoLimitMs);
    while (sent < count) {
        const LinkResult r = channel_->Write(bytes + sent, count - sent);
        if (r.count > 0) {
            sent += r.count;
            deadline = channel_->Now() + Ms(kSocketIoLimitMs);
            continue;
        }
        if (r.error != LinkError::None) {
            return {sent, LinkError::Failed, r.osError};
        }
        const LinkResult w = WaitOn(*channel_, frontEnd_, WaitFor::Writable, deadline, stopAt_);
        if (w.error == LinkError::Cancelled) {
            return {sent, LinkError::Cancelled, EINTR};
        }
        if (w.error == LinkError::TimedOut) {
            return {sent, LinkError::TimedOut, ETIMEDOUT};
        }
    }
    return {sent};
}

LinkResult CClientSocket::Read(std::uint8_t* buffer, int count) {
    return ReadWithin(buffer, count, Ms(kSocketIoLimitMs));
}

LinkResult CClientSocket::TakeWaiting(std::uint8_t* buffer, int count) {
    if (channel_ == nullptr) {
        return {0, LinkError::NotOpen, EBADF};
    }
    if (count <= 0) {
        return {};
    }
    const LinkResult r = channel_->Read(buffer, count);
    return {r.count};  // an end or a failure shows in the write or the read that follows
}

LinkResult CClientSocket::ReadWithin(std::uint8_t* buffer, int count, Clock::duration limit) {
    if (channel_ == nullptr) {
        return {0, LinkError::NotOpen, EBADF};
    }
    if (count <= 0) {
        return {};
    }
    const TimePoint deadline =
        channel_->Now() + std::min<Clock::duration>(limit, Ms(kSocketIoLimitMs));
    for (;;) {
        const LinkResult r = channel_->Read(buffer, count);
        if (r.count > 0) {
            return r;
        }
        if (r.error == LinkError::PeerClosed) {
            return r;
        }
        if (r.error != LinkError::None) {
            return r;
        }
        const LinkResult w = WaitOn(*channel_, frontEnd_, WaitFor::Readable, deadline, stopAt_);
        if (w.error == LinkError::Cancelled) {
            return {0, LinkError::Cancelled, EINTR};
        }
        if (w.error == LinkError::TimedOut) {
            return {0, LinkError::TimedOut, ETIMEDOUT};
        }
    }
}

int CClientSocket::Send(const std::uint8_t* bytes, int count) {
    if (count <= 0) {
        return 0;
    }
    const LinkResult r = Write(bytes, count);
    return r.error == LinkError::None ? r.count : -1;
}

int CClientSocket::Receive(std::uint8_t* buffer, int count) {
    const LinkResult r = Read(buffer, count);
    if (r.count > 0) {
        return r.count;
    }
    if (r.error == LinkError::PeerClosed || (r.error == LinkError::None && count <= 0)) {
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
