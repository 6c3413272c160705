// The images a whole-run fuzz target sends: every length of one byte pattern, made once before
// the first input, so that no input's run pays for its image.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/window_run.h"
#include "upgrade/upgrade_job.h"
#include "upgrade/upgrade_run.h"

namespace quill::fuzz {

// images[n - 1] holds the first n bytes of the pattern i * step + offset, for n from 1 to longest.
inline std::vector<FirmwareBytes> ImagesOfEveryLength(std::int32_t longest, int step, int offset) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(longest));
    for (std::int32_t i = 0; i < longest; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * step + offset);
    }
    std::vector<FirmwareBytes> images;
    images.reserve(static_cast<std::size_t>(longest));
    for (std::int32_t n = 1; n <= longest; ++n) {
        images.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n));
    }
    return images;
}

// A firmware read that hands the run `image` (not owned; it must outlive the run) as a file that
// passed its checks: the file checks have their own tests, and a file per input would cost more
// than the whole run.
inline FirmwareReader FromMemory(const FirmwareBytes& image) {
    return [&image](const std::string&, const std::function<bool()>&) {
        ImageLoad loaded;
        loaded.load.check = FileCheck::Ok;
        loaded.load.length = image.size();
        loaded.image = image;
        return loaded;
    };
}

}  // namespace quill::fuzz
