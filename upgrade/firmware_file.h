// Reading the firmware image file: the whole file, at most 75776 bytes, into a fixed buffer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quill {

inline constexpr std::int32_t kMaxImageBytes = 75776;  // 74 x 1024

using FirmwareImage = std::array<std::uint8_t, kMaxImageBytes>;

enum class FileCheck {
    Ok,
    CannotOpen,  // missing, unreadable, in use by another program
    NotRegular,  // a directory, FIFO or device: "File does not exist, or demage" as well
    Empty,       // 0 bytes: there is nothing to flash, "File does not exist, or demage"
    TooLarge,    // longer than 75776 bytes
};

struct FirmwareLoad {
    FileCheck check = FileCheck::CannotOpen;
    std::int32_t length = 0;
    int osError = 0;       // errno behind CannotOpen, when there is one
    bool stopped = false;  // a stop was asked for during the read: nothing usable was read
};

// The path made absolute against the working directory (no symbolic links resolved).
std::string FullPath(std::string_view path);

// Opens `path` read-only (non-blocking, close-on-exec), requires a regular file, takes an
// exclusive advisory lock against other programs, checks the length (1 to 75776 bytes; the path
// may be as long as the system allows) and reads the whole file
// into `image`. A read that fails or brings fewer bytes than the length throws std::system_error
// with the system's text: a partly stale buffer must never be sent as firmware.
// The file is read in pieces of 8 KiB; `stopRequested`, when given, is asked before each piece,
// and once it says true the read ends with `stopped` set (a file on a slow network file system
// must not hold up a stop for seconds).
FirmwareLoad LoadFirmware(std::string_view path, FirmwareImage& image,
                          const std::function<bool()>& stopRequested = {});

}  // namespace quill
