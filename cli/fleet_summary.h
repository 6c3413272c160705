// The fleet's last word on standard output: one JSON summary line, or the table of every reader
// and the line that counts them.
#pragma once

#include <string>
#include <vector>

#include "cli/fleet_journal.h"
#include "cli/json.h"

namespace quill::cli {

struct FleetCounts {
    int readers = 0;
    int upgraded = 0;
    int failed = 0;
    int skipped = 0;
    int unconfirmed = 0;  // the image went across, its end was not confirmed (a second stop)
    int waiting = 0;
    int running = 0;
    int retrying = 0;  // waiting out the back-off before another attempt
    int notStarted = 0;
    int notBack = 0;                 // upgraded, but not back within --wait-back
    double secondsLeft = -1;         // < 0 when not known yet
    bool journalIncomplete = false;  // at the end: an outcome could not be written to the journal
    // --pause-after-wave: the wave after which the fleet ended, 0 when it did not pause; `paused`
    // of the readers not started were left for the next run by that pause.
    int pausedAfterWave = 0;
    int paused = 0;
    // --dry-run: nothing was sent; readers are counted reachable or unreachable.
    bool dryRun = false;
    int reachable = 0;
    int unreachable = 0;
};

// The summary line's members; `extra` (where the credentials came from) after its own.
Json FleetSummaryJson(const FleetCounts& counts, const std::string& sha256, double seconds,
                      bool interrupted, const Json& extra);

// The summary table's head, one row per reader, and the line that counts them.
std::string FleetSummaryText(const std::vector<FleetRecord>& records, const FleetCounts& counts,
                             double seconds, bool interrupted);

}  // namespace quill::cli
