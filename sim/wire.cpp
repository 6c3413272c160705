/*
 * Computes the two XMODEM block checks and judges and builds the reader's upgrade frames.
 * CheckFrame tests the fixed header bytes, then the whole-frame sum, then the zero-padded
 * credentials, then the size limit, and stops at the first failure. BuildReply makes the 5-byte
 * answer that carries the verdict code.
 */
#include "sim/wire.h"

#include <cstring>

namespace sim {

std::uint16_t Crc16(const std::uint8_t* data, std::size_t count) {
    // Bitwise on purpose: the sender uses a table, so the two implementations differ.
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (std::uint16_t{data[i]} << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::uint8_t Checksum(const std::uint8_t* data, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += data[i];
    }
    // Keeping only the low byte is the sum modulo 256; for example, 0xFF + 0x02 = 0x101 gives
    // 0x01.
    return static_cast<std::uint8_t>(sum);
}

namespace {

bool FieldEquals(const std::uint8_t* field, int width, const std::string& text) {
    // A name longer than the field can never match.
    if (text.size() > static_cast<std::size_t>(width)) {
        return false;
    }
    std::uint8_t expected[16] = {};
    std::memcpy(expected, text.data(), text.size());
    // The text is followed by zero bytes up to the field width, so the field must hold the text
    // and then zeros.
    return std::memcmp(field, expected, static_cast<std::size_t>(width)) == 0;
}

}  // namespace

FrameCheck CheckFrame(const std::array<std::uint8_t, kFrameLength>& frame, const std::string& user,
                      const std::string& password) {
    FrameCheck check;
    // Decoded big-endian before any test, so even a refused frame reports its requested length.
    check.requested = (std::uint32_t{frame[22]} << 24) | (std::uint32_t{frame[23]} << 16) |
                      (std::uint32_t{frame[24]} << 8) | std::uint32_t{frame[25]};
    auto refuse = [&](std::uint8_t code, const char* reason) {
        check.code = code;
        check.reason = reason;
        return check;
    };
    if (frame[0] != 0x0A || frame[1] != 0xFF) {
        return refuse(kRefuseHead, "bad-head");
    }
    if (frame[2] != 0x18) {
        return refuse(kRefuseLengthByte, "bad-length-byte");
    }
    if (frame[3] != 0x30) {
        return refuse(kRefuseCommand, "bad-command");
    }
    // The whole 27-byte frame, its check byte included, must sum to 0 modulo 256.
    if (Checksum(frame.data(), frame.size()) != 0) {
        return refuse(kRefuseCheck, "bad-check");
    }
    if (!FieldEquals(&frame[4], kUserField, user) ||
        !FieldEquals(&frame[16], kPasswordField, password)) {
        return refuse(kRefuseCredentials, "bad-credentials");
    }
    if (check.requested > kMaxImage) {
        return refuse(kRefuseTooLarge, "too-large");
    }
    return check;
}

std::array<std::uint8_t, kReplyLength> BuildReply(std::uint8_t status) {
    std::array<std::uint8_t, kReplyLength> reply{0x0A, 0x00, 0x30, status, 0};
    // For status 0: 0x0A + 0x30 = 0x3A, so the check byte is 0x100 - 0x3A = 0xC6, and all five
    // bytes sum to 0x100, which is 0 modulo 256.
    reply[4] = static_cast<std::uint8_t>(0x100 - Checksum(reply.data(), 4));
    return reply;
}

}  // namespace sim
