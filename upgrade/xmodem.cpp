#include "upgrade/xmodem.h"

#include <algorithm>

#include "link/device_link.h"
#include "upgrade/crc16.h"
#include "upgrade/link_notes.h"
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

// The transfer's operator events go to the front end; the first EOT moves the link to the stop
// rule of the end of transmission.
class FrontEndObserver final : public XmodemObserver {
  public:
    FrontEndObserver(FrontEnd& frontEnd, DeviceLink& link) : frontEnd_(frontEnd), link_(link) {}
    void ProgressBegin(std::int32_t total) override { frontEnd_.ProgressBegin(total); }
    void ProgressSet(std::int32_t acknowledged) override { frontEnd_.ProgressSet(acknowledged); }
    void ProgressEnd() override { frontEnd_.ProgressEnd(); }
    void FirstEotWritten() override {
        before_ = link_.stopAt();
        moved_ = true;
        link_.SetStopAt(StopAt::SecondStop);
    }
    // Puts the link's stop rule back as it was when the sender began.
    void Restore() {
        if (moved_) {
            link_.SetStopAt(before_);
        }
    }

  private:
    FrontEnd& frontEnd_;
    DeviceLink& link_;
    StopAt before_ = StopAt::FirstStop;
    bool moved_ = false;
};

// How a read that brought nothing ended, in the machine's words.
ReadEnd ReadEndOf(const LinkResult& r) {
    if (r.closedByReader()) {
        return ReadEnd::Closed;
    }
    switch (r.error) {
        case LinkError::Failed:
        case LinkError::Gone:
        case LinkError::NotOpen:
            return ReadEnd::Failed;
        default:
            return ReadEnd::Deadline;  // the limit passed (or a stop ended the wait)
    }
}

}  // namespace

// Carries the machine's steps out on the link, one blocking call each. The link's own waits end
// early on the stop that its stop rule names; the machine hears of stops only at its CheckStop
// steps, where the front end is asked, and of a lost device after every link call.
XmodemOutcome XmodemSend(DeviceLink& link, FrontEnd& frontEnd, LinkMode mode,
                         std::span<const std::uint8_t> image, LinkNotes* notes) {
    LinkNotes own(frontEnd);
    LinkNotes& seen = notes != nullptr ? *notes : own;
    FrontEndObserver observer(frontEnd, link);
    XmodemSender sender(image, XmodemLimitsFor(mode, link.LineBitsPerSecond()), &observer);
    sender.Start(link.Now());
    for (;;) {
        // Made in place each round rather than assigned over the last one: the copy read the
        // step back in wide loads from the narrow stores that had just written it, and stalled.
        const MachineStep step = sender.Next();
        if (step.kind == MachineStep::Kind::Done) {
            break;
        }
        switch (step.kind) {
            case MachineStep::Kind::Write: {
                // Input waiting when a block or the first EOT goes out came before it, so it
                // answers an earlier message: it is dropped unread (the serial rules drop it
                // anyway).
                const int stale = step.dropStale ? link.DropWaiting() : 0;
                const LinkResult r =
                    step.bytes.size() == 1
                        ? seen.Wrote(link.WriteByte(step.bytes[0]))
                        : seen.Wrote(link.WriteBlock(step.bytes.data(),
                                                     static_cast<int>(step.bytes.size())));
                sender.Dropped(stale + r.dropped);
                sender.Written(link.Now());
                break;
            }
            case MachineStep::Kind::Await: {
                const LinkResult read =
                    step.behind      ? link.ReadByteBehind()
                    : step.ownWindow ? link.ReadByteWithin(std::max(step.deadline - link.Now(),
                                                                    Clock::duration::zero()),
                                                           step.afterEnd)
                                     : link.ReadByte();
                seen.Read(read);
                if (read.got()) {
                    sender.Received(std::span<const std::uint8_t>(&read.byte, 1), link.Now());
                } else {
                    sender.NothingCame(link.Now(), ReadEndOf(read));
                }
                break;
            }
            case MachineStep::Kind::CheckStop:
                if (step.stop == StopAt::FirstStop ? frontEnd.CancelRequested()
                                                   : frontEnd.StopNowRequested()) {
                    sender.Stop(step.stop);
                }
                sender.Proceed();
                break;
            case MachineStep::Kind::Pause:
            case MachineStep::Kind::Done:
                break;
        }
        if (seen.lost) {
            sender.LinkLost();
        }
    }
    observer.Restore();
    return sender.result();
}

std::int32_t XmodemTransmit(DeviceLink& link, FrontEnd& frontEnd, LinkMode mode,
                            const std::uint8_t* image, std::int32_t length, XmodemDetail* detail) {
    const XmodemOutcome outcome = XmodemSend(
        link, frontEnd, mode,
        std::span<const std::uint8_t>(image, static_cast<std::size_t>(std::max(length, 0))));
    if (detail != nullptr) {
        *detail = outcome.detail;
    }
    return XmodemResultCode(outcome);
}

}  // namespace quill
