// One run of the Upgrade command: file, link, request, transfer, outcome, close.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "upgrade/credentials.h"
#include "upgrade/firmware_file.h"
#include "upgrade/run_events.h"
#include "upgrade/upgrade_job.h"
#include "upgrade/upgrade_result.h"
#include "upgrade/xmodem_sender.h"

namespace quill {

class DeviceLink;
class RunHooks;

inline constexpr int kRequestDelayMs = 200;  // nothing is sent in the first 200 ms of a link

// What a run came to. The typed fields decide; texts are made from them where they are shown
// (ReportText).
struct UpgradeReport {
    UpgradeStep step = UpgradeStep::FileCannotOpen;
    int osError = 0;               // errno behind a file or link failure, 0 if none
    bool peerClosed = false;       // the TCP reader closed the connection during the run
    int replyCount = 0;            // bytes the reply read brought
    std::uint8_t replyStatus = 0;  // reply byte 3 when 5 bytes came
    std::int32_t imageBytes = 0;
    std::int32_t acknowledgedBytes = 0;
    int blockSize = 0;
    std::int32_t failedBlock = 0;
    double seconds = 0;                           // from the link's opening to its closing
    bool opened = false;                          // the link was opened (and has been closed again)
    FileCheck fileCheck = FileCheck::Ok;          // why the firmware file was refused
    std::int32_t fileLength = 0;                  // the length of a firmware file whose read failed
    std::int32_t fileBytesRead = 0;               // and how far the read came
    std::string file;                     // the firmware file's full path, for a read that failed
    bool hostNotFound = false;            // the reader's host name did not resolve
    std::array<std::uint8_t, 5> reply{};  // the reply's bytes when 5 came
    // How the transfer ended (XmodemOutcome::end); NotStarted for a run that ended before it.
    UpgradeStep transferEnd = UpgradeStep::NotStarted;
    bool eotAcknowledged = false;  // the reader acknowledged the end of transmission

    bool ok() const { return step == UpgradeStep::Succeeded; }
};

// Runs `job` on `link` (closed on entry, closed again on return) and returns what it came to.
// `hooks` are asked only for the stop requests (and, through the link, its waits); `events` hears
// the run's events (upgrade/run_events.h), and no outcome text is shown here. A stop asked for
// before the link opens opens nothing (UpgradeStep::Interrupted, opened false); a link that cannot
// be opened is UpgradeStep::LinkOpenFailed with the OS error. From the open on: a first stop before
// the first end of transmission ends the run as UpgradeStep::Interrupted (three CAN during the
// transfer); after it only a second stop ends the run, as UpgradeStep::SentUnconfirmed.
// `events` may be null.
UpgradeReport RunUpgradeJob(const UpgradeJob& job, DeviceLink& link, RunHooks& hooks,
                            RunEvents* events = nullptr);

// The outcome of a firmware file that did not pass its checks or could not be read
// (FileCannotOpen or FileTooLarge), or of a stop during its read (Interrupted, nothing opened).
UpgradeReport OutcomeOfImageLoad(const ImageLoad& loaded);

// XmodemTransmit's code for the transfer of a run (XmodemResultCode): the acknowledged count, or
// the negative code of the transfer's end; the count (0) for a run that never began one.
inline std::int32_t XmodemResultCode(const UpgradeReport& report) {
    return XmodemResultCode(report.transferEnd, report.acknowledgedBytes);
}

// The two ways a report is told.
enum class ReportView : std::uint8_t {
    // The system's outcome text: "Upgrade successful, please wait for Reader restart...",
    // "Upgrade Fail", or the message of a run stopped before the link.
    Outcome,
    // One plain line saying why a run failed ("" for a success), for terminals, logs and the
    // window's last-failure line; for a firmware read that failed, the platform's error as the
    // system states it ("Cannot read the firmware file F: Input/output error").
    Failure,
};

// The engine's one text function: every wording of a report, in the view asked for.
std::string ReportText(const UpgradeReport& report, ReportView view);

inline std::string OutcomeText(const UpgradeReport& report) {
    return ReportText(report, ReportView::Outcome);
}
inline std::string DescribeFailure(const UpgradeReport& report) {
    return ReportText(report, ReportView::Failure);
}

}  // namespace quill
