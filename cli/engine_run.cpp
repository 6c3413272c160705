#include "cli/engine_run.h"

#include <system_error>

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

EngineOutcome RunEngineUpgrade(FrontEnd& frontEnd, DeviceLink& link,
                               const UpgradeCredentials& credentials, const LinkSettings& settings,
                               const std::string& shown, std::string_view refusalNote) {
    EngineOutcome out;
    try {
        out.report = RunUpgrade(frontEnd, link, credentials);
    } catch (const std::system_error& e) {
        // A firmware read that failed or came up short: nothing was sent, the link never opened.
        out.threw = true;
        out.json.status = kTextFileBad;
        out.json.reason = e.what();
        out.exitStatus = kExitUsage;
        return out;
    }
    const UpgradeReport& report = out.report;
    out.json.status = shown;
    if (out.json.status.empty()) {
        out.json.status = report.ok() ? kTextSuccess : kTextFail;
    }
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

}  // namespace quill::cli
