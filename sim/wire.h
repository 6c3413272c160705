// The reader's wire formats: the 27-byte upgrade request, the 5-byte reply and the XMODEM bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

inline constexpr std::uint8_t kSoh = 0x01;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEot = 0x04;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kCan = 0x18;
inline constexpr std::uint8_t kCrcAsk = 'C';
inline constexpr std::uint8_t kSub = 0x1A;
// Sent by the garbage-ack and garbage-sync faults: none of the bytes a sender acts on.
inline constexpr std::uint8_t kGarbage = 0x3F;

inline constexpr int kFrameLength = 27;
inline constexpr int kReplyLength = 5;
inline constexpr int kUserField = 12;
inline constexpr int kPasswordField = 6;
inline constexpr std::uint32_t kMaxImage = 75776;

// Reply byte 3 for each refusal; 0 accepts.
inline constexpr std::uint8_t kAccepted = 0x00;
inline constexpr std::uint8_t kRefuseHead = 0x01;
inline constexpr std::uint8_t kRefuseLengthByte = 0x02;
inline constexpr std::uint8_t kRefuseCommand = 0x03;
inline constexpr std::uint8_t kRefuseCheck = 0x04;
inline constexpr std::uint8_t kRefuseCredentials = 0x05;
inline constexpr std::uint8_t kRefuseTooLarge = 0x06;
inline constexpr std::uint8_t kRefuseFault = 0x7F;  // the refuse fault without a code

// CRC-16/XMODEM: polynomial 0x1021, initial 0, not reflected, no final XOR.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t count);
// 8-bit arithmetic sum.
std::uint8_t Checksum(const std::uint8_t* data, std::size_t count);

struct FrameCheck {
    std::uint8_t code = kAccepted;  // reply byte 3
    const char* reason = "ok";      // the summary's word for the code
    std::uint32_t requested = 0;    // the length field, whatever the verdict
};

// Checks the request frame field by field, in frame order, and names the first fault.
FrameCheck CheckFrame(const std::array<std::uint8_t, kFrameLength>& frame, const std::string& user,
                      const std::string& password);

// The reply: 0x0A, 0x00, 0x30, status, check byte (all five sum to 0 modulo 256).
std::array<std::uint8_t, kReplyLength> BuildReply(std::uint8_t status);

}  // namespace sim
