#include "upgrade/xmodem_sender.h"

#include <algorithm>

namespace quill {

using namespace xmodem;

XmodemLimits XmodemLimitsFor(LinkMode mode, int bitsPerSecond) {
    XmodemLimits limits;
    if (IsSerial(mode)) {
        limits.readLimit = kSerialByteReadLimit;
        if (bitsPerSecond > 0) {  // the second byte of a pair comes a byte time behind
            limits.pairGap = std::max<Clock::duration>(
                limits.pairGap, std::chrono::nanoseconds(30LL * 1000000000 / bitsPerSecond));
        }
    } else {
        limits.readLimit = kTcpByteReadLimit;
        limits.lateWait = 2 * kTcpByteReadLimit;
    }
    return limits;
}

std::int32_t XmodemResultCode(UpgradeStep end, std::int32_t acknowledgedBytes) {
    switch (end) {
        case UpgradeStep::Cancelled:
            return kXmodemCancelled;
        case UpgradeStep::NoSync:
            return kXmodemNoSync;
        case UpgradeStep::BlockFailed:
            return kXmodemBlockFailed;
        case UpgradeStep::EotFailed:
            return kXmodemEotFailed;
        case UpgradeStep::Interrupted:
            return kXmodemInterrupted;
        case UpgradeStep::LinkLost:
            return kXmodemLinkLost;
        case UpgradeStep::SentUnconfirmed:
            return kXmodemEotUnconfirmed;
        default:  // completed, or not ended: what the reader acknowledged
            return acknowledgedBytes;
    }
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
    if (Awaiting()) {
        step.kind = MachineStep::Kind::Await;
        step.deadline = deadline_;
        step.wanted = 1;
        step.ownWindow = OwnWindow();
        step.behind = phase_ == Phase::BehindRead;
        step.afterEnd = phase_ == Phase::ConfirmRead;
        return step;
    }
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
        case Phase::ExtraCheck:
            step.kind = MachineStep::Kind::CheckStop;
            step.stop = eotWritten_ ? StopAt::SecondStop : StopAt::FirstStop;
            break;
        case Phase::BlockWrite:
            step.kind = MachineStep::Kind::Write;
            step.dropStale = true;
            step.bytes =
                std::span<const std::uint8_t>(block_.data(), static_cast<std::size_t>(wireLength_));
            break;
        case Phase::EotWrite:
        case Phase::Closing:
            step.kind = MachineStep::Kind::Write;
            step.bytes = std::span<const std::uint8_t>(&control_, 1);
            step.dropStale = phase_ == Phase::EotWrite && !eotWritten_;
            break;
        default:  // Idle, Done; the reads are above
            break;
    }
    return step;
}

void XmodemSender::Await(Phase phase) {
    AwaitUntil(phase, now_ + limits_.readLimit);
}

void XmodemSender::AwaitUntil(Phase phase, TimePoint until) {
    phase_ = phase;
    deadline_ = until;
    if (stops_.lost) {  // a read on a link that is gone brings nothing, at once
        ByteRead(-1);
    }
}

void XmodemSender::Dropped(int count) {
    if (count > 0 && out_.detail.blockSize > 0) {
        shifted_ = true;
    }
}

void XmodemSender::Written(TimePoint now) {
    now_ = now;
    switch (phase_) {
        case Phase::BlockWrite:
            if (tries_ == 0) {
                firstCopyAt_ = now;
            }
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

void XmodemSender::NothingCame(TimePoint now, LinkError why) {
    if (!Awaiting()) {
        return;
    }
    now_ = now;
    if (OwnWindow() && why == LinkError::TimedOut && now_ < deadline_) {
        return;  // a read with a shorter limit of its own ended: the window goes on
    }
    lastEnd_ = why;
    ByteRead(-1);
}

void XmodemSender::ByteRead(int value) {
    if (OwnWindow()) {
        ExtraRead(value);
        return;
    }
    if (value >= 0) {
        lastEnd_ = LinkError::TimedOut;
    }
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
                closingEnd_ = UpgradeStep::Cancelled;
            } else {
                lastByte_ = -1;
                CanNotConfirmed(canFrom_);
            }
            break;
        case Phase::EotRead:
            if (value == kAck) {
                EotAcknowledged();
            } else {
                phase_ = Phase::EotCheckAfter;
            }
            break;
        default:
            break;
    }
}

