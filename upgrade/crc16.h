// CRC-16/XMODEM: polynomial 0x1021, initial value 0, not reflected, no final XOR.
#pragma once

#include <cstdint>

namespace quill {

// The CRC of `count` bytes, one table lookup per byte; 0 when count is 0 or less.
std::uint16_t Crc16Xmodem(const std::uint8_t* data, std::int32_t count);

}  // namespace quill
