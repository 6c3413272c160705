// Where and how a reader saves the image it received (--save).
#pragma once

#include <string>

#include "sim/options.h"
#include "sim/session.h"

namespace sim {

// Where reader `reader` saves its image: FILE itself without --readers, else FILE with "-K"
// before its extension (got.bin -> got-3.bin, got -> got-3).
std::string SavePathOf(const Options& options, long reader);

// Checks that --save's folder exists and can be written in; a one-line reason when not.
bool CheckSaveFolder(const std::string& file, std::string* error);

// Writes the cut image (the requested length) of `result` to `path` whole; false, with the
// reason on standard error, when it cannot.
bool SaveImage(const std::string& path, const SessionResult& result);

}  // namespace sim