// The reads with windows of their own. A byte may end the read or be taken in and the read go
// on to the end of its window; otherwise the stop check after it decides (ProceedExtra).
void XmodemSender::ExtraRead(int value) {
    const Phase from = phase_;
    if (value >= 0 && from != Phase::ConfirmRead) {
        if (value == kCan) {  // the reader may be cancelling: a second CAN decides
            canFrom_ = from;
            lastByte_ = value;
            Await(Phase::SecondCan);
            return;
        }
        if (from == Phase::CrossRead && value == ask_) {
            AwaitUntil(from, deadline_);  // the reader still asks: its answer may yet come
            return;
        }
        if (from == Phase::BehindRead) {
            shifted_ = true;  // more than was asked for: the end will be confirmed
            AwaitUntil(from, deadline_);
            return;
        }
        if (from == Phase::AbsorbRead) {
            // The other copies' ACKs. A NAK may answer a copy that came damaged, or be the
            // reader's own timer: it settles nothing, and the wait goes on. The same ACK right
            // behind the last one is that answer sent twice.
            const bool answer = value == kAck;
            const bool twice = value == lastAnswer_ && now_ - lastAnswerAt_ <= limits_.pairGap;
            if (answer) {
                lastAnswer_ = value;
                lastAnswerAt_ = now_;
            }
            if (!answer || twice) {
                AwaitUntil(from, deadline_);
                return;
            }
            if (--unanswered_ > 0) {
                AwaitUntil(from, LateWindowEnd());
                return;
            }
        }
    }
    lastByte_ = value;
    extraFrom_ = from;
    phase_ = Phase::ExtraCheck;
}

void XmodemSender::ProceedExtra(bool stopped) {
    switch (extraFrom_) {
        case Phase::CrossRead:
            if (stopped) {
                Interrupt();
            } else if (lastByte_ == kAck) {
                Acknowledged();  // the answer to the copy the reader held
            } else {
                if (lastByte_ < 0) {
                    ++unanswered_;  // it may yet answer that copy, late
                }
                NextSend();
            }
            break;
        case Phase::AbsorbRead:
            if (stopped) {
                Interrupt();
            } else {
                NextBlock();  // the other copy's ACK came, or did not in its time
            }
            break;
        case Phase::BehindRead:
            if (stopped) {
                Interrupt();
            } else {
                phase_ = Phase::EotCheck;
            }
            break;
        case Phase::ConfirmRead:
            if (stops_.second) {
                Unconfirmed();
            } else if (lastByte_ < 0) {
                // Nothing more, or the line went with the reader (it restarts once it has the
                // image): a refusal would have come first, so the ACK was the EOT's.
                out_.eotAcknowledged = true;
                End(UpgradeStep::Succeeded);
            } else if (lastByte_ == kAck) {
                if (++confirms_ < limits_.eotSends) {
                    AwaitUntil(Phase::ConfirmRead, LateWindowEnd());
                } else {
                    End(UpgradeStep::SentUnconfirmed);  // ACKs that never end: no sure end
                }
            } else if (lastByte_ == kNak || lastByte_ == kCan) {
                phase_ = Phase::EotCheckAfter;  // the EOT refused: the ACK was a block's
            } else {
                out_.eotAcknowledged = true;  // the reader has gone on: no refusal came
                End(UpgradeStep::Succeeded);
            }
            break;
        default:
            break;
    }
}

// The EOT's ACK. Where the exchange may have shifted the end is confirmed: every further answer
// is read until the reader has been silent for the late wait, and a refusal (NAK, CAN) among
// them means the EOT was not acknowledged. A run where nothing unasked-for came ends here.
void XmodemSender::EotAcknowledged() {
    if (shifted_) {
        confirms_ = 0;
        AwaitUntil(Phase::ConfirmRead, LateWindowEnd());
    } else {
        out_.eotAcknowledged = true;
        End(UpgradeStep::Succeeded);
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
        case Phase::ExtraCheck:
            ProceedExtra(stopped);
            break;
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
                ask_ = lastByte_;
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
                Acknowledged();
            } else if (lastByte_ < 0 && lastEnd_ == LinkError::TimedOut && patient_) {
                // Late, not lost: the try counts and the same copy waits on for its answer.
                if (++tries_ < limits_.sendsPerBlock) {
                    Await(Phase::BlockRead);
                } else {
                    out_.detail.failedBlock = out_.detail.blocksAcknowledged + 1;
                    GiveUp(UpgradeStep::BlockFailed);
                }
            } else if (lastByte_ == ask_ && out_.detail.blocksAcknowledged == 0 &&
                       (ask_ == kCrcAsk || tries_ == 0)) {
                // The ask again, before any ACK: it may have crossed block 1 on its way, and the
                // reader then answers the copy it holds. A second copy now would earn a second
                // ACK, taken for block 2's; so the reader gets the read limit to answer first.
                // A 'C' never refuses a block; a NAK may, so only the first copy waits for one.
                shifted_ = true;
                Await(Phase::CrossRead);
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
                End(UpgradeStep::EotFailed);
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
        if (lastByte_ < 0) {
            ++unanswered_;  // silence: the answer to this copy may still come, late
        }
        NextSend();
    }
}

