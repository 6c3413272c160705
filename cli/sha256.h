// SHA-256 (FIPS 180-4) of a byte buffer, as lower-case hex: the fleet names its one image by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quill::cli {

std::string Sha256Hex(const std::uint8_t* data, std::size_t size);

}  // namespace quill::cli
