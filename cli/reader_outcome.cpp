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
            break;
    }
    return "not-started";
}

std::string BackText(const WaitBack& back) {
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
            break;
    }
    return "not back: its host name did not resolve";
}

Json OutcomeJson(const ReaderOutcome& o) {
    return Json{{"status", o.status},
                {"ok", o.ok},
                {"reason", o.reason},
                {"image_bytes", o.imageBytes},
                {"acknowledged_bytes", o.acknowledgedBytes},
                {"block_size", o.blockSize},
                {"seconds", o.seconds}};
}

std::string FormatJson(const ReaderOutcome& outcome) {
    return DumpJson(OutcomeJson(outcome));
}

}  // namespace quill::cli
