// What the TCP and the pty server do around each session.
#pragma once

#include <string>

#include "sim/options.h"
#include "sim/session.h"

namespace sim {

// True while sessions are left to serve (--sessions, 0 for no end) and no stop has come.
bool MoreSessions(const Options& options, long served);

// Prints the summary of a finished session (with `suffix` appended) and saves its image when it
// is complete. True when the session was complete and its image, if asked for, was saved.
bool FinishSession(const Options& options, const std::string& savePath, const SessionResult& result,
                   long number, const std::string& suffix);

}  // namespace sim
