#include "upgrade/xmodem.h"

#include <algorithm>

#include "link/device_link.h"
#include "upgrade/crc16.h"
#include "upgrade/link_notes.h"
#include "upgrade/machine_driver.h"
#include "upgrade/run_events.h"
#include "upgrade/xmodem_sender.h"

namespace quill {

using namespace xmodem;

int BuildXmodemBlock(std::array<std::uint8_t, kMaxBlockBytes>& out, int blockSize,
                     std::uint8_t blockNumber, const std::uint8_t* image, std::int32_t length,
                     std::int32_t offset) {
    const bool crc = blockSize == 1024;
    const std::int32_t k = std::min<std::int32_t>(length - offset, blockSize);
    out[0] = crc ? kStx : kSoh;
    out[1] = blockNumber;
    out[2] = static_cast<std::uint8_t>(0xFF - blockNumber);
    std::uint8_t* field = out.data() + 3;
    std::fill_n(field, blockSize, std::uint8_t{0});
    std::copy_n(image + offset, k, field);
    if (k < blockSize) {
        field[k] = kSub;
    }
    if (crc) {
        const std::uint16_t check = Crc16Xmodem(field, blockSize);
        field[blockSize] = static_cast<std::uint8_t>(check >> 8);
        field[blockSize + 1] = static_cast<std::uint8_t>(check & 0xFF);
        return 3 + blockSize + 2;
    }
    field[blockSize] = ByteSum(field, blockSize);
    return 3 + blockSize + 1;
}

namespace {

// The transfer's events go out typed, with the reader's silence kept once (StallWatch); the first
// EOT moves the link to the stop rule of the end of transmission.
class TransferEvents final : public XmodemObserver {
  public:
    TransferEvents(RunEvents& events, DeviceLink& link) : events_(events), link_(link) {}
    void ProgressBegin(std::int32_t total) override {
        stall_.Began(link_.Now());
        events_.TransferBegan(total, stall_);
    }
    void ProgressSet(std::int32_t acknowledged) override { events_.Progress(acknowledged); }
    void ProgressEnd() override { events_.TransferEnded(); }
    void BlockTry(std::int32_t block, int /*send*/) override { block_ = block; }
    void FirstEotWritten() override {
        before_ = link_.stopAt();
        moved_ = true;
        link_.SetStopAt(StopAt::SecondStop);
        events_.FirstEotWritten();
    }
    // A write of the transfer went out: a block, the EOT, or a control byte that is neither.
    void Wrote(std::span<const std::uint8_t> bytes, int blockSize) {
        const bool eot = bytes.size() == 1 && bytes[0] == xmodem::kEot;
        if (bytes.size() == 1 && !eot) {
            return;  // a CAN or an ACK: not a send of the transfer
        }
        const BlockSend send = stall_.Sent(eot, block_, blockSize);
        events_.BlockSent(send);
        if (send.unanswered) {
            events_.Stall(send, stall_.ResendAfterSilenceText(link_.Now()));
        }
    }
    void Heard() {
        stall_.Heard(link_.Now());
        events_.ReaderHeard();
    }
    // Puts the link's stop rule back as it was when the sender began.
    void Restore() {
        if (moved_) {
            link_.SetStopAt(before_);
        }
    }

  private:
    RunEvents& events_;
    DeviceLink& link_;
    StallWatch stall_;
    std::int32_t block_ = 1;
    StopAt before_ = StopAt::FirstStop;
    bool moved_ = false;
};

// How a read that brought nothing ended, in the link's words as the machines take them: the
// reader closed the connection, the transport failed, or (anything else) the limit passed.
LinkError ReadErrorOf(const LinkResult& r) {
    if (r.closedByReader()) {
        return LinkError::PeerClosed;
    }
    switch (r.error) {
        case LinkError::Failed:
        case LinkError::Gone:
        case LinkError::NotOpen:
            return LinkError::Failed;
        default:
            return LinkError::TimedOut;  // the limit passed (or a stop ended the wait)
    }
}

// Carries the sender's steps out on the link, one blocking call each. The link's own waits end
// early on the stop that its stop rule names; the machine hears of stops only at its CheckStop
// steps, where the hooks are asked, and of a lost device after every link call.
class SenderOnLink {
  public:
    SenderOnLink(DeviceLink& link, RunHooks& hooks, LinkNotes& notes, TransferEvents& events)
        : link_(link), hooks_(hooks), notes_(notes), events_(events) {}

