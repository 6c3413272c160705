#include "sim/session.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "sim/sha256.h"
#include "sim/wire.h"

namespace sim {
namespace {

// Nothing at all from the tool for this long ends the session.
constexpr Ms kIdleLimit{10000};
// The request frame must be whole this long after its first byte.
constexpr Ms kFrameLimit{2000};
// Between two asks for the first block.
constexpr Ms kAskPeriod{250};
// After a reply of the wrong length, the first ask waits out the tool's reply read, so that it
// cannot complete a short reply.
constexpr Ms kAfterOddReply{1100};
// A block must be whole this long (plus its wire time) after its first byte.
constexpr Ms kBlockLimit{1000};
// Unexpected bytes in place of a block header are discarded until the line is this quiet.
constexpr Ms kPurgeQuiet{100};
constexpr Ms kPurgeLimit{1000};

const char* ReasonOfLine(int code) {
    if (code == kClosed) {
        return "closed";
    }
    return code == kStopped ? "interrupted" : "timeout";
}

bool Contains(const std::vector<long>& blocks, long block) {
    return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

class Receiver {
  public:
    Receiver(Line& line, const Options& options, SessionResult& result)
        : line_(line), options_(options), faults_(options.faults), result_(result) {}

    void Run() {
        if (!ReadFrame()) {
            return;
        }
        Clock::time_point headerTime{};
        const int header = Synchronise(&headerTime);
        if (header < 0) {
            return;
        }
        ReceiveBlocks(header, headerTime);
    }

  private:
    bool End(const char* reason) {
        result_.reason = reason;
        return false;
    }

    bool ReadFrame() {
        std::array<std::uint8_t, kFrameLength> frame{};
        Clock::time_point first{};
        int byte = line_.Get(Clock::now() + kIdleLimit, &first);
        if (byte < 0) {
            return End(ReasonOfLine(byte));
        }
        frame[0] = static_cast<std::uint8_t>(byte);
        for (int i = 1; i < kFrameLength; ++i) {
            byte = line_.Get(first + kFrameLimit);
            if (byte < 0) {
                return End(byte == kTimedOut ? "short-frame" : ReasonOfLine(byte));
            }
            frame[i] = static_cast<std::uint8_t>(byte);
        }
        const FrameCheck check = CheckFrame(frame, options_.user, options_.password);
        result_.requested = check.requested;
        std::uint8_t status = check.code;
        const char* reason = check.reason;
        if (status == kAccepted && faults_.refuseCode) {
            status = static_cast<std::uint8_t>(*faults_.refuseCode);
            reason = "fault";
        }
        if (faults_.silentReply) {
            // A reader that never answers: the connection stays open, so the tool waits out
            // its reply limit as it would with a real one.
            result_.holdSilent = true;
            return End("fault");
        }
        const auto reply = BuildReply(status);
        std::array<std::uint8_t, 64> sent{};
        std::copy(reply.begin(), reply.end(), sent.begin());
        const int length = faults_.replyLength.value_or(kReplyLength);
        if (!line_.Answer(sent.data(), length, first, kFrameLength)) {
            return End(ReasonOfLine(line_.stopped() ? kStopped : kClosed));
        }
        if (status != kAccepted) {
            return End(reason);
        }
        result_.accepted = true;
        replySent_ = Clock::now();
        return true;
    }

    // Asks for the first block until one begins. Returns its header byte (or EOT), or -1 when
    // the session ended here.
    int Synchronise(Clock::time_point* headerTime) {
        const std::uint8_t ask = options_.flavour == Flavour::Crc ? kCrcAsk : kNak;
        // The first ask follows the reply at once, on a pty as on TCP.
        Clock::time_point nextAsk = replySent_ + line_.answerDelay();
        if (faults_.replyLength && *faults_.replyLength != kReplyLength) {
            nextAsk += kAfterOddReply;
        }
        const Ms period = faults_.askEveryMs > 0 ? Ms(faults_.askEveryMs) : kAskPeriod;
        Clock::time_point lastHeard = Clock::now();
        int asks = 0;
        bool askedTwice = false;
        bool lastWasCan = false;
        while (true) {
            const auto idleEnd = lastHeard + kIdleLimit;
            const int byte = line_.Get(std::min(nextAsk, idleEnd), headerTime);
            if (byte >= 0) {
                lastHeard = Clock::now();
                if (byte == ExpectedHeader() && faults_.loseFirstBlock && !lostFirstBlock_) {
                    // Not yet listening: the block goes by unheard, and the reader, ready now,
                    // asks at once and then at its usual period.
                    lostFirstBlock_ = true;
                    if (!SkipBlock(*headerTime)) {
                        return -1;
                    }
                    lastHeard = Clock::now();
                    nextAsk = lastHeard + line_.answerDelay();
                    continue;
                }
                if (byte == kSoh || byte == kStx || byte == kEot) {
                    return byte;
                }
                if (byte == kCan && lastWasCan) {
                    End("cancelled-by-tool");
                    return -1;
                }
                lastWasCan = byte == kCan;
                continue;
            }
            if (byte != kTimedOut || Clock::now() >= idleEnd) {
                End(ReasonOfLine(byte));
                return -1;
            }
            if (asks == 0 && faults_.cancelAtSync) {
                line_.AnswerCancel(Clock::now(), 0);
                End("cancelled");
                return -1;
            }
            if (asks < faults_.garbageSyncs) {
                line_.SendByte(kGarbage);
            } else if (faults_.askTwice && !askedTwice) {
                // Its ask timer fired while the first ask went out: both in one write.
                const std::uint8_t both[2] = {ask, ask};
                line_.Send(both, 2);
                askedTwice = true;
            } else {
                line_.SendByte(ask);
            }
            ++asks;
            nextAsk = Clock::now() + period + line_.answerDelay();
        }
    }

    std::uint8_t ExpectedHeader() const { return options_.flavour == Flavour::Crc ? kStx : kSoh; }
    int WireLength() const { return options_.flavour == Flavour::Crc ? 3 + 1024 + 2 : 3 + 128 + 1; }

    // lose-first-block: takes in the rest of a block whose header came at `start` and drops it,
    // as a reader not yet listening. False, with the session ended, when the line went away.
    bool SkipBlock(Clock::time_point start) {
        const int wireLength = WireLength();
        const auto blockEnd = start + kBlockLimit + line_.WireTime(wireLength);
        for (int got = 1; got < wireLength; ++got) {
            const int next = line_.Get(blockEnd);
            if (next == kTimedOut) {
                return true;
            }
            if (next < 0) {
                return End(ReasonOfLine(next));
            }
        }
        return true;
    }

    // eot-hold: the reader writes the image to flash before it answers the end of transmission.
    // What comes meanwhile (more EOTs) is not answered. False, with the session ended, when the
    // tool closed the line or cancelled (CAN CAN) before the answer.
    bool HoldEot(Clock::time_point start) {
        const auto until = start + Ms(faults_.eotHoldMs);
        // Said at once, so that a test knows the hold has begun: one whole line.
        ::flockfile(stdout);
        std::printf("eot-hold: the answer to the end of transmission comes in %ld ms\n",
                    faults_.eotHoldMs);
        std::fflush(stdout);
        ::funlockfile(stdout);
        bool lastWasCan = false;
        bool cancelled = false;
        while (Clock::now() < until) {
            const int byte = line_.Get(until);
            if (byte == kTimedOut) {
                break;
            }
            if (byte < 0) {
                return End(cancelled ? "cancelled-by-tool" : ReasonOfLine(byte));
            }
            cancelled = cancelled || (byte == kCan && lastWasCan);
            lastWasCan = byte == kCan;
        }
        if (cancelled) {
            return End("cancelled-by-tool");
        }
        return true;
    }

    void Reply(std::uint8_t byte, Clock::time_point start, int received) {
        line_.Answer(&byte, 1, start, received);
    }

    void ReceiveBlocks(int header, Clock::time_point headerTime) {
        const bool crc = options_.flavour == Flavour::Crc;
        const int blockSize = crc ? 1024 : 128;
        const int wireLength = WireLength();
        const std::uint8_t expectedHeader = ExpectedHeader();
        const long maxBlocks = static_cast<long>((result_.requested + blockSize - 1) / blockSize);
        std::vector<int> nakCounts(faults_.nakBlocks.size(), 0);
        std::vector<long> dropped;
        std::vector<long> garbled;
        std::array<std::uint8_t, 3 + 1024 + 2> block{};
        std::uint8_t expected = 1;
        bool lastWasCan = false;
        bool silent = false;
        int eotCount = 0;
        Clock::time_point lastHeard = Clock::now();

        while (true) {
            Clock::time_point start = headerTime;
            int byte = header;
            header = -1;
            if (byte < 0) {
                byte = line_.Get(lastHeard + kIdleLimit, &start);
                if (byte < 0) {
                    // After a refused early end the tool gave up: the image stays incomplete.
                    End(refusedEarlyEnd_ && byte != kStopped ? "incomplete" : ReasonOfLine(byte));
                    return;
                }
            }
            lastHeard = Clock::now();
            if (byte == kCan) {
                if (lastWasCan) {
                    End("cancelled-by-tool");
                    return;
                }
                lastWasCan = true;
                continue;
            }
            lastWasCan = false;
            if (byte == kEot) {
                if (silent) {
                    continue;
                }
                if (result_.image.size() < result_.requested) {
                    // The reader checks its image before it takes the end: without every
                    // requested byte it refuses, and goes on waiting for the rest.
                    refusedEarlyEnd_ = true;
                    Reply(kNak, start, 1);
                    continue;
                }
                if (eotCount < faults_.eotNaks) {
                    ++eotCount;
                    Reply(kNak, start, 1);
                    continue;
                }
                if (faults_.eotHoldMs > 0 && !HoldEot(start)) {
                    return;
                }
                Reply(kAck, start, 1);
                result_.eotAcknowledged = true;
                End("ok");
                return;
            }
            if (byte != expectedHeader) {
                // Junk, or a block of the size not asked for: let it pass, then ask again.
                const int dropped_bytes = line_.Purge(kPurgeQuiet, kPurgeLimit);
                if (!silent) {
                    Reply(kNak, start, 1 + dropped_bytes);
                }
                continue;
            }
            block[0] = static_cast<std::uint8_t>(byte);
            const auto blockEnd = start + kBlockLimit + line_.WireTime(wireLength);
            int got = 1;
            while (got < wireLength) {
                const int next = line_.Get(blockEnd);
                if (next < 0) {
                    break;
                }
                block[got++] = static_cast<std::uint8_t>(next);
            }
            lastHeard = Clock::now();
            if (got < wireLength) {
                if (line_.closed() || line_.stopped()) {
                    End(ReasonOfLine(line_.closed() ? kClosed : kStopped));
                    return;
                }
                if (!silent) {
                    Reply(kNak, start, got);  // too slow: ask for it again
                }
                continue;
            }
            if (silent) {
                continue;
            }
            const std::uint8_t number = block[1];
            const std::uint8_t* data = &block[3];
            const bool checkOk =
                crc ? Crc16(data, blockSize) ==
                          ((std::uint16_t{block[3 + blockSize]} << 8) | block[4 + blockSize])
                    : Checksum(data, blockSize) == block[3 + blockSize];
            if (static_cast<std::uint8_t>(number ^ block[2]) != 0xFF || !checkOk) {
                Reply(kNak, start, wireLength);
                continue;
            }
            if (number != expected) {
                if (result_.blocks > 0 && number == static_cast<std::uint8_t>(expected - 1)) {
                    Reply(kAck, start, wireLength);  // a repeat: acknowledged, not kept again
                    continue;
                }
                line_.AnswerCancel(start, wireLength);
                End("out-of-order");
                return;
            }
            const long index = result_.blocks + 1;
            if (index > maxBlocks) {
                line_.AnswerCancel(start, wireLength);
                End("overrun");
                return;
            }
            if (faults_.closeAtBlock == index) {
                result_.closeAtOnce = true;
                End("fault");
                return;
            }
            if (faults_.cancelAtBlock == index) {
                line_.AnswerCancel(start, wireLength);
                End("cancelled");
                return;
            }
            bool naked = false;
            for (std::size_t i = 0; i < faults_.nakBlocks.size(); ++i) {
                if (faults_.nakBlocks[i].block == index &&
                    nakCounts[i] < faults_.nakBlocks[i].times) {
                    ++nakCounts[i];
                    naked = true;
                    break;
                }
            }
            if (naked) {
                Reply(kNak, start, wireLength);
                continue;
            }
            result_.image.insert(result_.image.end(), data, data + blockSize);
            result_.blocks = index;
            ++expected;
            if (Contains(faults_.dropAcks, index) && !Contains(dropped, index)) {
                dropped.push_back(index);  // kept, but its ACK is lost
                continue;
            }
            if (Contains(faults_.garbageAcks, index) && !Contains(garbled, index)) {
                garbled.push_back(index);
                Reply(kGarbage, start, wireLength);
                continue;
            }
            // A block's index comes here once: its repeats are answered above.
            for (const Faults::HoldAck& hold : faults_.holdAcks) {
                if (hold.block == index) {
                    // Busy (a flash page erase): what comes meanwhile waits in the line.
                    line_.SleepUntil(Clock::now() + Ms(hold.ms));
                    break;
                }
            }
            if (Contains(faults_.doubleAcks, index)) {
                const std::uint8_t both[2] = {kAck, kAck};
                line_.Answer(both, 2, start, wireLength);
            } else {
                Reply(kAck, start, wireLength);
            }
            if (faults_.silentAfterBlock == index) {
                silent = true;
            }
        }
    }

    Line& line_;
    const Options& options_;
    const Faults& faults_;
    SessionResult& result_;
    Clock::time_point replySent_{};
    bool lostFirstBlock_ = false;
    bool refusedEarlyEnd_ = false;  // an EOT came before the whole image and was NAKed
};

}  // namespace

const char* SessionResult::Padding() const {
    if (image.empty()) {
        return "none";
    }
    if (image.size() < requested) {
        return "bad";
    }
    if (image.size() == requested) {
        return "ok";
    }
    if (image[requested] != kSub) {
        return "bad";
    }
    const bool zeros = std::all_of(image.begin() + requested + 1, image.end(),
                                   [](std::uint8_t b) { return b == 0; });
    return zeros ? "ok" : "bad";
}

std::string SessionResult::Summary(long number, Flavour flavour) const {
    const std::size_t cut = std::min<std::size_t>(image.size(), requested);
    const double seconds = std::chrono::duration<double>(end - start).count();
    char head[256];
    std::snprintf(head, sizeof head,
                  "session %ld: %s reason=%s requested=%u bytes=%zu blocks=%ld flavour=%s "
                  "padding=%s complete=%s seconds=%.3f sha256=",
                  number, accepted ? "accepted" : "refused", reason.c_str(), requested,
                  image.size(), blocks, flavour == Flavour::Crc ? "crc" : "checksum", Padding(),
                  complete() ? "yes" : "no", seconds);
    return head + Sha256Hex(image.data(), cut);
}

void RunSession(Line& line, const Options& options, SessionResult& result) {
    result.start = Clock::now();
    Receiver receiver(line, options, result);
    receiver.Run();
    result.end = Clock::now();
}

}  // namespace sim
