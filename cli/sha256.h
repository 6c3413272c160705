// SHA-256 (FIPS 180-4) of a byte buffer, as lower-case hex: the fleet names its one image by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/refusal.h"

namespace quill::cli {

std::string Sha256Hex(const std::uint8_t* data, std::size_t size);

// --sha256: the reason an image whose digest `actual` is not `expected` (both lower-case hex) is
// refused, with the first 12 hex digits of both; none when they are the same.
Refusal Sha256Mismatch(const std::string& actual, const std::string& expected);

}  // namespace quill::cli
