// One session of the simulated reader: request frame, reply, XMODEM receive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/line.h"
#include "sim/options.h"

namespace sim {

struct SessionResult {
    bool accepted = false;  // the reply said 0x00
    std::string reason = "closed";
    std::uint32_t requested = 0;      // the frame's length field (0 when no whole frame came)
    std::vector<std::uint8_t> image;  // kept block data, before cutting; capacity reserved once
    long blocks = 0;                  // distinct blocks kept
    bool eotAcknowledged = false;
    bool closeAtOnce = false;  // end the connection without waiting for the tool
    bool holdSilent = false;   // keep the connection open and silent until the tool closes it
    Clock::time_point start{};
    Clock::time_point end{};

    bool complete() const { return eotAcknowledged && image.size() >= requested; }
    // ok, bad or none, judged on the bytes after the requested length.
    const char* Padding() const;
    // The summary line without a line end.
    std::string Summary(long number, Flavour flavour) const;
};

// Serves one session on `line`, which the caller has found ready (a connection accepted, or the
// first byte on the pty). `result` must come in with its image empty.
void RunSession(Line& line, const Options& options, SessionResult& result);

}  // namespace sim
