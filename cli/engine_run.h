// The one way quillmere-cli runs an engine upgrade and turns it into what it reports: a
// ReaderOutcome (cli/reader_outcome.h) with the outcome text, the reason line and the exit status.
// The single upgrade and every reader of a fleet read the image with LoadImage, build an UpgradeJob
// and go through RunEngineJob.
#pragma once

#include <cstddef>
#include <string>

#include "cli/reader_outcome.h"
#include "link/frontend.h"
#include "upgrade/credentials.h"
#include "upgrade/upgrade_run.h"

namespace quill {
class DeviceLink;
}

namespace quill::cli {

// A run keeps little on its stack (one block, a few texts): the image is the job's, shared. Each
// run on a poll loop (link/poll_loop.h) has a stack of this size.
inline constexpr std::size_t kRunStackBytes = 256u << 10;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitLink = 3;
inline constexpr int kExitOutput = 4;   // the outcome could not be written to standard output
inline constexpr int kExitJournal = 5;  // a fleet's journal could not be written whole

// Runs `job` on `frontEnd` and `link` (which belong to this one run) and reports it.
// `refusalNote` is added to the reason of a refusal (where the password came from, when that is
// the likely cause). `events` may be null.
ReaderOutcome RunEngineJob(const UpgradeJob& job, FrontEnd& frontEnd, DeviceLink& link,
                           RunEvents* events, std::string_view refusalNote = {});

// What a firmware file that did not load (`loaded.ok()` false) comes to: the file's message and
// exit status 2, or "Upgrade Fail" when a stop cut the read short.
ReaderOutcome ImageLoadOutcome(const ImageLoad& loaded);

// What a report comes to: the outcome text, the reason, the JSON fields, the exit status.
// `settings` are the run's link settings, for the serial open-failure reason.
ReaderOutcome OutcomeOfReport(const UpgradeReport& report, const LinkSettings& settings,
                              std::string_view refusalNote = {});

// The exit status of a run that ended as `report` says.
int ExitStatusOf(const UpgradeReport& report);

// The reason line of a failed run; a serial port that did not open is told apart further.
std::string ReasonOf(const UpgradeReport& report, const LinkSettings& link);

// One outcome for a run that was never tried: bad arguments, an unreadable password file.
ReaderOutcome ArgumentErrorOutcome(std::string reason);

}  // namespace quill::cli
