#include "upgrade/upgrade_run.h"

#include <cstdio>
#include <cstring>

#include "link/device_link.h"
#include "link/wait.h"
#include "upgrade/firmware_file.h"
#include "upgrade/request_frame.h"
#include "upgrade/xmodem.h"

namespace quill {
namespace {

UpgradeStep StepOfXmodem(std::int32_t result, std::int32_t length) {
    switch (result) {
        case kXmodemCancelled:
            return UpgradeStep::Cancelled;
        case kXmodemNoSync:
            return UpgradeStep::NoSync;
        case kXmodemBlockFailed:
            return UpgradeStep::BlockFailed;
        case kXmodemEotFailed:
            return UpgradeStep::EotFailed;
        case kXmodemInterrupted:
            return UpgradeStep::Interrupted;
        default:
            return result < length ? UpgradeStep::ShortTransfer : UpgradeStep::Succeeded;
    }
}

// The system's text for an errno value. strerror() may share one buffer between threads, and
// runs of a fleet describe their failures at the same time.
std::string ErrorText(int error) {
    char buffer[128];
    return ::strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}

}  // namespace

UpgradeReport RunUpgrade(FrontEnd& frontEnd, DeviceLink& link,
                         const UpgradeCredentials& credentials) {
    UpgradeReport report;
    std::string path;
    frontEnd.ExchangeData(true, path);  // a warning about the length does not stop the run
    frontEnd.SetStatusText("");

    FirmwareImage image;  // the run's own buffer; a failed read throws before the link opens
    const FirmwareLoad load = LoadFirmware(path, image);
    if (load.check == FileCheck::CannotOpen) {
        report.osError = load.osError;
        frontEnd.ShowMessage(kTextFileBad);
        return report;
    }
    if (load.check == FileCheck::TooLarge) {
        report.step = UpgradeStep::FileTooLarge;
        frontEnd.ShowMessage(kTextFileLarge);
        return report;
    }
    report.imageBytes = load.length;

    const LinkSettings settings = frontEnd.ReadLinkSettings();
    if (link.OpenLink(settings) == 0) {
        if (frontEnd.CancelRequested()) {  // the connect was cut short by a stop request
            report.step = UpgradeStep::Interrupted;
            frontEnd.SetStatusText(kTextFail);
            return report;
        }
        report.step = UpgradeStep::LinkOpenFailed;
        report.osError = link.LastOsError();
        frontEnd.ShowMessage(kTextOpenFailed);
        return report;
    }
    report.opened = true;
    const LinkMode mode = settings.mode;
    const auto opened = Clock::now();
    frontEnd.LockControls();
    const bool paused = WaitMs(frontEnd, kRequestDelayMs);

    const RequestData data =
        AssembleRequestData(credentials, static_cast<std::uint32_t>(load.length));
    const int frameLength = BuildRequestFrame(link.txBuffer.data(), data);

    auto finish = [&](UpgradeStep step) {
        report.step = step;
        report.peerClosed = link.PeerClosed();
        if (step != UpgradeStep::Succeeded && report.osError == 0) {
            report.osError = link.LastOsError();
        }
        link.CloseLink(mode);
        report.seconds = std::chrono::duration<double>(Clock::now() - opened).count();
    };

    auto interrupted = [&] {
        finish(UpgradeStep::Interrupted);
        frontEnd.SetStatusText(kTextFail);
        frontEnd.UnlockControls();
        return report;
    };
    if (!paused || frontEnd.CancelRequested()) {
        return interrupted();
    }
    const int sent = link.SendFrame(mode, link.txBuffer.data(), frameLength);
    if (frontEnd.CancelRequested()) {
        return interrupted();
    }
    if (sent != kRequestFrameLength) {
        finish(UpgradeStep::FrameNotSent);
        frontEnd.SetStatusText(kTextFail);
        frontEnd.UnlockControls();
        return report;
    }
    report.replyCount = link.ReadBytes(mode, link.rxBuffer.data(), kReplyLength);
    if (frontEnd.CancelRequested()) {
        return interrupted();
    }
    if (!ReplyAccepted(link.rxBuffer.data(), report.replyCount)) {
        const bool gotFive = report.replyCount == kReplyLength;
        if (gotFive) {
            report.replyStatus = link.rxBuffer[kReplyStatusOffset];
        }
        finish(gotFive ? UpgradeStep::Refused : UpgradeStep::ReplyShort);
        frontEnd.SetStatusText(kTextFail);
        frontEnd.UnlockControls();
        return report;
    }

    XmodemDetail detail;
    const std::int32_t result =
        XmodemTransmit(link, frontEnd, mode, image.data(), load.length, &detail);
    report.xmodemResult = result;
    report.blockSize = detail.blockSize;
    report.failedBlock = detail.failedBlock;
    report.acknowledgedBytes = detail.blocksAcknowledged * detail.blockSize;
    const UpgradeStep step = StepOfXmodem(result, load.length);
    frontEnd.SetStatusText(step == UpgradeStep::Succeeded ? kTextSuccess : kTextFail);
    finish(step);
    frontEnd.UnlockControls();
    return report;
}

std::string DescribeFailure(const UpgradeReport& report) {
    const std::string os = report.osError != 0 ? ErrorText(report.osError) : "";
    char text[160];
    switch (report.step) {
        case UpgradeStep::Succeeded:
            return {};
        case UpgradeStep::Interrupted:
            return "interrupted";
        case UpgradeStep::FileCannotOpen:
            return os.empty() ? "the firmware file cannot be opened"
                              : "the firmware file cannot be opened: " + os;
        case UpgradeStep::FileTooLarge:
            return "the firmware file is larger than 75776 bytes";
        case UpgradeStep::LinkOpenFailed:
            return os.empty() ? "the link cannot be opened" : "the link cannot be opened: " + os;
        default:
            break;
    }
    if (report.peerClosed) {
        return "connection closed by the reader";
    }
    switch (report.step) {
        case UpgradeStep::FrameNotSent:
            return os.empty() ? "the request frame was not sent whole"
                              : "the request frame was not sent whole: " + os;
        case UpgradeStep::ReplyShort:
            std::snprintf(text, sizeof text, "the reader's reply had %d bytes, not 5",
                          report.replyCount < 0 ? 0 : report.replyCount);
            return os.empty() ? text : std::string(text) + ": " + os;
        case UpgradeStep::Refused:
            std::snprintf(text, sizeof text, "reader refused with reply byte 0x%02X",
                          unsigned{report.replyStatus});
            return text;
        case UpgradeStep::Cancelled:
            return "reader cancelled";
        case UpgradeStep::NoSync:
            return "no synchronisation";
        case UpgradeStep::BlockFailed:
            std::snprintf(text, sizeof text, "block %d not acknowledged",
                          static_cast<int>(report.failedBlock));
            return text;
        case UpgradeStep::EotFailed:
            return "end of transmission not acknowledged";
        case UpgradeStep::ShortTransfer:
            return "the reader acknowledged less than the image";
        default:
            return {};
    }
}

}  // namespace quill
