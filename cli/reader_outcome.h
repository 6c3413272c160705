// What became of a reader: the CLI's one result vocabulary. A single upgrade, every reader of a
// fleet and every reader a dry run probed end as a ReaderOutcome; its JSON members, its name in
// the journal and its texts on the terminal are all made in reader_outcome.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "cli/json.h"
#include "upgrade/upgrade_run.h"

namespace quill::cli {

// The reader's result, by the name the journal and --json give it (ResultName).
// Unconfirmed: a second stop came while the reader's answer to the end of transmission was
// awaited; the image went across whole, the reader did not confirm it.
// Reachable, Unreachable: what --dry-run found of the reader; nothing was sent to it.
enum class ReaderResult : std::uint8_t {
    Upgraded,
    Failed,
    Skipped,
    NotStarted,
    NotBack,
    Unconfirmed,
    Reachable,
    Unreachable
};

// With --wait-back, what the probes found of a reader after its upgrade.
enum class BackResult : std::uint8_t {
    NotWaited,      // no wait was asked for, or the upgrade did not succeed
    Back,           // it went down and accepted again within the time
    NotBack,        // it went down and did not accept again within the time
    NoRestartSeen,  // it accepted all along: no restart was seen
    Interrupted,    // a stop ended the wait
    NotProbed,      // a serial reader: nothing to probe
    Unresolved,     // the host name did not resolve
};

struct WaitBack {
    BackResult result = BackResult::NotWaited;
    double seconds = 0;  // from the start of the wait to the probe that decided it

    // A reader not back counts as failed; every other end of the wait does not.
    bool failed() const {
        return result == BackResult::NotBack || result == BackResult::Unresolved;
    }
};

struct ReaderOutcome {
    ReaderResult result = ReaderResult::NotStarted;
    std::string status;  // the outcome text; "" when no upgrade was tried
    bool ok = false;
    std::string reason;  // "" on success
    std::int32_t imageBytes = 0;
    std::int32_t acknowledgedBytes = 0;
    int blockSize = 0;
    double seconds = 0;
    WaitBack back;
    // The engine's step and whether the run opened the link, when a run was tried: what a
    // retry and a stop during one go by. (A fleet keeps one of these for every reader, so it
    // holds no whole report.)
    UpgradeStep step = UpgradeStep::NotStarted;
    bool opened = false;
    int exitStatus = 0;        // 0, 1, 2 or 3 (an interrupt is the caller's to turn into 130/143)
    bool imageUnread = false;  // the firmware read failed: nothing was sent, the link never opened
};

// "upgraded", "failed", "skipped", "not-started", "not-back", "unconfirmed", "reachable",
// "unreachable".
const char* ResultName(ReaderResult result);

// "back after 12 s", "not back after 30 s", "no restart seen", ...; "" when not waited for.
std::string BackText(const WaitBack& back);

// {"status":...,"ok":...,"reason":...,"image_bytes":...,"acknowledged_bytes":...,
// "block_size":...,"seconds":...}
Json OutcomeJson(const ReaderOutcome& outcome);
// One line: DumpJson(OutcomeJson(outcome)).
std::string FormatJson(const ReaderOutcome& outcome);

}  // namespace quill::cli
