// quillmere-cli --fleet FILE --dry-run: what the fleet would do, with nothing sent to any reader.
//
// Every TCP reader is probed with a bare connect (a TCP connection that sends nothing and is
// closed at once), up to --jobs at once, each waiting at most kDryRunConnectMs: reachable, or
// unreachable because the connect was refused, timed out, failed otherwise, or the host name did
// not resolve. A serial reader's port is looked at without opening it (opening a port may
// change its modem lines): present, a character device, readable and writable by this user, and
// held by no other process (/proc). The readers the journal shows upgraded with this image are
// skipped as the fleet would skip them.
#pragma once

#include <string>
#include <vector>

#include "cli/fleet_file.h"
#include "cli/fleet_journal.h"
#include "cli/fleet_view.h"
#include "cli/options.h"

namespace quill::cli {

inline constexpr int kDryRunConnectMs = 5000;

// Probes the readers and shows each one's line and the summary on `view`. `journal` may be null.
// Returns the exit status: 0 when every reader to upgrade is reachable, 1 when one is not,
// 129/130/143 after a signal.
int RunDryRun(const Options& options, const std::vector<FleetReader>& readers,
              const FleetJournal* journal, const std::string& sha256, FleetView& view);

}  // namespace quill::cli
