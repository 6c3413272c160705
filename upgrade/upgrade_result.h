// What an upgrade comes to: the engine's one result vocabulary, for the run as a whole and for
// each of its machines (RequestExchange, XmodemSender), which end with the step of the run they
// stand for. The texts the operator sees are made from a report by one function, ReportText
// (upgrade/upgrade_run.h), which holds every wording of the engine.
#pragma once

#include <cstdint>

namespace quill {

inline constexpr const char* kTextSuccess = "Upgrade successful, please wait for Reader restart...";
inline constexpr const char* kTextFail = "Upgrade Fail";
inline constexpr const char* kTextFileBad = "File does not exist, or demage";
inline constexpr const char* kTextFileLarge = "File large then 74K";
inline constexpr const char* kTextOpenFailed = "Open Connection Faill";

enum class UpgradeStep : std::uint8_t {
    NotStarted,      // the step never began (a transfer in a run that ended before it)
    Running,         // a machine that has not ended yet
    FileCannotOpen,  // stopped before the link: "File does not exist, or demage"
    FileTooLarge,    // stopped before the link: "File large then 74K"
    LinkOpenFailed,  // stopped before the link: "Open Connection Faill"
    FrameNotSent,    // the request frame did not go out whole
    ReplyShort,      // the reply was not exactly 5 bytes
    Refused,         // reply byte 3 was not zero
    Accepted,        // the request's end: 5 bytes, byte 3 zero, the transfer may begin
    Cancelled,       // the reader cancelled the transfer (CAN, CAN; one ACK sent)
    NoSync,          // the reader never asked for blocks (no 'C' or NAK in the tries; 3 CAN)
    BlockFailed,     // one block went unacknowledged 25 times (3 CAN)
    EotFailed,       // the end of transmission was never acknowledged (nothing more sent)
    ShortTransfer,   // the reader acknowledged fewer bytes than the image holds
    Succeeded,       // the transfer's end: every block and the EOT acknowledged
    Interrupted,     // the front end asked to stop (CancelRequested): "Upgrade Fail"
    LinkLost,        // the serial device went away during the run: "Upgrade Fail"
    // A second stop (StopNowRequested) while the reader's answer to the end of transmission was
    // awaited, or an end no answer settled: the image was sent whole, its end was not confirmed.
    // "Upgrade Fail"
    SentUnconfirmed,
};

}  // namespace quill
