// What one upgrade is handed: the image's bytes, where the reader is, the credentials.
//
// A job is a value: it is built once by whoever starts the run (the window from its controls, the
// CLI from its flags, a fleet once per reader) and the run reads nothing else. The image's bytes
// are shared read-only between the jobs that send them, so a fleet of many readers holds one copy.
#pragma once

#include <cstdint>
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
    FirmwareLoad load;    // the file checks and the read
    FirmwareBytes image;  // exactly the file's bytes when load.check is Ok
    std::string file;     // the file's full path, for the text of a read that failed

    bool ok() const { return load.check == FileCheck::Ok; }
    // The checks passed but the bytes did not come (ReadFailed, EndedEarly): the platform's
    // failure, not the file's, which its text says ("Cannot read the firmware file F:
    // Input/output error", ReportText).
    bool readFailed() const {
        return load.check == FileCheck::ReadFailed || load.check == FileCheck::EndedEarly;
    }
};

// Opens `path` read-only (non-blocking, close-on-exec), requires a regular file, takes an
// exclusive advisory lock against other programs, checks the length (1 to 75776 bytes; the path
// may be as long as the system allows) and reads the whole file into the image. A read that
// fails or brings fewer bytes than the length keeps nothing and says so (ReadFailed, EndedEarly): a
// partly stale image must never be sent as firmware; nor may a file that is still being written:
// one whose size or modification time after the read differs from before it is refused with
// FileCheck::Changed. The file is read in pieces of 8 KiB;
// `stopRequested`, when given, is asked before each piece, and once it says true the read ends
// as FileCheck::Stopped (a file on a slow network file system must not hold up a stop for
// seconds). Nothing here throws.
ImageLoad LoadImage(std::string_view path, const std::function<bool()>& stopRequested = {});

}  // namespace quill
