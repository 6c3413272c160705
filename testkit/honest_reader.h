// An honest reader on an in-memory line whose timing a series of decision bytes chooses, for the
// tests and the fuzz target that hold every success against what the reader really holds.
//
// Honest means: it accepts the request frame, asks for the flavour it was made with, checks every
// block (header, number, complement, check), keeps each new block once, acknowledges a repeat of
// the block it has just kept without keeping it twice, gives up with CAN CAN on a block out of
// sequence, and acknowledges an EOT only while it holds the whole image (an EOT before that, or
// one it refuses, gets NAK). After its EOT's ACK it is done and answers nothing more.
//
// What the decisions vary is only what an honest reader and the line do with time: the first ask
// sent twice back to back, asks repeated on its own timer until a block comes, a block lost on
// the way (the reader then asks or NAKs again when its timer runs out), a block that came damaged
// (NAK), an answer sent twice back to back, an answer held (a flash page erase) past the tool's
// read limits, the end refused. The line has a delay each way (a network, a radio link) and, for
// a serial line, its wire time: the reader's bytes follow each other a byte time apart. Once the
// decisions are used up, the reader answers every message at once, once.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "link/frontend.h"
#include "testkit/memory_line.h"

namespace quill {

class HonestReader final : public MemoryPeer {
  public:
    struct Setup {
        bool serial = false;
        bool crc = true;
        int baudIndex = 4;        // serial: the line's rate
        bool paced = false;       // serial: the tool's and the reader's bytes take their wire time
        Clock::duration delay{};  // each way, on top of the wire time
        std::int32_t length = 0;  // the image length the frame asks for
        int refuseEnds = 0;       // the first EOTs it refuses, whatever the decisions say
    };

    HonestReader() {
        kept_.reserve(80 * 1024);
        committed_.reserve(64);
    }

    // Starts over for one run on `line`, with `decisions` (not owned; they must outlive the run).
    void Reset(MemoryLine& line, const Setup& setup, std::span<const std::uint8_t> decisions) {
        setup_ = setup;
        decisions_ = decisions;
        next_ = 0;
        stage_ = Stage::Frame;
        have_ = 0;
        want_ = 0;
        kept_.clear();
        expected_ = 1;
        acked_ = false;
        cancelled_ = false;
        perturbed_ = false;
        lostLeft_ = 2;
        damagedLeft_ = 3;
        refusalsLeft_ = 12;
        endsRefused_ = 0;
        lastOut_ = TimePoint::min();
        busyUntil_ = TimePoint::min();
        committed_.clear();
        askEvery_ = Clock::duration::zero();
        byteTime_ = setup.serial && setup.paced
                        ? MemoryLine::ByteTime(BaudRateOfIndex(setup.baudIndex))
                        : Clock::duration::zero();
        if (byteTime_ > Clock::duration::zero()) {
            line.PaceOutput(byteTime_);
        }
    }

    LinkSettings Settings() const {
        LinkSettings settings;
        settings.mode = setup_.serial ? LinkMode::Serial : LinkMode::Tcp;
        settings.baudIndex = setup_.baudIndex;
        return settings;
    }

    // The whole image is here and an EOT after it was acknowledged.
    bool acknowledgedWhole() const { return acked_; }
    bool cancelled() const { return cancelled_; }
    // Some decision made it other than a prompt reader on a clean line.
    bool perturbed() const {
        return perturbed_ || setup_.delay > Clock::duration::zero() || setup_.refuseEnds > 0;
    }
    // The image bytes the reader holds, padding included.
    const std::vector<std::uint8_t>& kept() const { return kept_; }

    void OnToolBytes(MemoryLine& line, const std::uint8_t* bytes, int count) override {
        for (int i = 0; i < count; ++i) {
            Take(line, bytes[i]);
        }
    }

  private:
    enum class Stage : std::uint8_t { Frame, Sync, Blocks, Done };
    static constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15,
                                  kCan = 0x18, kAsk = 0x43;
    static constexpr int kFrameBytes = 27;

