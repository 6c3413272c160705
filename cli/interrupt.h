// SIGINT and SIGTERM while quillmere-cli upgrades: the first one asks every run to cancel (the
// front ends answer CancelRequested() from it, the engine sends the three CAN), the fleet starts
// no new upgrade, and the exit status becomes 128 + the signal. A second one ends the process at
// once, after restoring the terminal's cursor.
#pragma once

namespace quill::cli {

// Installs the handlers for SIGINT and SIGTERM. Call once, before any upgrade starts.
void InstallInterruptHandlers();

// True once SIGINT or SIGTERM has arrived. Safe from any thread.
bool InterruptRequested();

// The signal that arrived first, 0 when none did.
int InterruptSignal();

// 130 after SIGINT, 143 after SIGTERM; `otherwise` when no signal arrived.
int InterruptExitStatus(int otherwise);

// The live view hides the cursor while it is on screen; a second signal shows it again before
// the process ends. Safe from any thread.
void SetCursorHidden(bool hidden);

// For tests in the same process: as if `signal` had arrived (0 clears).
void SimulateInterrupt(int signal);

}  // namespace quill::cli
