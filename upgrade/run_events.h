// What a front end hears of a run: typed events, in the run's order, from the engine that knows
// what happened. No front end reads the bytes on the wire to learn any of it.
//
// The order: LinkOpened once the link is open; the transfer's events (TransferBegan, then
// BlockSent, ReaderHeard, Progress, Stall and FirstEotWritten as they come, TransferEnded last);
// Outcome once the outcome is known (after a transfer while the link is still open, so that the
// outcome shows before the reader restarts; before the transfer after the link closed);
// LinkClosed last; LinkMessage between them whenever a link call brings a message for the operator.
// A run whose link never opened calls none of them. Every event comes on the
// one thread that runs the upgrade.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/wait.h"

namespace quill {

struct UpgradeReport;

// One send of a block of the transfer, or of its end of transmission.
struct BlockSend {
    bool eot = false;         // the end of transmission, not a block
    std::int32_t block = 0;   // 1-based index of the block in the image (0 for the EOT)
    int blockSize = 0;        // 1024 or 128
    int resends = 0;          // sends of this block (or of the EOT) after its first
    bool unanswered = false;  // a resend that followed no byte from the reader
};

// The reader's silence during a transfer, and what has been resent meanwhile. The engine keeps
// one for each transfer and hands it to the front end with TransferBegan; it lives until
// TransferEnded. Its times are the link's clock, which is the system's steady clock outside the
// tests' simulated time.
class StallWatch {
  public:
    // A reader silent this long is worth telling the operator about: a reader answers a block
    // once it has it, within its wire time (1.07 s for 1029 bytes at 9600 baud) and a little.
    static constexpr double kSilentSeconds = 2.0;

    // The transfer began at `now`: the silence counts from here.
    void Began(TimePoint now);
    // A byte came from the reader.
    void Heard(TimePoint now);
    // A block (`block` 1-based, of `blockSize`) or the EOT went out; says what that send was.
    BlockSend Sent(bool eot, std::int32_t block, int blockSize);

    double SilentSeconds(TimePoint now) const;
    // "block 5 resent 2 times" or "end of transmission resent 1 time" for what is being sent.
    std::string ResendText() const;
    // "no answer from the reader for 3 s, block 5 resent 2 times" (the resends only when there
    // were any) once the reader has been silent kSilentSeconds; "" before that.
    std::string Text(TimePoint now) const;
    // The text of a resend that followed no answer, whatever the silence:
    // "no answer from the reader for 1 s, block 5 resent 1 time".
    std::string ResendAfterSilenceText(TimePoint now) const;

  private:
    TimePoint lastHeard_{};
    bool sending_ = false;  // something has been sent
    bool eot_ = false;      // what is being sent is the EOT
    std::int32_t block_ = 0;
    int resends_ = 0;
    bool heardSinceSend_ = true;
};

// A run's events. Every one has a default that does nothing.
class RunEvents {
  public:
    virtual ~RunEvents() = default;
    virtual void LinkOpened() {}
    // The transfer of `total` bytes begins; `stall` follows the reader's silence until
    // TransferEnded.
    virtual void TransferBegan(std::int32_t total, const StallWatch& stall) {
        (void)total, (void)stall;
    }
    // The reader acknowledged `acknowledged` bytes in all (blocks times the block size).
    virtual void Progress(std::int32_t acknowledged) { (void)acknowledged; }
    // A block or the EOT went out.
    virtual void BlockSent(const BlockSend& send) { (void)send; }
    // A byte came from the reader during the transfer.
    virtual void ReaderHeard() {}
    // A block or the EOT went out again after the reader said nothing to the last send; `text`
    // says so in the operator's words ("no answer from the reader for 1 s, block 5 resent 1
    // time").
    virtual void Stall(const BlockSend& send, const std::string& text) { (void)send, (void)text; }
    // The first end of transmission went out: from here on only a second stop ends the run.
    virtual void FirstEotWritten() {}
    // The transfer has ended (not called when it never began).
    virtual void TransferEnded() {}
    // A link call of the run came back with a message for the operator ("Write COM ERROR",
    // "Read COM ERROR", "COM not Open"), as the call returned and in the order of the calls.
    virtual void LinkMessage(std::string_view text) { (void)text; }
    virtual void Outcome(const UpgradeReport&) {}
    virtual void LinkClosed() {}
};

}  // namespace quill
