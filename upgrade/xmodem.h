// XMODEM sender: XMODEM-1K with CRC-16 after 'C', classic XMODEM with checksum after NAK.
//
// The protocol itself is XmodemSender (upgrade/xmodem_sender.h), a machine without I/O;
// XmodemTransmit below drives it (DriveMachine) over the link's byte operations, one blocking call
// a step: every wait is a read of the link until the step's deadline (the transport's read limit,
// 1000 ms on serial and 3000 ms on TCP, or a window the machine names); input waiting when a block or an EOT goes out is dropped, as it answers an earlier
// message (docs/core.md, "Which answer answers what"). One block buffer serves the whole
// transfer; a block is built once and every resend carries exactly the same bytes.
#pragma once

#include <array>
#include <cstdint>

namespace quill {

class DeviceLink;
class RunEvents;
class RunHooks;
enum class LinkMode : std::uint8_t;

namespace xmodem {
inline constexpr std::uint8_t kSoh = 0x01;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEot = 0x04;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kCan = 0x18;
inline constexpr std::uint8_t kCrcAsk = 0x43;  // 'C'
inline constexpr std::uint8_t kSub = 0x1A;

inline constexpr int kSyncTries = 16;
inline constexpr int kSendsPerBlock = 25;
inline constexpr int kEotSends = 10;
inline constexpr int kMaxBlockBytes = 3 + 1024 + 2;
}  // namespace xmodem

// The codes XmodemTransmit returns for a failed transfer (XmodemResultCode of its end);
// -3 is not used.
inline constexpr std::int32_t kXmodemCancelled = -1;    // CAN, CAN from the reader; one ACK sent
inline constexpr std::int32_t kXmodemNoSync = -2;       // 16 tries without 'C' or NAK; 3 CAN
inline constexpr std::int32_t kXmodemBlockFailed = -4;  // a block sent 25 times; 3 CAN
inline constexpr std::int32_t kXmodemEotFailed = -5;    // 10 EOTs unanswered; nothing more
inline constexpr std::int32_t kXmodemInterrupted = -6;  // the front end asked to stop; 3 CAN
inline constexpr std::int32_t kXmodemLinkLost = -7;     // the serial device went away; nothing
// A second stop after the first EOT went out: the image was sent whole, its end not confirmed.
// Nothing more is sent.
inline constexpr std::int32_t kXmodemEotUnconfirmed = -8;

// What a transfer came to, for reports. Filled on every path.
struct XmodemDetail {
    int blockSize = 0;  // 1024, 128, or 0 before synchronisation
    std::int32_t blocksAcknowledged = 0;
    std::int32_t failedBlock = 0;  // 1-based index of the block given up on (-4), else 0
};

// Builds one block of `blockSize` (1024: STX and CRC, 128: SOH and checksum) for the image bytes
// starting at `offset` into `out`; returns its length on the wire (1029 or 132). A short last
// block has one 0x1A after the image bytes and 0x00 after that.
int BuildXmodemBlock(std::array<std::uint8_t, xmodem::kMaxBlockBytes>& out, int blockSize,
                     std::uint8_t blockNumber, const std::uint8_t* image, std::int32_t length,
                     std::int32_t offset);

// Sends `length` (0..75776) bytes of `image`. On success returns the acknowledged count, the
// number of acknowledged blocks times the block size (0 for an empty image); otherwise one of the
// negative codes above. Tells `events` (when given) the transfer's progress, sends and stall for
// the length of the call. Until the first EOT has been written, polls hooks.CancelRequested()
// between its steps: once true, gives the
// transfer up with three CAN and returns kXmodemInterrupted. From the first EOT on, the image is
// across: the link's waits and the sender no longer end on a first stop (the link is moved to
// StopAt::SecondStop for the rest of the call), the end-of-transmission exchange runs within its
// usual limits and the reader's answer decides; only hooks.StopNowRequested() ends it then,
// at once and with nothing more sent, as kXmodemEotUnconfirmed. A serial device that went away
// (a link call that comes back Gone) ends it at once with kXmodemLinkLost.
std::int32_t XmodemTransmit(DeviceLink& link, RunHooks& hooks, LinkMode mode,
                            const std::uint8_t* image, std::int32_t length,
                            XmodemDetail* detail = nullptr, RunEvents* events = nullptr);

}  // namespace quill
