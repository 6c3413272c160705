// What a protocol machine without I/O (XmodemSender, RequestExchange) asks of its driver next.
//
// A machine never reads, writes, sleeps or looks at a clock: its driver (DriveMachine,
// upgrade/machine_driver.h) carries the step out and feeds the result back with the time it
// happened, on the link's clock (the system's steady clock, or simulated time in the tests). A wait's deadline is the time given with the input that
// began it plus the machine's limit for that wait.
#pragma once

#include <cstdint>
#include <span>

#include "link/link_result.h"
#include "link/wait.h"

namespace quill {

struct MachineStep {
    enum class Kind : std::uint8_t {
        // Write `bytes` (into the machine's own buffer, valid until the next input), then
        // Written(). A one-byte write is a control byte (CAN, ACK, EOT), anything longer a block
        // or a frame.
        Write,
        // Read at most `wanted` bytes until `deadline`: Received() for bytes (the machine takes
        // what it needs and says how many; the driver keeps the rest for the next read), or
        // NothingCame() once the deadline passed or the read ended with nothing, with the link's
        // word for why: TimedOut (the limit passed), PeerClosed (the TCP reader closed the
        // connection) or Failed (a serial error, a socket error).
        Await,
        // Wait until `deadline`, sending nothing, then Elapsed().
        Pause,
        // A stop request decides what comes next. A driver that learns of stops by polling asks
        // now for the stop `stop` names and reports it with Stop() if it has been asked for; every
        // driver then calls Proceed(). Nothing else happens at this step, so a driver that reports
        // stops as they come just calls Proceed().
        CheckStop,
        // The machine has ended; its result() holds the outcome.
        Done,
    };
    Kind kind = Kind::Done;
    std::span<const std::uint8_t> bytes;
    TimePoint deadline{};
    int wanted = 0;
    StopAt stop = StopAt::FirstStop;
    // Await: the deadline is the read's own window, apart from the transport's read limit. A
    // driver whose reads have a limit of their own reads until the deadline, as often as it
    // takes: a read that ends with nothing before the deadline leaves the machine awaiting.
    bool ownWindow = false;
    // Await: a look right behind the answer just read, for its second byte if it was sent twice.
    // The deadline is now; a driver over a link reads as long as the link says that byte may
    // take to come on its line (DeviceLink::ReadByteBehind).
    bool behind = false;
    // Await: a read after the end of transmission was acknowledged, where a line that goes away
    // is the reader restarting, nothing to tell the operator.
    bool afterEnd = false;
    // Write: input waiting now came before this message and answers an earlier one: a driver
    // drops it unread before the write (a block, or the first EOT; an ACK waiting when the EOT
    // goes out again answers the EOT before, and is read as the answer it is).
    bool dropStale = false;
};

// The stop requests and a link that went away, as a machine keeps them. A second stop implies the
// first.
struct StopState {
    bool first = false;
    bool second = false;
    bool lost = false;

    void Asked(StopAt which) {
        first = true;
        second = second || which == StopAt::SecondStop;
    }
    bool Reached(StopAt which) const { return which == StopAt::FirstStop ? first : second; }
};

}  // namespace quill
