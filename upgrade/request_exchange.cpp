/*
 * Drives the request step as a machine without I/O. Start begins the pause, Next turns the current
 * phase into a step, and the driver's callbacks move phase_ through Pause, Write, CheckAfterWrite,
 * Read and CheckAfterRead to Done. Elapsed, Written, Received, NothingCame and Proceed ignore
 * input outside their phase. Stops and a lost link are kept in stops_ and decided at the two
 * CheckStop phases, a stop before a lost link. The outcome collects in out_, whose end stays
 * Running until End.
 */
#include "upgrade/request_exchange.h"

#include <algorithm>

#include "upgrade/read_limits.h"
#include "upgrade/upgrade_run.h"

namespace quill {

RequestLimits RequestLimitsFor(LinkMode mode) {
    RequestLimits limits;
    limits.pause = Ms(kRequestDelayMs);
    // Both branches take the same transport limit; only the rule for ending the read differs.
    if (IsSerial(mode)) {
        limits.replyLimit = TransportReadLimit(mode);
        limits.rule = ReplyRule::UntilCountOrDeadline;
    } else {
        limits.replyLimit = TransportReadLimit(mode);
        limits.rule = ReplyRule::FirstArrival;
    }
    return limits;
}

RequestExchange::RequestExchange(std::span<const std::uint8_t, kRequestFrameLength> frame,
                                 RequestLimits limits)
    : limits_(limits) {
    std::copy(frame.begin(), frame.end(), frame_.begin());
}

void RequestExchange::Start(TimePoint opened) {
    if (phase_ != Phase::Idle) {
        return;
    }
    deadline_ = opened + limits_.pause;
    phase_ = Phase::Pause;
    // A stop asked before Start ends the exchange before anything is sent.
    if (stops_.first) {
        End(UpgradeStep::Interrupted);
    }
}

MachineStep RequestExchange::Next() const {
    MachineStep step;
    switch (phase_) {
        case Phase::Pause:
            step.kind = MachineStep::Kind::Pause;
            step.deadline = deadline_;
            break;
        case Phase::Write:
            step.kind = MachineStep::Kind::Write;
            step.bytes = frame_;
            break;
        case Phase::CheckAfterWrite:
        case Phase::CheckAfterRead:
            step.kind = MachineStep::Kind::CheckStop;
            step.stop = StopAt::FirstStop;
            break;
        case Phase::Read:
            step.kind = MachineStep::Kind::Await;
            step.deadline = deadline_;
            // Only the bytes still missing are asked for: with 2 collected, 3.
            step.wanted = kReplyLength - collected_;
            break;
        case Phase::Idle:
        case Phase::Done:
            break;
    }
    return step;
}

void RequestExchange::Elapsed(TimePoint) {
    if (phase_ == Phase::Pause) {
        phase_ = Phase::Write;
    }
}

void RequestExchange::Written(int count, TimePoint now) {
    if (phase_ != Phase::Write) {
        return;
    }
    out_.framesSent = count;
    // The reply deadline runs from the moment the write returned.
    deadline_ = now + limits_.replyLimit;
    phase_ = Phase::CheckAfterWrite;
}

int RequestExchange::Received(std::span<const std::uint8_t> bytes, TimePoint) {
    if (phase_ != Phase::Read || bytes.empty()) {
        return 0;
    }
    // Surplus bytes are left with the driver: offered 7 with none collected, the machine takes 5
    // and returns 5.
    const int take = std::min<int>(kReplyLength - collected_, static_cast<int>(bytes.size()));
    std::copy_n(bytes.begin(), take, out_.reply.begin() + collected_);
    collected_ += take;
    // Under FirstArrival the first bytes end the read even when fewer than 5 came.
    if (collected_ == kReplyLength || limits_.rule == ReplyRule::FirstArrival) {
        EndRead(collected_);
    }
    return take;
}

void RequestExchange::NothingCame(TimePoint, LinkError why) {
    if (phase_ != Phase::Read) {
        return;
    }
    // A serial read that ran to its limit keeps what came, with error None.
    if (limits_.rule == ReplyRule::UntilCountOrDeadline && why == LinkError::TimedOut) {
        EndRead(collected_);  // a serial read returns what came within its limit
    } else {
        // A failed serial read reports nothing, whatever had come before it; a TCP read that
        // brought nothing reports how it ended.
        EndRead(0, why == LinkError::None ? LinkError::TimedOut : why);
    }
}

void RequestExchange::EndRead(int count, LinkError error) {
    out_.replyCount = count;
    out_.replyError = error;
    // Zeroing the reply also clears bytes collected before a failed serial read.
    if (count <= 0) {
        out_.reply = {};
    }
    phase_ = Phase::CheckAfterRead;
}

void RequestExchange::Stop(StopAt which) {
    stops_.Asked(which);
    // In other phases the stop is only recorded and acts at the next CheckStop.
    if (phase_ == Phase::Pause) {
        End(UpgradeStep::Interrupted);
    } else if (phase_ == Phase::Read) {
        // With TimedOut, a serial read keeps its bytes and a TCP read reports none; either way
        // Proceed then ends as Interrupted.
        NothingCame({});  // the read ends early; the check after it ends the exchange
    }
}

void RequestExchange::LinkLost() {
    stops_.lost = true;
    if (phase_ == Phase::Read) {
        // Failed ends the read with nothing under either rule.
        NothingCame({}, LinkError::Failed);
    }
}

void RequestExchange::Proceed() {
    if (phase_ != Phase::CheckAfterWrite && phase_ != Phase::CheckAfterRead) {
        return;
    }
    if (stops_.first) {
        End(UpgradeStep::Interrupted);
    } else if (stops_.lost) {
        End(UpgradeStep::LinkLost);
    } else if (phase_ == Phase::CheckAfterWrite) {
        // A reply is read only after the count of the frame's write equals the whole frame.
        if (out_.framesSent != kRequestFrameLength) {
            End(UpgradeStep::FrameNotSent);
        } else {
            phase_ = Phase::Read;
        }
    } else if (ReplyAccepted(out_.reply.data(), out_.replyCount)) {
        End(UpgradeStep::Accepted);
    } else {
        // Exactly 5 bytes with a nonzero status byte are a refusal; any other count is a short
        // reply.
        End(out_.replyCount == kReplyLength ? UpgradeStep::Refused : UpgradeStep::ReplyShort);
    }
}

void RequestExchange::End(UpgradeStep end) {
    out_.end = end;
    phase_ = Phase::Done;
}

}  // namespace quill
