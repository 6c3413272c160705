// --trace-dir DIR: a fleet writes one trace (as --trace FILE does, cli/trace.h) for every attempt
// of every reader, into a folder of the operator's own, named by the reader and the attempt:
// DIR/NAME.ATTEMPT.trace. NAME is the reader's name with every byte but ASCII letters, digits,
// '-', '_' and '.' made '_' (a leading '.' too, so that no trace is hidden); readers whose names
// come to the same NAME get their fleet file line after it (gate_west-L7).
#pragma once

#include <string>
#include <vector>

#include "cli/fleet_file.h"
#include "cli/refusal.h"
#include "link/frontend.h"

namespace quill::cli {

// Nothing when `dir` may take the traces: it exists, is a folder (not a symbolic link to one)
// that belongs to this user and that the user may write into. Else the reason.
Refusal CheckTraceDir(const std::string& dir);

// Each reader's NAME, in the order of `readers`.
std::vector<std::string> TraceStems(const std::vector<FleetReader>& readers);

// DIR/NAME.ATTEMPT.trace
std::string TracePath(const std::string& dir, const std::string& stem, int attempt);

// The link a trace's first note names: "link: tcp 10.0.4.21:61613", "link: serial /dev/ttyUSB0
// at 115200 baud".
std::string DescribeLink(const LinkSettings& link);

}  // namespace quill::cli
