// What a call of the link came to: one type for every call of the link, its transports, their
// channels and their waits, on a serial line and on TCP alike.
//
//   count    the bytes moved, 0..count. TCP counts the bytes sent before a failure (they stay
//            sent); a serial failure counts 0.
//   error    None: the call ran to its rule's end (a serial read or write may move fewer bytes
//              than asked once its limit has passed; that is not an error; a wait: one of its
//              events came, `ready` says which);
//            TimedOut: the limit passed with no progress (TCP: for the whole limit, osError
//              ETIMEDOUT; a wait: its deadline came first);
//            PeerClosed: TCP, the reader closed the connection in order (count 0, and so every
//              later read; also the end of a channel);
//            Failed: the system reported an error (osError; ECONNRESET from a TCP reader that
//              reset the connection);
//            Gone: the serial device went away (osError of the failure that showed it);
//            Cancelled: the stop that the stop rule names was asked for (TCP: osError EINTR);
//            NotOpen: nothing is open, nothing was tried (osError 0 at the link);
//            HostNotFound: an open or a look-up found no IPv4 address for the host (osError
//              ENXIO).
//   osError  errno behind the failure, 0 when the system reported none.
// A zero count is never a failure by itself: the error tells why nothing moved.
//
// The link never speaks to the operator. A result that the operator must hear of carries the
// message (`message`), and the caller shows LinkText(result) at once, before anything else
// happens on the link.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "link/ready.h"

namespace quill {

enum class LinkError : std::uint8_t {
    None,
    TimedOut,
    PeerClosed,
    Failed,
    Gone,
    Cancelled,
    NotOpen,
    HostNotFound,
};

// The message the operator is shown for a result: "Write COM ERROR", "Read COM ERROR",
// "COM not Open".
enum class LinkMessage : std::uint8_t { None, WriteComError, ReadComError, ComNotOpen };

struct LinkResult {
    int count = 0;
    LinkError error = LinkError::None;
    int osError = 0;
    // A write: bytes of input that came before this message's answer could have and were dropped
    // while it went out (a serial line's second byte of a doubled answer, see serial_port.h).
    int dropped = 0;
    // A wait: what came ready.
    Ready ready{};
    // A read of one byte: the byte, when count is 1.
    std::uint8_t byte = 0;
    LinkMessage message = LinkMessage::None;

    bool ok() const { return error == LinkError::None; }
    // A read of one byte brought it.
    bool got() const { return count == 1; }
    // The byte of a one-byte read as 0..255, or -1 when the read brought none.
    int value() const { return got() ? byte : -1; }
    // A read's result that says the TCP reader closed the connection: in order, or with a reset.
    bool closedByReader() const;

    friend bool operator==(const LinkResult&, const LinkResult&) = default;
};

// The operator's text of a result that carries a message, exactly as it is shown; none for a
// result that has nothing to tell the operator.
std::optional<std::string_view> LinkText(const LinkResult& result);

}  // namespace quill
