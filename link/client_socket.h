// TCP transport: one client connection to the reader over a non-blocking IPv4 stream socket.
//
// Every operation waits for readiness with poll(), calling FrontEnd::OnWait() at least every
// 20 ms, so a window keeps repainting while the tool waits. No wait is unbounded: a connect that
// has not completed after 20 s fails, and a send or a receive that makes no progress for 3000 ms
// returns -1 (errno ETIMEDOUT in LastError()). Sends never raise SIGPIPE.
#pragma once

#include <cstdint>
#include <string_view>

#include "link/unique_fd.h"

namespace quill {

class FrontEnd;

inline constexpr int kSocketIoLimitMs = 3000;
inline constexpr int kConnectLimitMs = 20000;

class CClientSocket {
  public:
    explicit CClientSocket(FrontEnd& frontEnd) : frontEnd_(frontEnd) {}
    CClientSocket(const CClientSocket&) = delete;
    CClientSocket& operator=(const CClientSocket&) = delete;

    // Opens the system socket (TCP_NODELAY, bound to any address and port 0). False on failure.
    bool Create();
    // Connects to a dotted IPv4 address or, failing that, the first IPv4 address a host-name
    // look-up gives. Only the low 16 bits of `port` are used. False on failure.
    bool Connect(std::string_view addressText, std::uint32_t port);
    // Sends all `count` bytes: count on success, 0 for a count of 0, -1 on an error or when no
    // byte could go out for 3000 ms (bytes sent before stay sent).
    int Send(const std::uint8_t* bytes, int count);
    // Returns 1..count bytes as soon as any have arrived, 0 when the reader closed the
    // connection (and on every later call), -1 on an error or after 3000 ms with nothing.
    // Never discards: unread bytes stay queued for the next call.
    int Receive(std::uint8_t* buffer, int count);
    // Closes the system socket; data already sent is still delivered. Input the tool has not
    // read is discarded first: closing a socket with unread input makes the system reset the
    // connection, and the reader could then lose the last bytes sent (the CANs that give a
    // transfer up, the ACK that answers a cancel). Returns at once. Safe to call twice.
    void Close();
    ~CClientSocket() { Close(); }

    bool HasSystemSocket() const { return fd_.valid(); }
    int LastError() const { return lastError_; }  // errno of the last failure, 0 if none
    bool PeerClosed() const { return peerClosed_; }
    int fd() const { return fd_.get(); }

  private:
    FrontEnd& frontEnd_;
    UniqueFd fd_;
    int lastError_ = 0;
    bool peerClosed_ = false;
};

}  // namespace quill
