// Where each field of the 27-byte upgrade request frame lies: the one statement of the layout
// for the code that builds the frame and the code that reads it back (the CLI's trace masks the
// password by these offsets). All multi-byte numbers are most significant byte first.
//
//   0    0x0A  frame head          4..15   user name, zero-padded
//   1    0xFF                      16..21  password, zero-padded
//   2    0x18  bytes that follow   22..25  image length, big-endian
//   3    0x30  upgrade request     26      check: all 27 bytes sum to 0 modulo 256
#pragma once

namespace quill::request_layout {

inline constexpr int kHeadOffset = 0;     // 0x0A, then 0xFF
inline constexpr int kCountOffset = 2;    // 0x18: the bytes after this one
inline constexpr int kCommandOffset = 3;  // 0x30, the upgrade request
inline constexpr int kDataOffset = 4;     // the request data: user, password, length
inline constexpr int kUserOffset = 4;
inline constexpr int kUserLength = 12;
inline constexpr int kPasswordOffset = 16;
inline constexpr int kPasswordLength = 6;
inline constexpr int kImageLengthOffset = 22;
inline constexpr int kImageLengthSize = 4;
inline constexpr int kCheckOffset = 26;  // makes all the frame's bytes sum to zero
inline constexpr int kFrameLength = 27;
inline constexpr int kDataLength = kCheckOffset - kDataOffset;  // 22

static_assert(kUserOffset == kDataOffset);
static_assert(kPasswordOffset == kUserOffset + kUserLength);
static_assert(kImageLengthOffset == kPasswordOffset + kPasswordLength);
static_assert(kCheckOffset == kImageLengthOffset + kImageLengthSize);
static_assert(kFrameLength == kCheckOffset + 1);
static_assert(kFrameLength - kCommandOffset == 0x18);  // the count byte's value

// True for an offset of the password field.
constexpr bool InPasswordField(long offset) {
    return offset >= kPasswordOffset && offset < kPasswordOffset + kPasswordLength;
}

}  // namespace quill::request_layout
