// The simulator's stop: SIGTERM and SIGINT raise one flag that every reader's wait sees.
#pragma once

#include <atomic>

namespace sim {

// Raised by SIGTERM, SIGINT or RequestStop; never lowered. Written by a signal handler and read
// by every session's thread: an atomic, which a handler may write when it is lock-free (a volatile
// sig_atomic_t is safe only for the thread the signal interrupts).
extern std::atomic<int> g_stop;

// Installs the handlers (without SA_RESTART, so waits return and see the flag) and ignores
// SIGPIPE.
void InstallSignals();

// Stops every reader as a signal would (async-signal-safe).
void RequestStop();

// A descriptor that becomes readable once the stop is raised, or -1 when it could not be made
// (idle waits then fall back to a time slice).
int StopPipe();

// Waits `ms` (-1: for ever) unless the stop comes first; false when it came.
bool StopWait(int ms);

}  // namespace sim
