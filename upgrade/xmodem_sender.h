// The XMODEM sender as a machine without I/O: XMODEM-1K with CRC-16 after 'C', classic XMODEM
// with checksum after NAK, stop-and-wait, driven step by step (upgrade/machine_step.h).
//
// Usage: construct, Start(now), then loop on Next() until it says Done, carrying out each step
// and feeding its result back. XmodemTransmit (upgrade/xmodem.h) is the blocking driver over a
// DeviceLink; other drivers wait on descriptors, Qt timers or simulated time.
//
// The stop rule: before the first EOT has been written, a first stop gives the transfer up with
// three CAN (none once the link is lost) and ends it as Interrupted. Once the first EOT has been
// written the image is across: a first stop changes nothing and the reader's answer decides; only
// a second stop ends it, at once and with nothing more sent, as EotUnconfirmed. A link that went
// away ends it at once as LinkLost (the ACK answering a reader's cancel is still handed out).
//
// Allocation-free: one block buffer and one control byte, held by the machine; every resend of a
// block carries exactly the bytes of its first send.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "link/frontend.h"
#include "upgrade/machine_step.h"
#include "upgrade/xmodem.h"

namespace quill {

class DeviceLink;
class FrontEnd;
struct LinkNotes;

// How a transfer ended.
enum class XmodemEnd : std::uint8_t {
    NotStarted,          // the transfer never began: a run that ended before it
    Running,             // not ended yet
    Completed,           // every block and the EOT acknowledged
    CancelledByReader,   // CAN, CAN from the reader; one ACK sent
    NoSync,              // no 'C' or NAK in the sync tries; three CAN sent
    BlockFailed,         // a block sent its sends unacknowledged; three CAN sent
    EotNotAcknowledged,  // every EOT sent unanswered
    Interrupted,         // a first stop before the first EOT; three CAN sent
    LinkLost,            // the link went away; nothing more sent
    EotUnconfirmed,      // a second stop after the first EOT; the image was sent whole
};

// The machine's limits. The read limit is the transport's: one wait for one byte.
struct XmodemLimits {
    int syncTries = xmodem::kSyncTries;
    int sendsPerBlock = xmodem::kSendsPerBlock;
    int eotSends = xmodem::kEotSends;
    Ms readLimit{1000};
};

inline constexpr Ms kSerialByteReadLimit{1000};
inline constexpr Ms kTcpByteReadLimit{3000};

// The usual limits with the read limit of `mode`'s transport.
XmodemLimits XmodemLimitsFor(LinkMode mode);

struct XmodemOutcome {
    XmodemEnd end = XmodemEnd::Running;
    XmodemDetail detail;
    std::int32_t acknowledgedBytes = 0;  // blocks acknowledged times the block size
    bool eotAcknowledged = false;
};

// The code XmodemTransmit returns for an outcome: the acknowledged count on completion, else one
// of the negative kXmodem codes.
std::int32_t XmodemResultCode(const XmodemOutcome& outcome);

// The blocking driver over the link, as XmodemTransmit (upgrade/xmodem.h), with the whole
// outcome for a caller that wants more than the code. `notes`, when given, gathers what the
// transfer's link calls came to (a run's notes, begun at its request exchange).
XmodemOutcome XmodemSend(DeviceLink& link, FrontEnd& frontEnd, LinkMode mode,
                         std::span<const std::uint8_t> image, LinkNotes* notes = nullptr);

// What the operator sees of a transfer. Called from within the machine's inputs, in order.
class XmodemObserver {
  public:
    virtual ~XmodemObserver() = default;
    virtual void ProgressBegin(std::int32_t total) = 0;       // at Start
    virtual void ProgressSet(std::int32_t acknowledged) = 0;  // after each acknowledged block
    virtual void ProgressEnd() = 0;  // once, as the transfer ends (not when it never started)
    virtual void BlockTry(std::int32_t block, int send) { (void)block, (void)send; }  // 1-based
    virtual void FirstEotWritten() {}  // from here on only a second stop ends the transfer
};

class XmodemSender {
  public:
    // `image` is not owned and must outlive the machine; its length is 0..75776 bytes.
    // `observer` may be null; when given it must outlive the machine.
    XmodemSender(std::span<const std::uint8_t> image, XmodemLimits limits,
                 XmodemObserver* observer);
    XmodemSender(const XmodemSender&) = delete;
    XmodemSender& operator=(const XmodemSender&) = delete;

    // Shows the progress and begins synchronising at `now`. Once only.
    void Start(TimePoint now);
    MachineStep Next() const;

    // The step's bytes went out (as far as the link took them: the count is not looked at).
    void Written(TimePoint now);
    // Bytes that came while the machine awaits one: takes the first and returns 1 (0 when it is
    // not awaiting a byte).
    int Received(std::span<const std::uint8_t> bytes, TimePoint now);
    // No byte by the deadline, or the read ended with nothing.
    void NothingCame(TimePoint now, ReadEnd why = ReadEnd::Deadline);
    // A stop has been asked for. Any time: during a wait it ends the wait when it is the stop that
    // ends the transfer at that point (a first stop before the first EOT, a second one after).
    void Stop(StopAt which);
    // The link went away (a serial device unplugged). Any time; ends a wait at once.
    void LinkLost();
    // Goes on from a CheckStop step.
    void Proceed();

    bool done() const { return phase_ == Phase::Done; }
    const XmodemOutcome& result() const { return out_; }

  private:
    enum class Phase : std::uint8_t {
        Idle,
        SyncCheckBefore,
        SyncRead,
        SyncCheckAfter,
        SecondCan,
        BlockCheckBefore,
        BlockWrite,
        BlockRead,
        BlockCheckAfter,
        EotCheck,
        EotWrite,
        EotRead,
        EotCheckAfter,
        Closing,  // writing the three CAN of a give-up or the ACK answering a cancel
        Done,
    };

    bool Awaiting() const {
        return phase_ == Phase::SyncRead || phase_ == Phase::SecondCan ||
               phase_ == Phase::BlockRead || phase_ == Phase::EotRead;
    }
    void Await(Phase phase);
    void ByteRead(int value);  // -1 for none
    void NotAnAnswer(Phase from);
    void NextSyncTry();
    void NextSend();
    void NextBlock();
    void Interrupt();
    void GiveUp(XmodemEnd end);
    void Unconfirmed();
    void FinishClosing();
    void End(XmodemEnd end);

    std::span<const std::uint8_t> image_;
    XmodemLimits limits_;
    XmodemObserver* observer_;

    Phase phase_ = Phase::Idle;
    Phase canFrom_ = Phase::Idle;  // where a CAN was read: synchronisation or a block answer
    TimePoint now_{};
    TimePoint deadline_{};
    StopState stops_;
    int lastByte_ = -1;
    int tries_ = 0;  // sync tries, sends of the current block, or EOTs sent
    int closingLeft_ = 0;
    XmodemEnd closingEnd_ = XmodemEnd::Running;
    bool eotWritten_ = false;
    std::uint8_t blockNumber_ = 1;
    int wireLength_ = 0;
    std::uint8_t control_ = 0;
    XmodemOutcome out_;
    std::array<std::uint8_t, xmodem::kMaxBlockBytes> block_{};
};

}  // namespace quill
