// SIGINT, SIGTERM and SIGHUP while quillmere-cli upgrades. The first one asks every run to stop
// (the front ends answer CancelRequested() from it): a run still sending its image gives up with
// the three CAN, a run whose image is across waits for the reader's answer to the end of
// transmission; the fleet starts no new upgrade, and the exit status becomes 128 + the signal.
// A second one asks for a stop at once (StopNowRequested()): every run ends at its next wait,
// with nothing more sent, and the process ends within a second whatever standard output is
// doing, with the terminal's cursor restored. A third one ends the process at once.
//
// A write to standard output or standard error that fails (a pipe whose reader has gone, as with
// `| head -2`, a full disk) stops the runs the same way as a first signal (SIGPIPE is ignored:
// the write reports EPIPE instead of killing the process), and the exit status becomes 4.
#pragma once

#include <chrono>
#include <cstdio>

namespace quill::cli {

// Installs the handlers for SIGINT, SIGTERM, SIGHUP and SIGTSTP. Call once, before any upgrade
// starts.
void InstallInterruptHandlers();

// True once SIGINT, SIGTERM or SIGHUP has arrived, or the output was lost. Safe from any thread.
bool InterruptRequested();

// True once a second such signal has arrived. Safe from any thread.
bool StopNowRequested();

// A descriptor that becomes readable once InterruptRequested() (`second` false) or
// StopNowRequested() (`second` true) holds, and stays readable: a run's waits sleep on it instead
// of looking at the flags again and again. Open for the process's life.
int StopWakeFd(bool second);

// How long a run's wait sleeps when nothing is to be redrawn meanwhile: its line, its deadline
// (at most 20 s, the connect) and StopWakeFd() wake it before that.
inline constexpr std::chrono::milliseconds kQuietWaitInterval{60 * 1000};

// Said once per run on standard error when a first stop finds it waiting for the reader's answer
// to its end of transmission: the operator learns why it goes on, and how to end it.
inline constexpr const char* kWaitingForTheEndNote =
    "the image is across; waiting for the reader to confirm its end (stop again to end at once)";

// The signal that arrived first, 0 when none did.
int InterruptSignal();

// 130 after SIGINT, 143 after SIGTERM, 129 after SIGHUP; else 4 once the output was lost;
// `otherwise` when neither happened.
int InterruptExitStatus(int otherwise);

// A write to standard output or standard error failed: stop every run as a first signal does.
// Safe from any thread.
void StopForLostOutput();
bool OutputLost();

// Flushes `stream` (standard output or error); false, and the runs asked to stop, when it or an
// earlier write to it failed.
bool FlushOrStop(std::FILE* stream);

// The live view hides the cursor while it is on screen; a process ended by the signals shows it
// again before it ends, and so does one stopped by SIGTSTP (Ctrl-Z) before it stops. Safe from
// any thread.
void SetCursorHidden(bool hidden);

// How many times the process has been continued after a SIGTSTP: a view that sees it change
// draws itself afresh (the shell wrote on the terminal meanwhile, the cursor is shown).
int ContinuedCount();

// For tests in the same process: as if `signal` had arrived (0 clears, the lost output too), and
// as if a second one had (`now`).
void SimulateInterrupt(int signal, bool now = false);

}  // namespace quill::cli
