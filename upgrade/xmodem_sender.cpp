#include "upgrade/xmodem_sender.h"

namespace quill {

using namespace xmodem;

XmodemLimits XmodemLimitsFor(LinkMode mode) {
    XmodemLimits limits;
    limits.readLimit = IsSerial(mode) ? kSerialByteReadLimit : kTcpByteReadLimit;
    return limits;
}

std::int32_t XmodemResultCode(const XmodemOutcome& outcome) {
    switch (outcome.end) {
        case XmodemEnd::Completed:
        case XmodemEnd::Running:
        case XmodemEnd::NotStarted:
            return outcome.acknowledgedBytes;
        case XmodemEnd::CancelledByReader:
            return kXmodemCancelled;
        case XmodemEnd::NoSync:
            return kXmodemNoSync;
        case XmodemEnd::BlockFailed:
            return kXmodemBlockFailed;
        case XmodemEnd::EotNotAcknowledged:
            return kXmodemEotFailed;
        case XmodemEnd::Interrupted:
            return kXmodemInterrupted;
        case XmodemEnd::LinkLost:
            return kXmodemLinkLost;
        case XmodemEnd::EotUnconfirmed:
            return kXmodemEotUnconfirmed;
    }
    return kXmodemLinkLost;
}

XmodemSender::XmodemSender(std::span<const std::uint8_t> image, XmodemLimits limits,
                           XmodemObserver* observer)
    : image_(image), limits_(limits), observer_(observer) {}

void XmodemSender::Start(TimePoint now) {
    if (phase_ != Phase::Idle) {
        return;
    }
    now_ = now;
    if (observer_ != nullptr) {
        observer_->ProgressBegin(static_cast<std::int32_t>(image_.size()));
    }
    phase_ = Phase::SyncCheckBefore;
}

MachineStep XmodemSender::Next() const {
    MachineStep step;
    switch (phase_) {
        case Phase::SyncCheckBefore:
        case Phase::SyncCheckAfter:
        case Phase::BlockCheckBefore:
        case Phase::BlockCheckAfter:
            step.kind = MachineStep::Kind::CheckStop;
            step.stop = StopAt::FirstStop;
            break;
        case Phase::EotCheck:
            // The check before the first EOT is the last one where a first stop helps.
            step.kind = MachineStep::Kind::CheckStop;
            step.stop = tries_ == 0 ? StopAt::FirstStop : StopAt::SecondStop;
            break;
        case Phase::EotCheckAfter:
            step.kind = MachineStep::Kind::CheckStop;
            step.stop = StopAt::SecondStop;
            break;
        case Phase::SyncRead:
        case Phase::SecondCan:
        case Phase::BlockRead:
        case Phase::EotRead:
            step.kind = MachineStep::Kind::Await;
            step.deadline = deadline_;
            step.wanted = 1;
            break;
        case Phase::BlockWrite:
            step.kind = MachineStep::Kind::Write;
            step.bytes =
                std::span<const std::uint8_t>(block_.data(), static_cast<std::size_t>(wireLength_));
            break;
        case Phase::EotWrite:
        case Phase::Closing:
            step.kind = MachineStep::Kind::Write;
            step.bytes = std::span<const std::uint8_t>(&control_, 1);
            break;
        case Phase::Idle:
        case Phase::Done:
            break;
    }
    return step;
}

void XmodemSender::Await(Phase phase) {
    phase_ = phase;
    deadline_ = now_ + limits_.readLimit;
    if (stops_.lost) {  // a read on a link that is gone brings nothing, at once
        ByteRead(-1);
    }
}

void XmodemSender::Written(TimePoint now) {
    now_ = now;
    switch (phase_) {
        case Phase::BlockWrite:
            Await(Phase::BlockRead);
            break;
        case Phase::EotWrite:
            if (!eotWritten_) {
                eotWritten_ = true;
                if (observer_ != nullptr) {
                    observer_->FirstEotWritten();
                }
            }
            Await(Phase::EotRead);
            break;
        case Phase::Closing:
            if (control_ == kCan && --closingLeft_ > 0 && !stops_.lost) {
                break;  // the next CAN
            }
            FinishClosing();
            break;
        default:
            break;
    }
}

int XmodemSender::Received(std::span<const std::uint8_t> bytes, TimePoint now) {
    if (!Awaiting() || bytes.empty()) {
        return 0;
    }
    now_ = now;
    ByteRead(bytes[0]);
    return 1;
}

void XmodemSender::NothingCame(TimePoint now, ReadEnd) {
    if (!Awaiting()) {
        return;
    }
    now_ = now;
    ByteRead(-1);
}

void XmodemSender::ByteRead(int value) {
    lastByte_ = value;
    switch (phase_) {
        case Phase::SyncRead:
            phase_ = Phase::SyncCheckAfter;
            break;
        case Phase::BlockRead:
            phase_ = Phase::BlockCheckAfter;
            break;
        case Phase::SecondCan:
            if (value == kCan) {  // the reader's cancel: answered with one ACK
                phase_ = Phase::Closing;
                control_ = kAck;
                closingEnd_ = XmodemEnd::CancelledByReader;
            } else {
                lastByte_ = -1;
                NotAnAnswer(canFrom_);
            }
            break;
        case Phase::EotRead:
            if (value == kAck) {
                out_.eotAcknowledged = true;
                End(XmodemEnd::Completed);
            } else {
                phase_ = Phase::EotCheckAfter;
            }
            break;
        default:
            break;
    }
}

void XmodemSender::Stop(StopAt which) {
    stops_.Asked(which);
    if (Awaiting() && stops_.Reached(eotWritten_ ? StopAt::SecondStop : StopAt::FirstStop)) {
        ByteRead(-1);  // the wait ends early with nothing
    }
}

void XmodemSender::LinkLost() {
    if (stops_.lost) {
        return;
    }
    stops_.lost = true;
    if (Awaiting()) {
        ByteRead(-1);
    } else if (phase_ == Phase::Closing && control_ == kCan) {
        FinishClosing();  // the CANs left can no longer reach the reader
    }
}

void XmodemSender::Proceed() {
    const bool stopped = stops_.first || stops_.lost;
    switch (phase_) {
        case Phase::SyncCheckBefore:
            if (stopped) {
                Interrupt();
            } else {
                Await(Phase::SyncRead);
            }
            break;
        case Phase::SyncCheckAfter:
            if (stopped) {
                Interrupt();
            } else if (lastByte_ == kCrcAsk || lastByte_ == kNak) {
                out_.detail.blockSize = lastByte_ == kCrcAsk ? 1024 : 128;
                NextBlock();
            } else {
                NotAnAnswer(Phase::SyncCheckAfter);
            }
            break;
        case Phase::BlockCheckBefore:
            if (stopped) {
                Interrupt();
            } else {
                if (observer_ != nullptr) {
                    observer_->BlockTry(out_.detail.blocksAcknowledged + 1, tries_ + 1);
                }
                phase_ = Phase::BlockWrite;
            }
            break;
        case Phase::BlockCheckAfter:
            if (stopped) {
                Interrupt();
            } else if (lastByte_ == kAck) {
                out_.acknowledgedBytes += out_.detail.blockSize;
                ++blockNumber_;  // wraps 255 -> 0
                ++out_.detail.blocksAcknowledged;
                if (observer_ != nullptr) {
                    observer_->ProgressSet(out_.acknowledgedBytes);
                }
                NextBlock();
            } else {
                NotAnAnswer(Phase::BlockCheckAfter);
            }
            break;
        case Phase::EotCheck:
            if (tries_ == 0 && stopped) {
                Interrupt();
            } else if (tries_ > 0 && (stops_.second || stops_.lost)) {
                Unconfirmed();
            } else {
                control_ = kEot;
                phase_ = Phase::EotWrite;
            }
            break;
        case Phase::EotCheckAfter:
            if (stops_.second || stops_.lost) {
                Unconfirmed();
            } else if (++tries_ < limits_.eotSends) {
                phase_ = Phase::EotCheck;
            } else {
                End(XmodemEnd::EotNotAcknowledged);
            }
            break;
        default:
            break;
    }
}

// Not what the sender waited for: a CAN may begin the reader's cancel (a second CAN read next
// decides); anything else is one more failed try or send.
void XmodemSender::NotAnAnswer(Phase from) {
    if (lastByte_ == kCan) {
        canFrom_ = from;
        Await(Phase::SecondCan);
    } else if (from == Phase::SyncCheckAfter) {
        NextSyncTry();
    } else {
        NextSend();
    }
}

void XmodemSender::NextSyncTry() {
    if (++tries_ < limits_.syncTries) {
        phase_ = Phase::SyncCheckBefore;
    } else {
        GiveUp(XmodemEnd::NoSync);
    }
}

void XmodemSender::NextSend() {
    if (++tries_ < limits_.sendsPerBlock) {
        phase_ = Phase::BlockCheckBefore;
    } else {
        out_.detail.failedBlock = out_.detail.blocksAcknowledged + 1;
        GiveUp(XmodemEnd::BlockFailed);
    }
}

// The next block is built once here; every resend carries its bytes unchanged. After the last
// one, the end of transmission.
void XmodemSender::NextBlock() {
    tries_ = 0;
    const auto length = static_cast<std::int32_t>(image_.size());
    if (length - out_.acknowledgedBytes > 0) {
        wireLength_ = BuildXmodemBlock(block_, out_.detail.blockSize, blockNumber_, image_.data(),
                                       length, out_.acknowledgedBytes);
        phase_ = Phase::BlockCheckBefore;
    } else {
        phase_ = Phase::EotCheck;
    }
}

// A stop between two steps ends the transfer on the wire as the other give-ups do, unless
// nothing can reach the reader any more.
void XmodemSender::Interrupt() {
    if (stops_.lost) {
        End(XmodemEnd::LinkLost);
    } else {
        GiveUp(XmodemEnd::Interrupted);
    }
}

void XmodemSender::GiveUp(XmodemEnd end) {
    closingEnd_ = end;
    if (stops_.lost) {
        FinishClosing();
        return;
    }
    control_ = kCan;
    closingLeft_ = 3;
    phase_ = Phase::Closing;
}

// The end of transmission cut short by a second stop (or a link that went away): nothing more
// goes out.
void XmodemSender::Unconfirmed() {
    End(stops_.lost ? XmodemEnd::LinkLost : XmodemEnd::EotUnconfirmed);
}

// A link that went away while the closing bytes went out: they never reached the reader, and
// that, not the give-up, is what the transfer came to.
void XmodemSender::FinishClosing() {
    End(stops_.lost ? XmodemEnd::LinkLost : closingEnd_);
}

void XmodemSender::End(XmodemEnd end) {
    out_.end = end;
    phase_ = Phase::Done;
    if (observer_ != nullptr) {
        observer_->ProgressEnd();
    }
}

}  // namespace quill
