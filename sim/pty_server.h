// The simulator on a pty: one line, one session after the other, each beginning with the next
// open of the slave by a tool. LINK names the slave as a symbolic link while the simulator runs.
#pragma once

#include "sim/options.h"

namespace sim {

// Serves sessions on the pty until their count is reached or a stop comes. The exit status: 0
// when every session ended with a complete image, 1 otherwise or when the pty cannot be set up,
// 2 when LINK exists and is not a symbolic link.
int ServePty(const Options& options);

}  // namespace sim
