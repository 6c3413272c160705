// The 27-byte upgrade request frame and the 5-byte request reply.
//
//   0    0x0A  frame head          4..15   user name, zero-padded
//   1    0xFF                      16..21  password, zero-padded
//   2    0x18  bytes that follow   22..25  image length, big-endian
//   3    0x30  upgrade request     26      check: all 27 bytes sum to 0 modulo 256
#pragma once

#include <array>
#include <cstdint>

#include "upgrade/credentials.h"
#include "upgrade/request_layout.h"

namespace quill {

inline constexpr int kRequestFrameLength = request_layout::kFrameLength;
inline constexpr int kRequestDataLength = request_layout::kDataLength;
inline constexpr int kReplyLength = 5;
inline constexpr int kReplyStatusOffset = 3;

using RequestData = std::array<std::uint8_t, kRequestDataLength>;

// User name field, password field and length field, laid out as the frame carries them.
RequestData AssembleRequestData(const UpgradeCredentials& credentials, std::uint32_t imageLength);

// Writes the frame into `destination` (at least 27 bytes) and returns 27.
int BuildRequestFrame(std::uint8_t* destination, const RequestData& requestData);

// A reply is an acceptance when exactly 5 bytes came in one read and byte 3 is 0x00.
bool ReplyAccepted(const std::uint8_t* reply, int count);

// A reader's reply starts with the frame head 0x0A, as its request does. Only the wording of a
// refusal depends on this (an SSH banner or another service is "not a reader's reply"); the
// outcome never does.
inline constexpr std::uint8_t kReplyHead = 0x0A;
bool ReplyShapedLikeReader(const std::uint8_t* reply);

}  // namespace quill
