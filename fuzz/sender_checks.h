// What a sender's output may look like, checked byte by byte against the image it was given.
//
// The allowed shape: nothing during synchronisation; blocks in order, each sent at most 25 times
// with every resend identical, block numbers 1, 2, ... modulo 256, data fields the image's bytes
// then one 0x1A then zeros; then at most 10 EOTs; or three CAN after giving up; or one ACK
// answering the reader's cancel (none when `deviceGone`: the serial device went away, and the
// ACK's write with it). The result must agree with the bytes. With `stopsAsked` (the
// sender was asked to stop) also: three CAN after a stop before the end of transmission, or the
// EOTs cut short by a second stop.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "upgrade/xmodem.h"

namespace quill::fuzz {

[[noreturn]] inline void Fail(const char* what, int line) {
    std::fprintf(stderr, "invariant broken at line %d: %s\n", line, what);
    std::abort();
}

#define QUILL_CHECK(cond)                         \
    do {                                          \
        if (!(cond)) {                            \
            ::quill::fuzz::Fail(#cond, __LINE__); \
        }                                         \
    } while (0)

inline void CheckSenderOutput(std::span<const std::uint8_t> out, const std::uint8_t* image,
                              std::int32_t length, std::int32_t result, bool stopsAsked = false,
                              bool deviceGone = false) {
    using namespace xmodem;
    QUILL_CHECK(result == kXmodemCancelled || result == kXmodemNoSync ||
                result == kXmodemBlockFailed || result == kXmodemEotFailed ||
                result == kXmodemLinkLost || result >= 0 ||
                // Unconfirmed: a second stop after the EOT, or ACKs after the EOT's that never end.
                result == kXmodemEotUnconfirmed || (stopsAsked && result == kXmodemInterrupted));

    std::size_t at = 0;
    int blockSize = 0;
    std::int32_t offset = 0;  // image offset of the block being sent
    std::uint8_t number = 1;
    int sendsOfBlock = 0;
    const std::uint8_t* lastBlock = nullptr;
    std::size_t lastLength = 0;
    std::int32_t blocksCompleted = 0;

    while (at < out.size() && (out[at] == kStx || out[at] == kSoh)) {
        const int size = out[at] == kStx ? 1024 : 128;
        QUILL_CHECK(blockSize == 0 || blockSize == size);
        blockSize = size;
        const std::size_t wire = size == 1024 ? 1029u : 132u;
        QUILL_CHECK(at + wire <= out.size());
        const std::uint8_t* block = out.data() + at;
        if (lastBlock != nullptr && std::memcmp(block, lastBlock, wire) == 0) {
            ++sendsOfBlock;  // a resend
        } else {
            if (lastBlock != nullptr) {  // the previous block was acknowledged
                offset += blockSize;
                ++number;
                ++blocksCompleted;
            }
            sendsOfBlock = 1;
            std::array<std::uint8_t, kMaxBlockBytes> expected{};
            QUILL_CHECK(offset < length);
            BuildXmodemBlock(expected, size, number, image, length, offset);
            QUILL_CHECK(std::memcmp(block, expected.data(), wire) == 0);
        }
        QUILL_CHECK(sendsOfBlock <= kSendsPerBlock);
        lastBlock = block;
        lastLength = wire;
        at += wire;
    }
    (void)lastLength;
    const std::size_t tail = out.size() - at;
    const std::uint8_t* rest = out.data() + at;
    auto all = [&](std::uint8_t value, std::size_t count) {
        if (tail != count) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (rest[i] != value) {
                return false;
            }
        }
        return true;
    };
    switch (result) {
        case kXmodemCancelled:
            // The ACK that answers the cancel, unless the serial device went away under it.
            QUILL_CHECK(all(kAck, 1) || (deviceGone && tail == 0));
            break;
        case kXmodemNoSync:
            QUILL_CHECK(lastBlock == nullptr && all(kCan, 3));
            break;
        case kXmodemBlockFailed:
            // 25 tries: each a send, or, once a block sent again after silence has been answered,
            // a silent read that waits on for the same copy's answer.
            QUILL_CHECK(lastBlock != nullptr && sendsOfBlock >= 1 &&
                        sendsOfBlock <= kSendsPerBlock && all(kCan, 3));
            break;
        case kXmodemLinkLost: {
            // The device went away: nothing goes out after that, so the tail is what the end of
            // transmission, a give-up or the answer to a cancel had sent so far, or nothing.
            QUILL_CHECK((tail <= static_cast<std::size_t>(kEotSends) && all(kEot, tail)) ||
                        (tail <= 3 && all(kCan, tail)) || (tail <= 1 && all(kAck, tail)));
            break;
        }
        case kXmodemInterrupted:
            QUILL_CHECK(all(kCan, 3));
            break;
        case kXmodemEotUnconfirmed:
            QUILL_CHECK(tail >= 1 && tail <= static_cast<std::size_t>(kEotSends) &&
                        all(kEot, tail));
            QUILL_CHECK(offset + (lastBlock != nullptr ? blockSize : 0) >= length);
            break;
        case kXmodemEotFailed:
            QUILL_CHECK(all(kEot, kEotSends));
            QUILL_CHECK(offset + (lastBlock != nullptr ? blockSize : 0) >= length);
            break;
        default: {
            QUILL_CHECK(tail >= 1 && tail <= static_cast<std::size_t>(kEotSends));
            QUILL_CHECK(all(kEot, tail));
            const std::int32_t acked = lastBlock != nullptr ? blocksCompleted + 1 : 0;
            QUILL_CHECK(result == acked * blockSize);
            QUILL_CHECK(result >= length && (length == 0 || result < length + blockSize));
            break;
        }
    }
}

}  // namespace quill::fuzz
