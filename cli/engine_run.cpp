/*
 * Turns an engine run's UpgradeReport, or a firmware load that did not load, into the
 * ReaderOutcome the CLI prints and exits with. OutcomeOfReport is the common path: RunEngineJob
 * hands it a finished run's report, and ImageLoadOutcome hands it the report of a load whose read
 * did not fail. It derives the result, outcome text and reason from the report's step through
 * ReasonOf, and the exit status through ExitStatusOf.
 */
#include "cli/engine_run.h"

#include "cli/serial_diagnostics.h"
#include "link/device_link.h"

namespace quill::cli {

// Steps map to statuses: success gives 0, the two file steps give 2, a link that would not open
// gives 3, and every other step gives 1, refusals and unconfirmed sends among them.
int ExitStatusOf(const UpgradeReport& report) {
    switch (report.step) {
        case UpgradeStep::Succeeded:
            return kExitOk;
        case UpgradeStep::FileCannotOpen:
        case UpgradeStep::FileTooLarge:
            return kExitUsage;
        case UpgradeStep::LinkOpenFailed:
            return kExitLink;
        default:
            return kExitFailed;
    }
}

std::string ReasonOf(const UpgradeReport& report, const LinkSettings& link) {
    // Only a serial link's open failure gets the port-specific reason, built from the port name
    // and the OS error; a TCP open failure and every other step go through DescribeFailure.
    if (report.step == UpgradeStep::LinkOpenFailed && IsSerial(link.mode)) {
        return DescribeSerialOpenFailure(link.portName, report.osError);
    }
    return DescribeFailure(report);
}

ReaderOutcome ArgumentErrorOutcome(std::string reason) {
    ReaderOutcome outcome;
    outcome.reason = std::move(reason);  // status stays "": no upgrade was tried
    return outcome;
}

ReaderOutcome OutcomeOfReport(const UpgradeReport& report, const LinkSettings& settings,
                              std::string_view refusalNote) {
    ReaderOutcome out;
    // SentUnconfirmed is kept apart from Failed so it can be told apart in counts; any other step
    // that is not ok is Failed.
    out.result = report.ok()                                   ? ReaderResult::Upgraded
                 : report.step == UpgradeStep::SentUnconfirmed ? ReaderResult::Unconfirmed
                                                               : ReaderResult::Failed;
    out.step = report.step;
    out.opened = report.opened;
    out.status = OutcomeText(report);
    out.ok = report.ok();
    // A successful run carries no reason, and the refusal note is appended only on a Refused step,
    // directly after its reason.
    out.reason = report.ok() ? std::string() : ReasonOf(report, settings);
    if (report.step == UpgradeStep::Refused) {
        out.reason += refusalNote;
    }
    out.imageBytes = report.imageBytes;
    out.acknowledgedBytes = report.acknowledgedBytes;
    out.blockSize = report.blockSize;
    out.seconds = report.seconds;
    out.exitStatus = ExitStatusOf(report);
    return out;
}

ReaderOutcome ImageLoadOutcome(const ImageLoad& loaded) {
    if (loaded.readFailed()) {
        // A firmware read that failed or came up short: nothing was sent, the link never opened.
        ReaderOutcome out;
        const UpgradeReport report = OutcomeOfImageLoad(loaded);
        out.step = report.step;
        out.result = ReaderResult::Failed;
        out.imageUnread = true;
        out.status = kTextFileBad;
        out.reason = DescribeFailure(report);
        out.exitStatus = kExitUsage;
        return out;
    }
    // Any load whose read did not fail takes the common path, with default link settings since no
    // link took part.
    return OutcomeOfReport(OutcomeOfImageLoad(loaded), LinkSettings{});
}

ReaderOutcome RunEngineJob(const UpgradeJob& job, FrontEnd& frontEnd, DeviceLink& link,
                           RunEvents* events, std::string_view refusalNote) {
    return OutcomeOfReport(RunUpgradeJob(job, link, frontEnd, events), job.link, refusalNote);
}

}  // namespace quill::cli
