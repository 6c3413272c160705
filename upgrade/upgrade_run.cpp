#include "upgrade/upgrade_run.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "link/device_link.h"
#include "upgrade/firmware_file.h"
#include "upgrade/link_notes.h"
#include "upgrade/machine_driver.h"
#include "upgrade/request_exchange.h"
#include "upgrade/request_frame.h"
#include "upgrade/run_events.h"
#include "upgrade/xmodem.h"

namespace quill {
namespace {

// The run's step after its transfer: the transfer's own end, but a completed transfer that
// acknowledged less than the image is no success.
UpgradeStep StepOfTransfer(const XmodemOutcome& transfer, std::int32_t length) {
    switch (transfer.end) {
        case UpgradeStep::Succeeded:
        case UpgradeStep::Running:
        case UpgradeStep::NotStarted:
            return transfer.acknowledgedBytes < length ? UpgradeStep::ShortTransfer
                                                       : UpgradeStep::Succeeded;
        default:
            return transfer.end;
    }
}

// The system's text for an errno value. strerror() may share one buffer between threads, and
// runs of a fleet describe their failures at the same time.
std::string ErrorText(int error) {
    char buffer[128];
    return ::strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}

// The frame write's count as the request exchange takes it: the bytes that went out, or -1 for
// a socket send that failed (a serial write that failed moved nothing and counts 0).
int FrameCount(const LinkResult& r, LinkMode mode) {
    const bool socketFailed =
        !IsSerial(mode) && r.error != LinkError::None && r.error != LinkError::NotOpen;
    return socketFailed ? -1 : r.count;
}

// Carries the request exchange's steps out on the link, one blocking call each: the pause after
// the link opened, the frame, the one read of the reply. Stops are asked for at the machine's
// CheckStop steps (the link's own waits end early on them), a lost device after every link call.
class RequestOnLink {
  public:
    RequestOnLink(DeviceLink& link, RunHooks& hooks, LinkMode mode, LinkNotes& notes)
        : link_(link), hooks_(hooks), mode_(mode), notes_(notes) {}

    void Before(RequestExchange&) {}
    void Pause(RequestExchange& exchange, const MachineStep& step) {
        if (link_.Pause(MsUntil(link_.Now(), step.deadline)).ok()) {
            exchange.Elapsed(link_.Now());
        } else {
            exchange.Stop(StopAt::FirstStop);
        }
    }
    void Write(RequestExchange& exchange, const MachineStep& step) {
        const LinkResult sent = notes_.Wrote(
            link_.SendFrame(step.bytes.data(), static_cast<int>(step.bytes.size())));
        exchange.Written(FrameCount(sent, mode_), link_.Now());
    }
    void Await(RequestExchange& exchange, const MachineStep& step) {
        // One read by the transport's rule: it has waited out its own limit, which is the step's
        // deadline (RequestLimitsFor takes the transport's), when it returns fewer bytes than
        // asked for.
        const LinkResult got = notes_.Read(link_.ReadBytes(reply_.data(), step.wanted));
        if (got.count > 0) {
            exchange.Received(
                std::span<const std::uint8_t>(reply_.data(), static_cast<std::size_t>(got.count)),
                link_.Now());
        }
        if (got.count <= 0 || got.count < step.wanted) {
            // TCP: nothing, and no failure, is the reader's close.
            const bool closed = !IsSerial(mode_) && got.count == 0 &&
                                (got.error == LinkError::PeerClosed || got.error == LinkError::None);
            exchange.NothingCame(link_.Now(), closed ? LinkError::PeerClosed : LinkError::TimedOut);
        }
    }
    void CheckStop(RequestExchange& exchange, const MachineStep&) {
        if (hooks_.CancelRequested()) {
            exchange.Stop(StopAt::FirstStop);
        }
        exchange.Proceed();
    }
    void After(RequestExchange& exchange) {
        if (notes_.lost) {
            exchange.LinkLost();
        }
    }

