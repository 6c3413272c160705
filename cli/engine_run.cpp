#include "cli/engine_run.h"

#include "cli/serial_diagnostics.h"
#include "link/device_link.h"

namespace quill::cli {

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
    if (report.step == UpgradeStep::LinkOpenFailed && IsSerial(link.mode)) {
        return DescribeSerialOpenFailure(link.portName, report.osError);
    }
    return DescribeFailure(report);
}

JsonOutcome ArgumentErrorOutcome(std::string reason) {
    JsonOutcome outcome;
    outcome.reason = std::move(reason);  // status stays "": no upgrade was tried
    return outcome;
}

EngineOutcome OutcomeOfReport(const UpgradeReport& report, const LinkSettings& settings,
                              std::string_view refusalNote) {
    EngineOutcome out;
    out.report = report;
    out.json.status = OutcomeText(report);
    out.json.ok = report.ok();
    out.json.reason = report.ok() ? std::string() : ReasonOf(report, settings);
    if (report.step == UpgradeStep::Refused) {
        out.json.reason += refusalNote;
    }
    out.json.imageBytes = report.imageBytes;
    out.json.acknowledgedBytes = report.acknowledgedBytes;
    out.json.blockSize = report.blockSize;
    out.json.seconds = report.seconds;
    out.exitStatus = ExitStatusOf(report);
    return out;
}

EngineOutcome ImageLoadOutcome(const ImageLoad& loaded) {
    if (loaded.readFailed()) {
        // A firmware read that failed or came up short: nothing was sent, the link never opened.
        EngineOutcome out;
        out.report = OutcomeOfImageLoad(loaded);
        out.threw = true;
        out.json.status = kTextFileBad;
        out.json.reason = DescribeFailure(out.report);
        out.exitStatus = kExitUsage;
        return out;
    }
    return OutcomeOfReport(OutcomeOfImageLoad(loaded), LinkSettings{});
}

EngineOutcome RunEngineJob(const UpgradeJob& job, FrontEnd& frontEnd, DeviceLink& link,
                           RunEvents* events, std::string_view refusalNote) {
    return OutcomeOfReport(RunUpgradeJob(job, link, frontEnd, events), job.link, refusalNote);
}

}  // namespace quill::cli
