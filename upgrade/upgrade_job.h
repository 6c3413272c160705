// What one upgrade is handed: the image's bytes, where the reader is, the credentials.
//
// A job is a value: it is built once by whoever starts the run (the window from its controls, the
// CLI from its flags, a fleet once per reader) and the run reads nothing else. The image's bytes
// are shared read-only between the jobs that send them, so a fleet of many readers holds one copy.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/frontend.h"
#include "upgrade/credentials.h"
#include "upgrade/firmware_file.h"

namespace quill {

// An image's bytes, immutable once made. Copies share them; an empty value holds 0 bytes.
class FirmwareBytes {
  public:
    FirmwareBytes() = default;
    explicit FirmwareBytes(std::vector<std::uint8_t> bytes)
        : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

    const std::uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
    std::int32_t size() const { return bytes_ ? static_cast<std::int32_t>(bytes_->size()) : 0; }
    std::span<const std::uint8_t> span() const {
        return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
    }

  private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

struct UpgradeJob {
    FirmwareBytes image;  // 1..75776 bytes: the file checks have been made
    LinkSettings link;
    UpgradeCredentials credentials;
};

// A firmware file read for a job.
struct ImageLoad {
    FirmwareLoad load;    // the file checks, as LoadFirmware made them
    FirmwareBytes image;  // exactly the file's bytes when load.check is Ok and nothing stopped it
    // A read that failed or came up short after the checks passed: the system's error and the
    // text that says which file; readError 0 when there was none. Nothing of such a read is kept.
    // `failure` holds the std::system_error itself, for a caller whose contract is to throw it.
    int readError = 0;
    std::string readFailure;
    std::exception_ptr failure;

    bool ok() const { return load.check == FileCheck::Ok && !load.stopped && readError == 0; }
};

// Reads `path` by LoadFirmware's rules, without throwing: a failed read is in the result.
ImageLoad LoadImage(std::string_view path, const std::function<bool()>& stopRequested = {});

}  // namespace quill