    std::uint8_t Decide() {
        if (next_ >= decisions_.size()) {
            return 0;
        }
        const std::uint8_t d = decisions_[next_++];
        perturbed_ = perturbed_ || d != 0;
        return d;
    }
    static Clock::duration HoldOf(int code) {
        static constexpr int kMs[] = {0, 0, 0, 0, 150, 950, 1100, 3500};
        return std::chrono::milliseconds(kMs[code & 7]);
    }
    std::uint8_t Ask() const { return setup_.crc ? kAsk : kNak; }

    // Sends `count` bytes from the reader at `at` (its own clock): each reaches the tool the
    // delay later, a byte time after the one before it on a paced line. `timer`: sent by a timer
    // the next message may stop, so not committed.
    void Send(MemoryLine& line, std::initializer_list<std::uint8_t> bytes, TimePoint at,
              bool timer = false) {
        for (const std::uint8_t b : bytes) {
            TimePoint arrive = at + setup_.delay + byteTime_;
            if (lastOut_ != TimePoint::min()) {
                arrive = std::max(arrive, lastOut_ + byteTime_);
            }
            lastOut_ = arrive;
            line.Deliver(&b, 1, arrive);
            if (!timer) {
                committed_.push_back({arrive, b});
            }
        }
    }
    // A message began to arrive at `now`: whatever a timer would still have sent is not sent
    // (it is taken back from the line; what the reader had committed to stays).
    void StopTimers(MemoryLine& line, TimePoint now) {
        const TimePoint sentBy = now + setup_.delay;
        line.Withdraw(sentBy);
        lastOut_ = TimePoint::min();
        std::erase_if(committed_, [&](const Out& o) { return o.at <= sentBy; });
        for (const Out& o : committed_) {
            line.Deliver(&o.byte, 1, o.at);
            lastOut_ = std::max(lastOut_, o.at);
        }
    }
    // When the reader has a message in hand: the tool's bytes take the delay to come, and a reader
    // still busy with the last one (a flash erase) takes this one after it.
    TimePoint Heard(MemoryLine& line) const {
        return std::max(line.Now() + setup_.delay, busyUntil_);
    }

    void Take(MemoryLine& line, std::uint8_t b) {
        switch (stage_) {
            case Stage::Frame:
                if (++have_ == kFrameBytes) {
                    have_ = 0;
                    stage_ = Stage::Sync;
                    const TimePoint at = Heard(line);
                    Send(line, {0x0A, 0x00, 0x30, 0x00, 0xC6}, at);
                    const std::uint8_t d = Decide();
                    Send(line, {Ask()}, at);
                    if ((d & 1) != 0) {
                        Send(line, {Ask()}, at);  // its ask timer fired as it sent the reply
                    }
                    if ((d & 6) != 0) {  // asks on its own timer until a block comes
                        static constexpr int kEveryMs[] = {0, 300, 1000, 3500};
                        askEvery_ = std::chrono::milliseconds(kEveryMs[(d >> 1) & 3]);
                        for (int k = 1; k <= 12; ++k) {
                            Send(line, {Ask()}, at + k * askEvery_, true);
                        }
                    }
                }
                return;
            case Stage::Sync:
            case Stage::Blocks:
                if (have_ == 0) {
                    Begin(line, b);
                } else {
                    block_[static_cast<std::size_t>(have_++)] = b;
                    if (have_ == want_) {
                        have_ = 0;
                        Block(line);
                    }
                }
                return;
            case Stage::Done:
                return;
        }
    }

