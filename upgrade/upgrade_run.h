// One run of the Upgrade command: file, link, request, transfer, outcome, close.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "upgrade/credentials.h"
#include "upgrade/firmware_file.h"
#include "upgrade/run_events.h"
#include "upgrade/upgrade_job.h"
#include "upgrade/xmodem_sender.h"

namespace quill {

class DeviceLink;
class RunHooks;

inline constexpr const char* kTextSuccess = "Upgrade successful, please wait for Reader restart...";
inline constexpr const char* kTextFail = "Upgrade Fail";
inline constexpr const char* kTextFileBad = "File does not exist, or demage";
inline constexpr const char* kTextFileLarge = "File large then 74K";
inline constexpr const char* kTextOpenFailed = "Open Connection Faill";
inline constexpr int kRequestDelayMs = 200;  // nothing is sent in the first 200 ms of a link

enum class UpgradeStep {
    FileCannotOpen,  // stopped before the link: "File does not exist, or demage"
    FileTooLarge,    // stopped before the link: "File large then 74K"
    LinkOpenFailed,  // stopped before the link: "Open Connection Faill"
    FrameNotSent,    // the request frame did not go out whole
    ReplyShort,      // the reply was not exactly 5 bytes
    Refused,         // reply byte 3 was not zero
    Cancelled,       // the reader cancelled the transfer (-1)
    NoSync,          // the reader never asked for blocks (-2)
    BlockFailed,     // one block went unacknowledged 25 times (-4)
    EotFailed,       // the end of transmission was never acknowledged (-5)
    ShortTransfer,   // the reader acknowledged fewer bytes than the image holds
    Succeeded,
    Interrupted,  // the front end asked to stop (CancelRequested): "Upgrade Fail"
    LinkLost,     // the serial device went away during the run: "Upgrade Fail"
    // A second stop (StopNowRequested) while the reader's answer to the end of transmission was
    // awaited: the image was sent whole, its end was not confirmed. "Upgrade Fail"
    SentUnconfirmed,
};

// What a run came to. The typed fields decide; texts are made from them where they are shown
// (OutcomeText, DescribeFailure).
struct UpgradeReport {
    UpgradeStep step = UpgradeStep::FileCannotOpen;
    int osError = 0;               // errno behind a file or link failure, 0 if none
    bool peerClosed = false;       // the TCP reader closed the connection during the run
    int replyCount = 0;            // bytes the reply read brought
    std::uint8_t replyStatus = 0;  // reply byte 3 when 5 bytes came
    std::int32_t imageBytes = 0;
    std::int32_t xmodemResult = 0;
    std::int32_t acknowledgedBytes = 0;
    int blockSize = 0;
    std::int32_t failedBlock = 0;
    double seconds = 0;                           // from the link's opening to its closing
    bool opened = false;                          // the link was opened (and has been closed again)
    FileCheck fileCheck = FileCheck::Ok;          // why the firmware file was refused
    bool hostNotFound = false;                    // the reader's host name did not resolve
    std::array<std::uint8_t, 5> reply{};          // the reply's bytes when 5 came
    XmodemEnd senderEnd = XmodemEnd::NotStarted;  // how the transfer ended
    bool eotAcknowledged = false;                 // the reader acknowledged the end of transmission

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

// The outcome of a firmware file that did not pass its checks (FileCannotOpen or FileTooLarge),
// or of a stop during its read (Interrupted, nothing opened).
UpgradeReport OutcomeOfImageLoad(const ImageLoad& loaded);

// The system's outcome text for a report: "Upgrade successful, please wait for Reader
// restart...", "Upgrade Fail", or the message of a run stopped before the link.
const char* OutcomeText(const UpgradeReport& report);

// One plain line saying why a run failed ("" for a success), for terminals and logs.
std::string DescribeFailure(const UpgradeReport& report);

}  // namespace quill
