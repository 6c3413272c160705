// TCP transport: one client connection to the reader over a non-blocking IPv4 stream socket.
//
// Every operation waits for readiness through its channel (poll() on the socket, or the waits of
// a channel the link was given, channel_factory.h), by the waits' rules (link/wait.h): the front
// end's wait hook at least every WaitHookInterval(), and an early end on the stop. No wait is
// unbounded: a connect that has not completed after 20 s fails {TimedOut, ETIMEDOUT}, and a send
// or a receive that makes no progress for 3000 ms comes back {TimedOut, ETIMEDOUT} (Send and
// Receive: -1). Sends never raise SIGPIPE. Receive never discards anything.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "link/transport.h"
#include "link/unique_fd.h"

namespace quill {

class RunHooks;

inline constexpr int kSocketIoLimitMs = 3000;
inline constexpr int kConnectLimitMs = 20000;

// The IPv4 address that `text` names, the one resolver of the tool: a dotted IPv4 address as it
// stands; digits and dots that spell no address (256.1.1.1, 1.2.3) are a mistyped address, never
// handed to the system's resolver, which would read them its own way; anything else is a host
// name, and its first IPv4 address serves. {None} with `out`, or {HostNotFound, ENXIO}. Blocks
// for as long as the resolver takes: a caller with a limit or a stop uses Connect, whose
// look-up runs on a thread of its own.
LinkResult ResolveIpv4(std::string_view text, in_addr& out);

// The part of ResolveIpv4 that needs no resolver: {None} with `out` for a dotted IPv4 address,
// {HostNotFound, ENXIO} for digits and dots that spell none, nothing for a host name, which
// only a look-up can answer. Connect looks up on a thread only when this gives nothing.
std::optional<LinkResult> ResolveIpv4Literal(std::string_view text, in_addr& out);

class CClientSocket final : public Transport {
  public:
    explicit CClientSocket(RunHooks& frontEnd) : frontEnd_(frontEnd) {}
    CClientSocket(const CClientSocket&) = delete;
    CClientSocket& operator=(const CClientSocket&) = delete;
    ~CClientSocket() override { Close(); }

    // Opens the system socket (TCP_NODELAY, bound to any address and port 0). {Failed, errno} on
    // failure.
    LinkResult Create();
    // Uses `line` instead of a system socket (Connect then needs no address). `line` is not
    // owned and must outlive the connection.
    void CreateOn(SocketChannel& line);
    // Connects to the address ResolveIpv4 finds for `addressText`. The look-up runs on a thread
    // of its own while this one waits for it as for the connect (so a thread that drives other
    // links goes on driving them), and both together take at most the connect's 20 s; a stop
    // ends the wait for either. Only the low 16 bits of `port` are used. {None} once connected;
    // {HostNotFound, ENXIO} for a name that did not resolve, {TimedOut, ETIMEDOUT},
    // {Cancelled, EINTR} for a stop, {Failed, errno} (ECONNREFUSED...), {NotOpen, EBADF} before
    // Create.
    LinkResult Connect(std::string_view addressText, std::uint32_t port);
    // Send and Receive are the socket's named operations over Write and Read, with the
    // platform's int results. Sends all `count` bytes: count on success, 0 for a count of 0, -1 on
    // an error or when no byte could go out for 3000 ms (bytes sent before stay sent).
    int Send(const std::uint8_t* bytes, int count);
    // Returns 1..count bytes as soon as any have arrived, 0 when the reader closed the
    // connection (and on every later call), -1 on an error or after 3000 ms with nothing.
    int Receive(std::uint8_t* buffer, int count);
    // Closes the socket; data already sent is still delivered. Input the tool has not read is
    // discarded first: closing a socket with unread input makes the system reset the connection,
    // and the reader could then lose the last bytes sent (the CANs that give a transfer up, the
    // ACK that answers a cancel). Returns at once. Safe to call twice.
    void Close() override;

    // Transport: the same operations with typed results.
    LinkResult Write(const std::uint8_t* bytes, int count) override;
    LinkResult Read(std::uint8_t* buffer, int count) override;
    LinkResult ReadWithin(std::uint8_t* buffer, int count, Clock::duration limit) override;
    LinkResult TakeWaiting(std::uint8_t* buffer, int count) override;
    Channel& channel() override { return *channel_; }

    int fd() const { return fd_.get(); }

  private:
    RunHooks& frontEnd_;
    UniqueFd fd_;
    std::optional<FdChannel> socket_;
    SocketChannel* given_ = nullptr;  // the line used instead of a socket
    Channel* channel_ = nullptr;
};

}  // namespace quill