    // The first byte of a message.
    void Begin(MemoryLine& line, std::uint8_t b) {
        if (b == kSoh || b == kStx) {
            StopTimers(line, line.Now());
            block_[0] = b;
            have_ = 1;
            want_ = b == kStx ? 3 + 1024 + 2 : 3 + 128 + 1;
            return;
        }
        if (b == kEot) {
            StopTimers(line, line.Now());
            const TimePoint at = Heard(line);
            const std::uint8_t d = Decide();
            const bool whole = kept_.size() >= static_cast<std::size_t>(setup_.length);
            const bool refuse = endsRefused_++ < setup_.refuseEnds ||
                                ((d & 1) != 0 && refusalsLeft_-- > 0);
            if (!whole || refuse) {
                Send(line, {kNak}, at + HoldOf(d >> 1));
                return;
            }
            Send(line, {kAck}, at + HoldOf(d >> 1));
            acked_ = true;
            stage_ = Stage::Done;
            return;
        }
        if (b == kCan || b == kAck) {
            stage_ = Stage::Done;  // the tool gave up, or answered a cancel
        }
    }

    void Block(MemoryLine& line) {
        stage_ = Stage::Blocks;
        const TimePoint at = Heard(line);
        const std::uint8_t d = Decide();
        const int action = d & 3;
        if (action == 1 && lostLeft_ > 0) {
            --lostLeft_;
            // Lost on the way: the reader never saw it, and its timer asks (or NAKs) again.
            const std::uint8_t again = kept_.empty() ? Ask() : kNak;
            Send(line, {again}, at + std::chrono::milliseconds(kept_.empty() ? 1000 : 2000), true);
            return;
        }
        const Clock::duration hold = HoldOf(d >> 2);
        busyUntil_ = at + hold;
        if (action == 2 && damagedLeft_ > 0) {
            --damagedLeft_;
            Send(line, {kNak}, at + hold);  // damaged on the way
            return;
        }
        const bool crc = block_[0] == kStx;
        const int size = crc ? 1024 : 128;
        const std::uint8_t number = block_[1];
        const std::uint8_t* data = block_.data() + 3;
        bool good = crc == setup_.crc && static_cast<std::uint8_t>(0xFF - number) == block_[2];
        if (good && crc) {
            std::uint16_t c = 0;
            for (int i = 0; i < size; ++i) {
                c = static_cast<std::uint16_t>(c ^ (data[i] << 8));
                for (int k = 0; k < 8; ++k) {
                    c = static_cast<std::uint16_t>((c & 0x8000) != 0 ? (c << 1) ^ 0x1021 : c << 1);
                }
            }
            good = data[size] == (c >> 8) && data[size + 1] == (c & 0xFF);
        } else if (good) {
            std::uint8_t sum = 0;
            for (int i = 0; i < size; ++i) {
                sum = static_cast<std::uint8_t>(sum + data[i]);
            }
            good = data[size] == sum;
        }
        if (!good) {
            Send(line, {kNak}, at + hold);
            return;
        }
        if (number == expected_) {
            kept_.insert(kept_.end(), data, data + size);
            ++expected_;
        } else if (number != static_cast<std::uint8_t>(expected_ - 1) || kept_.empty()) {
            Send(line, {kCan, kCan}, at + hold);  // out of sequence: an honest reader gives up
            cancelled_ = true;
            stage_ = Stage::Done;
            return;
        }
        if (action == 3) {
            Send(line, {kAck, kAck}, at + hold);  // one answer, sent twice back to back
        } else {
            Send(line, {kAck}, at + hold);
        }
    }

    struct Out {
        TimePoint at;
        std::uint8_t byte;
    };

    Setup setup_;
    std::span<const std::uint8_t> decisions_;
    std::size_t next_ = 0;
    Stage stage_ = Stage::Frame;
    int have_ = 0;
    int want_ = 0;
    std::array<std::uint8_t, 3 + 1024 + 2> block_{};
    std::vector<std::uint8_t> kept_;
    std::uint8_t expected_ = 1;
    bool acked_ = false;
    bool cancelled_ = false;
    bool perturbed_ = false;
    int lostLeft_ = 0;
    int damagedLeft_ = 0;
    int refusalsLeft_ = 0;
    int endsRefused_ = 0;
    Clock::duration byteTime_{};
    Clock::duration askEvery_{};
    TimePoint lastOut_ = TimePoint::min();
    TimePoint busyUntil_ = TimePoint::min();
    std::vector<Out> committed_;
};

}  // namespace quill
