// The XMODEM sender as a machine without I/O: XMODEM-1K with CRC-16 after 'C', classic XMODEM
// with checksum after NAK, stop-and-wait, driven step by step (upgrade/machine_step.h).
//
// Usage: construct, Start(now), then loop on Next() until it says Done, carrying out each step
// and feeding its result back (DriveMachine, upgrade/machine_driver.h). XmodemTransmit
// (upgrade/xmodem.h) drives it over a DeviceLink; the tests and fuzz targets on simulated time.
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
#include "upgrade/read_limits.h"
#include "upgrade/upgrade_result.h"
#include "upgrade/xmodem.h"

namespace quill {

class DeviceLink;
class RunEvents;
class RunHooks;
struct LinkNotes;

// The machine's limits. The read limit is the transport's: one wait for one byte.
struct XmodemLimits {
    int syncTries = xmodem::kSyncTries;
    int sendsPerBlock = xmodem::kSendsPerBlock;
    int eotSends = xmodem::kEotSends;
    Ms readLimit{1000};
    // Two answers closer together than this are one answer sent twice back to back.
    Clock::duration pairGap = Ms(1);
    // How long the sender waits for late answers where an earlier answer may not have been the
    // one it seemed (beyond twice the lateness it has seen): the ACKs of the other copies of a
    // block sent again after silence, and a refusal after the EOT's ACK. A reader that holds an
    // answer longer than this after a resend can be taken for a faster one.
    Clock::duration lateWait = Ms(4000);
};

// One wait for one byte: the transport's read limit (upgrade/read_limits.h).
inline constexpr Ms kSerialByteReadLimit = kSerialReadLimit;
inline constexpr Ms kTcpByteReadLimit = kTcpReadLimit;

// The usual limits of `mode`'s transport; `bitsPerSecond` is a serial line's rate (0: unknown).
XmodemLimits XmodemLimitsFor(LinkMode mode, int bitsPerSecond = 0);

// How a transfer ended, in the run's steps: Running until it ends, then Succeeded (every block
// and the EOT acknowledged), Cancelled (CAN, CAN from the reader; one ACK sent), NoSync or
// BlockFailed (three CAN sent), EotFailed (every EOT sent unanswered), Interrupted (a first stop
// before the first EOT; three CAN sent), LinkLost (nothing more sent) or SentUnconfirmed (a
// second stop after the first EOT, or an end no answer settled; the image was sent whole).
struct XmodemOutcome {
    UpgradeStep end = UpgradeStep::Running;
    XmodemDetail detail;
    std::int32_t acknowledgedBytes = 0;  // blocks acknowledged times the block size
    bool eotAcknowledged = false;
};

// The code XmodemTransmit returns for a transfer that ended as `end`: the acknowledged count on
// completion (and for a transfer that never ended), else one of the negative kXmodem codes. The
// codes exist for XmodemTransmit's callers; everything else reads the step.
std::int32_t XmodemResultCode(UpgradeStep end, std::int32_t acknowledgedBytes);
inline std::int32_t XmodemResultCode(const XmodemOutcome& outcome) {
    return XmodemResultCode(outcome.end, outcome.acknowledgedBytes);
}

// The blocking driver over the link, as XmodemTransmit (upgrade/xmodem.h), with the whole
// outcome for a caller that wants more than the code. `notes`, when given, gathers what the
// transfer's link calls came to (a run's notes, begun at its request exchange); `events`, when
// given, hears the transfer's events (upgrade/run_events.h).
XmodemOutcome XmodemSend(DeviceLink& link, RunHooks& hooks, LinkMode mode,
                         std::span<const std::uint8_t> image, LinkNotes* notes = nullptr,
                         RunEvents* events = nullptr);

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
    // Input that came before the step being written was dropped unread, `count` bytes: the
    // reader said more than the exchange asked for, so the end will be confirmed.
    void Dropped(int count);
    // Bytes that came while the machine awaits one: takes the first and returns 1 (0 when it is
    // not awaiting a byte).
    int Received(std::span<const std::uint8_t> bytes, TimePoint now);
    // No byte by the deadline, or the read ended with nothing.
    void NothingCame(TimePoint now, LinkError why = LinkError::TimedOut);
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
        CrossRead,   // block 1 answered by the ask: the reader may yet answer the copy it holds
        AbsorbRead,  // a block sent again after silence: the ACK of the other copy may follow
        BehindRead,  // before the EOT: the second byte of the last answer, if it was sent twice
        EotCheck,
        EotWrite,
        EotRead,
        ConfirmRead,    // after the EOT's ACK in a run where the exchange may have shifted
        EotCheckAfter,
        ExtraCheck,  // the stop check after one of the reads above (extraFrom_ says which)
        Closing,     // writing the three CAN of a give-up or the ACK answering a cancel
        Done,
    };

    bool Awaiting() const {
        switch (phase_) {
            case Phase::SyncRead:
            case Phase::SecondCan:
            case Phase::BlockRead:
            case Phase::EotRead:
            case Phase::CrossRead:
            case Phase::AbsorbRead:
            case Phase::BehindRead:
            case Phase::ConfirmRead:
                return true;
            default:
                return false;
        }
    }
    // Reads with a window of their own rather than the transport's read limit.
    bool OwnWindow() const {
        return phase_ == Phase::CrossRead || phase_ == Phase::AbsorbRead ||
               phase_ == Phase::BehindRead || phase_ == Phase::ConfirmRead;
    }
    void Await(Phase phase);
    void AwaitUntil(Phase phase, TimePoint until);
    void ByteRead(int value);  // -1 for none
    void ExtraRead(int value);
    void ProceedExtra(bool stopped);
    void NotAnAnswer(Phase from);
    void CanNotConfirmed(Phase from);
    void Acknowledged();
    TimePoint LateWindowEnd() const { return now_ + limits_.lateWait + 2 * late_; }
    void NextSyncTry();
    void NextSend();
    void NextBlock();
    void EotAcknowledged();
    void Interrupt();
    void GiveUp(UpgradeStep end);
    void Unconfirmed();
    void FinishClosing();
    void End(UpgradeStep end);

    std::span<const std::uint8_t> image_;
    XmodemLimits limits_;
    XmodemObserver* observer_;

    Phase phase_ = Phase::Idle;
    Phase canFrom_ = Phase::Idle;  // where a CAN was read: synchronisation or a block answer
    TimePoint now_{};
    TimePoint deadline_{};
    StopState stops_;
    int lastByte_ = -1;
    int ask_ = -1;                   // the reader's ask: 'C' or NAK
    Phase extraFrom_ = Phase::Idle;  // the read that ExtraCheck follows
    TimePoint windowEnd_{};          // the end of an extra read's window
    // Something the exchange did not ask for came (a byte dropped, an answer doubled, an ask
    // across block 1) or a block went out again: an ACK may since have been taken for the
    // message after the one it answered, so the EOT's ACK is confirmed before the end.
    bool shifted_ = false;
    int unanswered_ = 0;  // copies of the current block sent again after silence
    // A block sent again after silence was answered: the answer may have been late, not lost, and
    // a second copy only earns a second answer; so from here on silence only counts a try and
    // the reader is waited for.
    bool patient_ = false;
    LinkError lastEnd_ = LinkError::TimedOut;  // how the last read that brought nothing ended
    TimePoint firstCopyAt_{};  // when the current block's first copy went out
    int lastAnswer_ = -1;        // the last answer taken: ACK or NAK
    TimePoint lastAnswerAt_{};   // and when it came
    // The longest an answer was seen to take beyond the read limit: the reader's ACK of a block
    // sent again after silence, counted from the first copy. A reader that slow with one answer
    // may be as slow with the next, which it starts only then: the waits for the other copies'
    // ACKs and for a refusal after the EOT's ACK last the late wait and twice this.
    Clock::duration late_{};
    int confirms_ = 0;    // further ACKs read while confirming the end
    int tries_ = 0;       // sync tries, sends of the current block, or EOTs sent
    int closingLeft_ = 0;
    UpgradeStep closingEnd_ = UpgradeStep::Running;
    bool eotWritten_ = false;
    std::uint8_t blockNumber_ = 1;
    int wireLength_ = 0;
    std::uint8_t control_ = 0;
    XmodemOutcome out_;
    std::array<std::uint8_t, xmodem::kMaxBlockBytes> block_{};
};

}  // namespace quill
