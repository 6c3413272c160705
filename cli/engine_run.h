// The one way quillmere-cli runs an engine upgrade and turns it into what it reports: the outcome
// text, the reason line, the JSON fields and the exit status. The single upgrade and every reader
// of a fleet go through RunEngineUpgrade.
#pragma once

#include <string>

#include "cli/json.h"
#include "link/frontend.h"
#include "upgrade/credentials.h"
#include "upgrade/upgrade_run.h"

namespace quill {
class DeviceLink;
}

namespace quill::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitLink = 3;
inline constexpr int kExitOutput = 4;   // the outcome could not be written to standard output
inline constexpr int kExitJournal = 5;  // a fleet's journal could not be written whole

struct EngineOutcome {
    UpgradeReport report;
    JsonOutcome json;    // status, ok, reason, byte counts, seconds
    int exitStatus = 0;  // 0, 1, 2 or 3 (an interrupt is the caller's to turn into 130/143)
    bool threw = false;  // the firmware read failed: nothing was sent, the link never opened
};

// Runs RunUpgrade on `frontEnd` and `link` (which belong to this one run) and reports it.
// `shown` is the outcome text the front end recorded ("" when it recorded none); `settings` are
// the link settings the front end hands the run, for the serial open-failure reason.
// `refusalNote` is added to the reason of a refusal (where the password came from, when that is
// the likely cause).
EngineOutcome RunEngineUpgrade(FrontEnd& frontEnd, DeviceLink& link,
                               const UpgradeCredentials& credentials, const LinkSettings& settings,
                               const std::string& shown, std::string_view refusalNote = {});

// The exit status of a run that ended as `report` says.
int ExitStatusOf(const UpgradeReport& report);

// The reason line of a failed run; a serial port that did not open is told apart further.
std::string ReasonOf(const UpgradeReport& report, const LinkSettings& link);

// One object for an outcome that was never tried: bad arguments, an unreadable password file.
JsonOutcome ArgumentErrorOutcome(std::string reason);

}  // namespace quill::cli
