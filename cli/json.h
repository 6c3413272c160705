// The one JSON object quillmere-cli --json prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quill::cli {

struct JsonOutcome {
    std::string status;  // the outcome text
    bool ok = false;
    std::string reason;  // "" on success
    std::int32_t imageBytes = 0;
    std::int32_t acknowledgedBytes = 0;
    int blockSize = 0;
    double seconds = 0;
};

// `text` as a JSON string literal, quotes included. Valid UTF-8 passes unchanged; control
// characters are escaped and bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// True when `text` is valid UTF-8 throughout (JsonString passes it unchanged).
bool ValidUtf8(std::string_view text);

// One line: {"status":...,"ok":...,"reason":...,"image_bytes":...,"acknowledged_bytes":...,
// "block_size":...,"seconds":...}
std::string FormatJson(const JsonOutcome& outcome);

}  // namespace quill::cli
