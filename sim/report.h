// What the simulator prints: whole lines on standard output (readiness and summaries), shared by
// the readers, and diagnostics on standard error.
#pragma once

#include <string>

namespace sim {

// Prints `line` and a newline whole and flushes at once; safe from any reader's thread.
void PrintLine(const std::string& line);

// Prints "quillmere-reader-sim: WHAT: <errno's text>" on standard error; returns 1, the exit
// status of a transport that cannot be set up.
int Fail(const std::string& what);

}  // namespace sim
