/*
 * Follows the reader's silence and the resends of one transfer: Began resets the watch, Heard
 * marks each byte from the reader, and Sent decides whether each send repeats the one before it;
 * the text methods turn that state into the operator's wording.
 */
#include "upgrade/run_events.h"

#include <cstdio>

namespace quill {

void StallWatch::Began(TimePoint now) {
    *this = StallWatch{};
    lastHeard_ = now;
}

void StallWatch::Heard(TimePoint now) {
    lastHeard_ = now;
    heardSinceSend_ = true;
}

BlockSend StallWatch::Sent(bool eot, std::int32_t block, int blockSize) {
    // A block repeats only with the same index; any EOT repeats an earlier EOT.
    const bool again = sending_ && eot == eot_ && (eot || block == block_);
    BlockSend send;
    send.eot = eot;
    send.block = eot ? 0 : block;
    send.blockSize = blockSize;
    // Example: block 5 sent, nothing heard, block 5 sent again gives resends 1 and unanswered
    // true.
    send.unanswered = again && !heardSinceSend_;
    resends_ = again ? resends_ + 1 : 0;
    send.resends = resends_;
    sending_ = true;
    eot_ = eot;
    block_ = send.block;
    heardSinceSend_ = false;
    return send;
}

double StallWatch::SilentSeconds(TimePoint now) const {
    return std::chrono::duration<double>(now - lastHeard_).count();
}

std::string StallWatch::ResendText() const {
    char text[96];
    const char* times = resends_ == 1 ? "time" : "times";
    if (eot_) {
        std::snprintf(text, sizeof text, "end of transmission resent %d %s", resends_, times);
    } else {
        std::snprintf(text, sizeof text, "block %ld resent %d %s", static_cast<long>(block_),
                      resends_, times);
    }
    return text;
}

std::string StallWatch::ResendAfterSilenceText(TimePoint now) const {
    char text[64];
    std::snprintf(text, sizeof text, "no answer from the reader for %.0f s", SilentSeconds(now));
    return std::string(text) + ", " + ResendText();
}

std::string StallWatch::Text(TimePoint now) const {
    const double silent = SilentSeconds(now);
    // Under 2 s of silence gives no text at all.
    if (silent < kSilentSeconds) {
        return {};
    }
    char text[64];
    std::snprintf(text, sizeof text, "no answer from the reader for %.0f s", silent);
    return resends_ > 0 ? std::string(text) + ", " + ResendText() : std::string(text);
}

}  // namespace quill