  private:
    DeviceLink& link_;
    RunHooks& hooks_;
    LinkMode mode_;
    LinkNotes& notes_;
    std::array<std::uint8_t, kReplyLength> reply_{};
};

RequestOutcome ExchangeRequest(DeviceLink& link, RunHooks& hooks, LinkMode mode,
                               const std::array<std::uint8_t, kRequestFrameLength>& frame,
                               TimePoint opened, LinkNotes& notes) {
    RequestExchange exchange(frame, RequestLimitsFor(mode));
    exchange.Start(opened);
    RequestOnLink carrier(link, hooks, mode, notes);
    DriveMachine(exchange, carrier);
    return exchange.result();
}

}  // namespace

UpgradeReport RunUpgradeJob(const UpgradeJob& job, DeviceLink& link, RunHooks& hooks,
                            RunEvents* events) {
    UpgradeReport report;
    report.fileCheck = FileCheck::Ok;
    report.imageBytes = job.image.size();
    // A stop before the link opens opens nothing: nothing has been sent, nothing is connected.
    auto stoppedBeforeTheLink = [&] {
        report.step = UpgradeStep::Interrupted;
        return report;
    };
    if (hooks.CancelRequested()) {
        return stoppedBeforeTheLink();
    }
    const LinkSettings& settings = job.link;
    if (const LinkResult open = link.OpenLink(settings); !open.ok()) {
        if (hooks.CancelRequested()) {  // the connect was cut short by a stop request
            return stoppedBeforeTheLink();
        }
        report.step = UpgradeStep::LinkOpenFailed;
        report.osError = open.osError;
        report.hostNotFound = open.error == LinkError::HostNotFound;
        return report;
    }
    report.opened = true;
    const LinkMode mode = settings.mode;
    const TimePoint opened = link.Now();
    RunEvents unheard;  // for a caller that follows nothing
    RunEvents& told = events != nullptr ? *events : unheard;
    told.LinkOpened();
    LinkNotes notes(events);  // what the link calls come to: for the report, messages to `events`

    // Every ending from here on: the outcome, the link closed. After the transfer the outcome
    // goes up first and the link is closed after it; a run that fails before the transfer
    // closes the link first, then tells its outcome.
    auto end = [&](UpgradeStep step, bool transferred = false) {
        report.step = step;
        report.peerClosed = notes.peerClosed;
        if (step != UpgradeStep::Succeeded && report.osError == 0) {
            report.osError = notes.osError;
        }
        report.seconds = std::chrono::duration<double>(link.Now() - opened).count();
        if (transferred) {
            told.Outcome(report);
            link.CloseLink();
        } else {
            link.CloseLink();
            told.Outcome(report);
        }
        told.LinkClosed();
        return report;
    };
    std::array<std::uint8_t, kRequestFrameLength> frame{};
    BuildRequestFrame(
        frame.data(),
        AssembleRequestData(job.credentials, static_cast<std::uint32_t>(job.image.size())));
    const RequestOutcome request = ExchangeRequest(link, hooks, mode, frame, opened, notes);
    report.replyCount = request.replyCount;
    switch (request.end) {
        case UpgradeStep::Accepted:
            report.reply = request.reply;
            break;
        case UpgradeStep::Refused:
            report.replyStatus = request.reply[kReplyStatusOffset];
            report.reply = request.reply;
            return end(UpgradeStep::Refused);
        case UpgradeStep::ReplyShort:
        case UpgradeStep::FrameNotSent:
        case UpgradeStep::LinkLost:
            return end(request.end);
        default:  // a first stop (the machine ends no other way)
            return end(UpgradeStep::Interrupted);
    }

    const XmodemOutcome transfer = XmodemSend(link, hooks, mode, job.image.span(), &notes, &told);
    report.transferEnd = transfer.end;
    report.eotAcknowledged = transfer.eotAcknowledged;
    report.blockSize = transfer.detail.blockSize;
    report.failedBlock = transfer.detail.failedBlock;
    report.acknowledgedBytes = transfer.acknowledgedBytes;
    return end(StepOfTransfer(transfer, job.image.size()), true);
}

UpgradeReport OutcomeOfImageLoad(const ImageLoad& loaded) {
    UpgradeReport report;
    const FirmwareLoad& load = loaded.load;
    if (load.check == FileCheck::Stopped) {
        report.step = UpgradeStep::Interrupted;
        return report;
    }
    report.fileCheck = load.check;
    if (load.check == FileCheck::TooLarge) {
        report.step = UpgradeStep::FileTooLarge;
        return report;
    }
    report.step = UpgradeStep::FileCannotOpen;
    report.osError = load.osError;
    if (loaded.readFailed()) {
        report.file = loaded.file;
        report.fileLength = load.length;
        report.fileBytesRead = load.bytesRead;
    }
    return report;
}

std::string ReportText(const UpgradeReport& report, ReportView view) {
    if (view == ReportView::Outcome) {
        switch (report.step) {
            case UpgradeStep::Succeeded:
                return kTextSuccess;
            case UpgradeStep::FileCannotOpen:
                return kTextFileBad;
            case UpgradeStep::FileTooLarge:
                return kTextFileLarge;
            case UpgradeStep::LinkOpenFailed:
                return kTextOpenFailed;
            default:
                return kTextFail;
        }
    }
    const std::string os = report.osError != 0 ? ErrorText(report.osError) : "";
    char text[160];
    switch (report.step) {
        case UpgradeStep::Succeeded:
            return {};
        case UpgradeStep::Interrupted:
            return report.opened ? "interrupted" : "interrupted before anything was sent";
        case UpgradeStep::LinkLost:
            return "the serial device went away";
        case UpgradeStep::SentUnconfirmed:
            return "the image was sent whole; its end was not confirmed";
        case UpgradeStep::FileCannotOpen:
            switch (report.fileCheck) {
                case FileCheck::Empty:
                    return "the firmware file is empty";
                case FileCheck::NotRegular:
                    return "not a regular file";
                case FileCheck::Changed:
                    return "the firmware file changed while it was read";
                case FileCheck::ReadFailed:
                    return "Cannot read the firmware file " + report.file + ": " + os;
                case FileCheck::EndedEarly:
                    return "The firmware file " + report.file + " ended after " +
                           std::to_string(report.fileBytesRead) + " of " +
                           std::to_string(report.fileLength) + " bytes: " + os;
                default:
                    return os.empty() ? "the firmware file cannot be opened"
                                      : "the firmware file cannot be opened: " + os;
            }
        case UpgradeStep::FileTooLarge:
            return "the firmware file is larger than " + std::to_string(kMaxImageBytes) + " bytes";
        case UpgradeStep::LinkOpenFailed:
            if (report.hostNotFound) {
                return "host not found";
            }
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
                          report.replyCount);
            return os.empty() ? text : std::string(text) + ": " + os;
        case UpgradeStep::Refused:
            if (!ReplyShapedLikeReader(report.reply.data())) {
                std::snprintf(
                    text, sizeof text, "not a reader's reply (got %02X %02X %02X %02X %02X)",
                    unsigned{report.reply[0]}, unsigned{report.reply[1]}, unsigned{report.reply[2]},
                    unsigned{report.reply[3]}, unsigned{report.reply[4]});
                return text;
            }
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