// A CAN that the next byte did not make a cancel: dropped, and the read it came in goes on as
// if nothing had come.
void XmodemSender::CanNotConfirmed(Phase from) {
    switch (from) {
        case Phase::CrossRead:
        case Phase::AbsorbRead:
        case Phase::BehindRead:
            shifted_ = true;
            lastByte_ = -1;
            extraFrom_ = from;
            phase_ = Phase::ExtraCheck;
            break;
        default:
            NotAnAnswer(from);
            break;
    }
}

void XmodemSender::Acknowledged() {
    lastAnswer_ = kAck;
    lastAnswerAt_ = now_;
    if (unanswered_ > 0) {
        late_ = std::max(late_, now_ - firstCopyAt_ - limits_.readLimit);
        patient_ = true;
    }
    out_.acknowledgedBytes += out_.detail.blockSize;
    ++blockNumber_;  // wraps 255 -> 0
    ++out_.detail.blocksAcknowledged;
    if (observer_ != nullptr) {
        observer_->ProgressSet(out_.acknowledgedBytes);
    }
    if (unanswered_ > 0) {
        // A copy sent after silence: the reader may answer both, and the second ACK must not be
        // taken for the next block's.
        AwaitUntil(Phase::AbsorbRead, LateWindowEnd());
    } else {
        NextBlock();
    }
}

void XmodemSender::NextSyncTry() {
    if (++tries_ < limits_.syncTries) {
        phase_ = Phase::SyncCheckBefore;
    } else {
        GiveUp(UpgradeStep::NoSync);
    }
}

void XmodemSender::NextSend() {
    shifted_ = true;  // a copy more: its answer and the first one's may both come
    if (++tries_ < limits_.sendsPerBlock) {
        phase_ = Phase::BlockCheckBefore;
    } else {
        out_.detail.failedBlock = out_.detail.blocksAcknowledged + 1;
        GiveUp(UpgradeStep::BlockFailed);
    }
}

// The next block is built once here; every resend carries its bytes unchanged. After the last
// one, the end of transmission.
void XmodemSender::NextBlock() {
    tries_ = 0;
    unanswered_ = 0;
    const auto length = static_cast<std::int32_t>(image_.size());
    if (length - out_.acknowledgedBytes > 0) {
        wireLength_ = BuildXmodemBlock(block_, out_.detail.blockSize, blockNumber_, image_.data(),
                                       length, out_.acknowledgedBytes);
        phase_ = Phase::BlockCheckBefore;
    } else {
        // The last answer may have been sent twice, its second byte still on the wire: taken for
        // the EOT's answer, it would end the transfer before the reader answered the EOT at all.
        AwaitUntil(Phase::BehindRead, now_);
    }
}

// A stop between two steps ends the transfer on the wire as the other give-ups do, unless
// nothing can reach the reader any more.
void XmodemSender::Interrupt() {
    if (stops_.lost) {
        End(UpgradeStep::LinkLost);
    } else {
        GiveUp(UpgradeStep::Interrupted);
    }
}

void XmodemSender::GiveUp(UpgradeStep end) {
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
    End(stops_.lost ? UpgradeStep::LinkLost : UpgradeStep::SentUnconfirmed);
}

// A link that went away while the closing bytes went out: they never reached the reader, and
// that, not the give-up, is what the transfer came to.
void XmodemSender::FinishClosing() {
    End(stops_.lost ? UpgradeStep::LinkLost : closingEnd_);
}

void XmodemSender::End(UpgradeStep end) {
    out_.end = end;
    phase_ = Phase::Done;
    if (observer_ != nullptr) {
        observer_->ProgressEnd();
    }
}

}  // namespace quill
