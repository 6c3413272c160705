/*
 * Builds the fleet's closing report in one of two forms: a JSON object of counts with an "ok"
 * verdict, or a text table of every reader followed by one line of counts. The text form starts
 * from SummaryTable, which sizes the name and target columns to their widest entry before writing
 * any row. A dry run replaces the upgrade counts with reachable and unreachable ones in both
 * forms.
 */
#include "cli/fleet_summary.h"

#include <algorithm>

#include "cli/display_width.h"
#include "cli/duration_text.h"

namespace quill::cli {
namespace {

std::string SummaryTable(const std::vector<FleetRecord>& records) {
    // Widths start at the heading lengths (4 for NAME, 6 for TARGET), so a heading is never
    // narrower than its column; names "a" and "reader-12" give a name column of 9.
    std::size_t nameWidth = 4;
    std::size_t targetWidth = 6;
    for (const FleetRecord& r : records) {
        nameWidth = std::max(nameWidth, DisplayWidth(r.reader->name));
        targetWidth = std::max(targetWidth, DisplayWidth(r.reader->target));
    }
    // Appended piece by piece: "\n" + std::string trips a false -Wrestrict in GCC 12 at -O3.
    std::string table = "\n";
    table += Fit("NAME", nameWidth);
    table += "  ";
    table += Fit("TARGET", targetWidth);
    table += "  WAVE  RESULT       OUTCOME\n";
    for (const FleetRecord& r : records) {
        std::string outcome = r.outcome.status;
        if (!r.outcome.reason.empty()) {
            // An empty status leaves the reason alone; otherwise they join with ": ", so status
            // "failed" and reason "timeout" give "failed: timeout".
            outcome += outcome.empty() ? r.outcome.reason : ": " + r.outcome.reason;
        }
        // The return wait's text is added only when that wait actually took place.
        if (r.outcome.back.result != BackResult::NotWaited) {
            outcome += "; " + BackText(r.outcome.back);
        }
        // The fixed widths of 4 and 11 columns, plus two spaces each, match the spacing of "WAVE
        // RESULT       " in the heading.
        table += Fit(r.reader->name, nameWidth) + "  " + Fit(r.reader->target, targetWidth) + "  " +
                 Fit(std::to_string(r.reader->wave), 4) + "  " +
                 Fit(ResultName(r.outcome.result), 11) + "  " + outcome + "\n";
    }
    return table;
}

}  // namespace

Json FleetSummaryJson(const FleetCounts& counts, const std::string& sha256, double seconds,
                      bool interrupted, const Json& extra) {
    Json summary;
    if (counts.dryRun) {
        // Skipped readers do not spoil a dry run; every other reader must have been probed and
        // found reachable.
        const bool ok = counts.unreachable == 0 && counts.notStarted == 0 && !interrupted;
        summary = Json{{"summary", true},
                       {"dry_run", true},
                       {"sha256", sha256},
                       {"readers", counts.readers},
                       {"reachable", counts.reachable},
                       {"unreachable", counts.unreachable},
                       {"skipped", counts.skipped},
                       {"not_started", counts.notStarted},
                       {"interrupted", interrupted},
                       {"ok", ok},
                       {"seconds", seconds}};
    } else {
        // Readers a pause left for the next run are not started, but no fault of this run.
        const bool allDone = counts.failed == 0 && counts.unconfirmed == 0 &&
                             counts.notStarted == counts.paused && counts.notBack == 0 &&
                             !interrupted && !counts.journalIncomplete;
        summary = Json{{"summary", true},
                       {"sha256", sha256},
                       {"readers", counts.readers},
                       {"upgraded", counts.upgraded},
                       {"failed", counts.failed},
                       {"unconfirmed", counts.unconfirmed},
                       {"skipped", counts.skipped},
                       {"not_started", counts.notStarted},
                       {"not_back", counts.notBack},
                       {"interrupted", interrupted},
                       {"journal_complete", !counts.journalIncomplete}};
        // The key is present only when the fleet paused, so its absence means no pause.
        if (counts.pausedAfterWave > 0) {
            summary["paused_after_wave"] = counts.pausedAfterWave;
        }
        summary["ok"] = allDone;
        summary["seconds"] = seconds;
    }
    // The extra members are merged in after all of the summary's own; an extra that is not an
    // object is ignored.
    if (extra.is_object()) {
        summary.update(extra);
    }
    return summary;
}

std::string FleetSummaryText(const std::vector<FleetRecord>& records, const FleetCounts& counts,
                             double seconds, bool interrupted) {
    std::string table = SummaryTable(records);
    if (counts.dryRun) {
        table += std::to_string(counts.readers) + " readers: " + std::to_string(counts.reachable) +
                 " reachable, " + std::to_string(counts.unreachable) + " unreachable, " +
                 std::to_string(counts.skipped) + " skipped" +
                 (counts.notStarted > 0 ? ", " + std::to_string(counts.notStarted) + " not probed"
                                        : std::string()) +
                 ", in " + MinutesSeconds(seconds) + (interrupted ? " (interrupted)" : "") +
                 "; a dry run: nothing was sent to any reader\n";
        return table;
    }
    // Skipped and not started are always printed, while unconfirmed and not back appear only when
    // nonzero: 5 readers with 3 upgraded and 2 failed read "5 readers: 3 upgraded, 2 failed, 0
    // skipped, 0 not started, in …".
    table += std::to_string(counts.readers) + " readers: " + std::to_string(counts.upgraded) +
             " upgraded, " + std::to_string(counts.failed) + " failed, " +
             (counts.unconfirmed > 0 ? std::to_string(counts.unconfirmed) + " unconfirmed, "
                                     : std::string()) +
             std::to_string(counts.skipped) + " skipped, " + std::to_string(counts.notStarted) +
             " not started" +
             (counts.notBack > 0 ? ", " + std::to_string(counts.notBack) + " not back" : "") +
             ", in " + MinutesSeconds(seconds) + (interrupted ? " (interrupted)" : "") +
             (counts.pausedAfterWave > 0
                  ? " (paused after wave " + std::to_string(counts.pausedAfterWave) + ")"
                  : "") +
             (counts.journalIncomplete ? "; the journal is incomplete" : "") + "\n";
    return table;
}

}  // namespace quill::cli
