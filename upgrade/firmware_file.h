// The firmware image file: its size limit and the checks a file must pass (LoadImage,
// upgrade/upgrade_job.h, reads it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quill {

inline constexpr std::int32_t kMaxImageBytes = 75776;  // 74 x 1024

enum class FileCheck {
    Ok,
    CannotOpen,  // missing, unreadable, in use by another program
    NotRegular,  // a directory, FIFO or device: "File does not exist, or demage" as well
    Empty,       // 0 bytes: there is nothing to flash, "File does not exist, or demage"
    TooLarge,    // longer than 75776 bytes
    Changed,     // its size or modification time after the read differs from before it (a file
                 // still being written): "File does not exist, or demage" as well
    // The checks passed and the read did not bring the file's bytes; nothing of it is kept:
    ReadFailed,  // the read failed with the system's error
    EndedEarly,  // the file ended before its length
    Stopped,     // a stop was asked for during the read: nothing usable was read
};

struct FirmwareLoad {
    FileCheck check = FileCheck::CannotOpen;
    std::int32_t length = 0;     // the file's length (by its checks)
    std::int32_t bytesRead = 0;  // how far a read that failed or ended early came
    int osError = 0;  // errno behind CannotOpen, NotRegular or ReadFailed (EIO for EndedEarly)
};

// The path made absolute against the working directory (no symbolic links resolved).
std::string FullPath(std::string_view path);

}  // namespace quill
