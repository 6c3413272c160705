// quillmere-cli --fleet: one image into many readers, wave by wave, up to --jobs at once.
//
// Each reader's upgrade is the normal engine run, on a thread of its own, with its own DeviceLink,
// its own front end and its own sealed copy of the image; the runs share nothing but the fleet's
// board (progress, counts, output), which they reach under one lock.
#pragma once

#include <cstdio>
#include <string>

#include "cli/credentials_source.h"
#include "cli/options.h"
#include "upgrade/credentials.h"

namespace quill::cli {

// Runs the fleet the options describe. Returns the exit status: 0 every reader upgraded (or
// skipped), 1 any failed or was not started, 2 a bad fleet file, journal or firmware file,
// 130/143 interrupted. `source` says where the credentials came from (the JSON summary says it
// too, and a refusal's reason names a built-in password). `out` and `err` are standard output
// and error.
int RunFleet(const Options& options, const UpgradeCredentials& credentials,
             const CredentialsSource& source, const DiscoveryRoots& roots, std::FILE* out,
             std::FILE* err);

// The image, read once, in a sealed memory file that nothing can change any more: every run
// opens its own copy through /proc/self/fd, so each gets exactly these bytes even when the file
// on disk changes during the fleet. The descriptor is closed with the object.
class SealedImage {
  public:
    // A copy of `size` bytes; invalid (with a reason) when the system refuses.
    SealedImage(const std::uint8_t* data, std::size_t size, std::string* why);
    ~SealedImage();
    SealedImage(const SealedImage&) = delete;
    SealedImage& operator=(const SealedImage&) = delete;

    bool valid() const { return fd_ >= 0; }
    // The path through which the engine reads it.
    const std::string& path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace quill::cli