    void Before(XmodemSender&) {}
    void Write(XmodemSender& sender, const MachineStep& step) {
        // Input waiting when a block or the first EOT goes out came before it, so it answers an
        // earlier message: it is dropped unread (the serial rules drop it anyway).
        const int stale = step.dropStale ? link_.DropWaiting() : 0;
        const LinkResult r =
            step.bytes.size() == 1
                ? notes_.Wrote(link_.WriteByte(step.bytes[0]))
                : notes_.Wrote(
                      link_.WriteBlock(step.bytes.data(), static_cast<int>(step.bytes.size())));
        sender.Dropped(stale + r.dropped);
        events_.Wrote(step.bytes, sender.result().detail.blockSize);
        sender.Written(link_.Now());
    }
    void Await(XmodemSender& sender, const MachineStep& step) {
        // Every read ends by the step's deadline: the read limit's own (the transport's, the
        // same value) or a window the machine names.
        const LinkResult read =
            step.behind ? link_.ReadByteBehind()
                        : link_.ReadByteWithin(
                              std::max(step.deadline - link_.Now(), Clock::duration::zero()),
                              step.afterEnd);
        notes_.Read(read);
        if (read.got()) {
            events_.Heard();
            sender.Received(std::span<const std::uint8_t>(&read.byte, 1), link_.Now());
        } else {
            sender.NothingCame(link_.Now(), ReadErrorOf(read));
        }
    }
    void Pause(XmodemSender&, const MachineStep&) {}  // the sender never pauses
    void CheckStop(XmodemSender& sender, const MachineStep& step) {
        if (step.stop == StopAt::FirstStop ? hooks_.CancelRequested()
                                           : hooks_.StopNowRequested()) {
            sender.Stop(step.stop);
        }
        sender.Proceed();
    }
    void After(XmodemSender& sender) {
        if (notes_.lost) {
            sender.LinkLost();
        }
    }

  private:
    DeviceLink& link_;
    RunHooks& hooks_;
    LinkNotes& notes_;
    TransferEvents& events_;
};

}  // namespace

XmodemOutcome XmodemSend(DeviceLink& link, RunHooks& hooks, LinkMode mode,
                         std::span<const std::uint8_t> image, LinkNotes* notes, RunEvents* events) {
    LinkNotes own(events);
    LinkNotes& seen = notes != nullptr ? *notes : own;
    RunEvents unheard;  // for a caller that follows nothing
    TransferEvents observer(events != nullptr ? *events : unheard, link);
    XmodemSender sender(image, XmodemLimitsFor(mode, link.LineBitsPerSecond()), &observer);
    sender.Start(link.Now());
    SenderOnLink carrier(link, hooks, seen, observer);
    DriveMachine(sender, carrier);
    observer.Restore();
    return sender.result();
}

std::int32_t XmodemTransmit(DeviceLink& link, RunHooks& hooks, LinkMode mode,
                            const std::uint8_t* image, std::int32_t length, XmodemDetail* detail,
                            RunEvents* events) {
    const XmodemOutcome outcome = XmodemSend(
        link, hooks, mode,
        std::span<const std::uint8_t>(image, static_cast<std::size_t>(std::max(length, 0))),
        nullptr, events);
    if (detail != nullptr) {
        *detail = outcome.detail;
    }
    return XmodemResultCode(outcome);
}

}  // namespace quill
