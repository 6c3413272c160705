// The checks of an XMODEM block's data field. CRC-16/XMODEM: polynomial 0x1021, initial value 0,
// not reflected, no final XOR. The arithmetic checksum: the bytes' sum modulo 256.
#pragma once

#include <cstdint>

namespace quill {

// The CRC of `count` bytes, one table lookup per byte; 0 when count is 0 or less.
std::uint16_t Crc16Xmodem(const std::uint8_t* data, std::int32_t count);

// The sum of `count` bytes modulo 256; 0 when count is 0 or less.
std::uint8_t ByteSum(const std::uint8_t* data, std::int32_t count);

}  // namespace quill
