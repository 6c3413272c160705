// The step before the transfer as a machine without I/O (upgrade/machine_step.h): the pause after
// the link opened, the request frame, the reader's 5-byte reply.
//
// Steps: Pause until the link has been open 200 ms (nothing is sent before); Write the frame;
// CheckStop; Await the reply within the transport's reply limit; CheckStop; Done. A first stop
// ends the pause and the reply wait early, and the run as Interrupted; a link that went away ends
// it as LinkLost. Only the frame went out whole (27 bytes) is a reply read.
//
// The reply read follows the transport's rule. Serial: one read of up to 5 bytes that returns
// once 5 came or 1000 ms after it began, with what came. TCP: 1..5 bytes as soon as any arrived
// (none when the reader closed, after 3000 ms with nothing, or on an error). The reply is accepted
// only when exactly 5 bytes came in that one read and byte 3 is zero (ReplyAccepted); 5 bytes
// otherwise are a refusal, any other count a short reply.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "link/frontend.h"
#include "upgrade/machine_step.h"
#include "upgrade/request_frame.h"
#include "upgrade/upgrade_result.h"

namespace quill {

enum class ReplyRule : std::uint8_t {
    UntilCountOrDeadline,  // serial: up to the count, until the deadline, what came
    FirstArrival,          // TCP: whatever the first arrival brings, up to the count
};

struct RequestLimits {
    Ms pause{200};
    Ms replyLimit{1000};
    ReplyRule rule = ReplyRule::UntilCountOrDeadline;
};

// The usual pause with the reply limit and rule of `mode`'s transport.
RequestLimits RequestLimitsFor(LinkMode mode);

// How the exchange ended, in the run's steps: Running until it ends, then Accepted (5 bytes,
// byte 3 zero: the transfer may begin), Refused (5 bytes, byte 3 not zero), ReplyShort (not 5
// bytes in the one read), FrameNotSent (the frame did not go out whole), Interrupted (a first
// stop) or LinkLost (the link went away).
struct RequestOutcome {
    UpgradeStep end = UpgradeStep::Running;
    int framesSent = 0;  // the transport's count for the frame's write
    // The reply read's bytes: serial 0..5, TCP 1..5 (0 when the read failed).
    int replyCount = 0;
    // How the reply read ended, in the link's words: None when it ended by its rule with what
    // came (serial: its limit passed, or 5 bytes; TCP: an arrival), TimedOut (TCP: nothing
    // within the limit, or a stop ended the wait), PeerClosed (the TCP reader closed the
    // connection) or Failed (the transport failed). Nothing of a read that ended otherwise than
    // None is kept.
    LinkError replyError = LinkError::None;
    std::array<std::uint8_t, kReplyLength> reply{};  // the bytes that came, zero after them
};

class RequestExchange {
  public:
    // `frame` is the built request frame (BuildRequestFrame); the machine keeps its own copy.
    RequestExchange(std::span<const std::uint8_t, kRequestFrameLength> frame, RequestLimits limits);
    RequestExchange(const RequestExchange&) = delete;
    RequestExchange& operator=(const RequestExchange&) = delete;

    // The link opened at `opened`: the pause runs from then.
    void Start(TimePoint opened);
    MachineStep Next() const;

    // The pause is over.
    void Elapsed(TimePoint now);
    // The frame's write returned the transport's count of bytes sent.
    void Written(int count, TimePoint now);
    // Bytes of the reply; returns how many the machine took (the rest belong to the transfer).
    int Received(std::span<const std::uint8_t> bytes, TimePoint now);
    // The reply read ended: by its deadline, a closed connection or a failure.
    void NothingCame(TimePoint now, LinkError why = LinkError::TimedOut);
    // A stop; a first stop ends the pause and the reply wait early.
    void Stop(StopAt which);
    // The link went away; ends the reply wait at once.
    void LinkLost();
    // Goes on from a CheckStop step.
    void Proceed();

    bool done() const { return phase_ == Phase::Done; }
    const RequestOutcome& result() const { return out_; }

  private:
    enum class Phase : std::uint8_t {
        Idle,
        Pause,
        Write,
        CheckAfterWrite,
        Read,
        CheckAfterRead,
        Done
    };
    void EndRead(int count, LinkError error = LinkError::None);
    void End(UpgradeStep end);

    std::array<std::uint8_t, kRequestFrameLength> frame_;
    RequestLimits limits_;
    Phase phase_ = Phase::Idle;
    TimePoint deadline_{};
    StopState stops_;
    int collected_ = 0;
    RequestOutcome out_;
};

}  // namespace quill
