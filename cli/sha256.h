// SHA-256 (FIPS 180-4) of a byte buffer, as lower-case hex: the fleet names its one image by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quill::cli {

std::string Sha256Hex(const std::uint8_t* data, std::size_t size);

// --sha256: "" when the image's digest `actual` is `expected` (both lower-case hex), else the
// reason it is refused, with the first 12 hex digits of both.
std::string Sha256Mismatch(const std::string& actual, const std::string& expected);

}  // namespace quill::cli
