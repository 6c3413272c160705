/*
 * Maps the result enums to the fixed words the journal, --json and the terminal use, and builds an
 * outcome's JSON object.
 */
#include "cli/reader_outcome.h"

#include <cmath>

namespace quill::cli {

const char* ResultName(ReaderResult result) {
    switch (result) {
        case ReaderResult::Upgraded:
            return "upgraded";
        case ReaderResult::Failed:
            return "failed";
        case ReaderResult::Skipped:
            return "skipped";
        case ReaderResult::NotBack:
            return "not-back";
        case ReaderResult::Unconfirmed:
            return "unconfirmed";
        case ReaderResult::Reachable:
            return "reachable";
        case ReaderResult::Unreachable:
            return "unreachable";
        case ReaderResult::NotStarted:
            // NotStarted falls out of the switch to the shared return below, so an out-of-range
            // value also yields "not-started".
            break;
    }
    return "not-started";
}

std::string BackText(const WaitBack& back) {
    // The seconds are rounded once, before any case uses them: 29.6 becomes "not back after 30 s".
    const std::string n = std::to_string(static_cast<long>(std::lround(back.seconds)));
    switch (back.result) {
        case BackResult::NotWaited:
            return {};
        case BackResult::Back:
            return "back after " + n + " s";
        case BackResult::NotBack:
            return "not back after " + n + " s";
        case BackResult::NoRestartSeen:
            return "no restart seen";
        case BackResult::Interrupted:
            return "the wait for it to come back was interrupted";
        case BackResult::NotProbed:
            return "not probed (a serial reader)";
        case BackResult::Unresolved:
            // Unresolved and any value outside the enum reach this return.
            break;
    }
    return "not back: its host name did not resolve";
}

// Only the seven outcome fields go in; result, back, step, opened, exitStatus and imageUnread are
// left out of the object.
Json OutcomeJson(const ReaderOutcome& o) {
    // Member by member into an object with room for all seven: the braced form would first build
    // a two-element array for every member, several allocations each, once per run.
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(7);
    out["status"] = o.status;
    out["ok"] = o.ok;
    out["reason"] = o.reason;
    out["image_bytes"] = o.imageBytes;
    out["acknowledged_bytes"] = o.acknowledgedBytes;
    out["block_size"] = o.blockSize;
    out["seconds"] = o.seconds;
    return out;
}

std::string FormatJson(const ReaderOutcome& outcome) {
    return DumpJson(OutcomeJson(outcome));
}

}  // namespace quill::cli
