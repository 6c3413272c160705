/*
 * Computes the CRC-16/XMODEM of a buffer through a 256-entry table built at compile time, and the
 * byte sum modulo 256.
 */
#include "upgrade/crc16.h"

#include <array>

namespace quill {
namespace {

// Entry i is the CRC of the single byte i.
constexpr std::array<std::uint16_t, 256> MakeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // The byte starts in the high half; each of the 8 shifts XORs in the polynomial when the
        // top bit was set, and the unsigned int keeps the bits above 16 until the final mask.
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000u) != 0 ? (crc << 1) ^ 0x1021u : crc << 1;
        }
        table[i] = static_cast<std::uint16_t>(crc & 0xFFFFu);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kTable = MakeTable();
// Byte 1 as 0x0100 reaches 0x8000 after seven shifts; the eighth gives 0x11021, masked to 0x1021.
static_assert(kTable[1] == 0x1021);

}  // namespace

std::uint16_t Crc16Xmodem(const std::uint8_t* data, std::int32_t count) {
    std::uint16_t crc = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        // The high CRC byte XOR the next data byte picks the entry; the cast drops bits shifted
        // past 16.
        crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xFFu]);
    }
    return crc;
}

std::uint8_t ByteSum(const std::uint8_t* data, std::int32_t count) {
    unsigned sum = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        sum += data[i];
    }
    return static_cast<std::uint8_t>(sum & 0xFFu);
}

}  // namespace quill
