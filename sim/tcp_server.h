// The simulator on loopback TCP: one reader, or with --readers N as many, each with its own
// listener, its own thread and its own session state; they share only standard output (one
// whole line at a time) and the stop.
#pragma once

#include "sim/options.h"

namespace sim {

// Binds every reader before any listening line goes out, prints the lines in reader order, then
// serves each reader on a thread of its own. The exit status: 0 when every session ended with a
// complete image, 1 otherwise or when a listener cannot be set up.
int ServeTcp(const Options& options);

}  // namespace sim
