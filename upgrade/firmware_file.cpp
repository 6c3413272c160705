#include "upgrade/firmware_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "link/unique_fd.h"
#include "upgrade/upgrade_job.h"

namespace quill {

std::string FullPath(std::string_view path) {
    if (!path.empty() && path.front() == '/') {
        return std::string(path);
    }
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return std::string(path);
    }
    std::string full(cwd);
    if (full.back() != '/') {
        full += '/';
    }
    full += path;
    return full;
}

FirmwareLoad LoadFirmware(std::string_view path, FirmwareImage& image,
                          const std::function<bool()>& stopRequested) {
    FirmwareLoad load;
    const std::string full = FullPath(path);
    if (path.empty()) {
        load.osError = ENOENT;
        return load;
    }
    UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        load.osError = errno;
        return load;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        load.osError = errno;
        return load;
    }
    if (!S_ISREG(st.st_mode)) {
        load.check = FileCheck::NotRegular;
        load.osError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return load;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        load.osError = errno == EWOULDBLOCK ? EBUSY : errno;
        return load;
    }
    if (st.st_size > kMaxImageBytes) {
        load.check = FileCheck::TooLarge;
        return load;
    }
    if (st.st_size == 0) {
        load.check = FileCheck::Empty;  // a 0-byte image would "succeed" in flashing nothing
        return load;
    }
    const auto length = static_cast<std::int32_t>(st.st_size);
    std::int32_t got = 0;
    constexpr std::int32_t kPiece = 8192;
    while (got < length) {
        if (stopRequested && stopRequested()) {
            load.stopped = true;
            return load;
        }
        const ssize_t n = ::read(fd.get(), image.data() + got,
                                 static_cast<size_t>(std::min(length - got, kPiece)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot read the firmware file " + full);
        }
        if (n == 0) {
            throw std::system_error(EIO, std::generic_category(),
                                    "The firmware file " + full + " ended after " +
                                        std::to_string(got) + " of " + std::to_string(length) +
                                        " bytes");
        }
        got += static_cast<std::int32_t>(n);
    }
    load.check = FileCheck::Ok;
    load.length = length;
    return load;
}

ImageLoad LoadImage(std::string_view path, const std::function<bool()>& stopRequested) {
    ImageLoad out;
    // The file is read into a buffer of the largest size and copied out at its own length: one
    // copy per load, and the image then lives as long as the jobs that share it.
    auto buffer = std::make_unique<FirmwareImage>();
    try {
        out.load = LoadFirmware(path, *buffer, stopRequested);
    } catch (const std::system_error& e) {
        out.load = FirmwareLoad{};
        out.load.check = FileCheck::Ok;  // the checks passed; the read itself failed
        out.readError = e.code().value();
        out.readFailure = e.what();
        out.failure = std::current_exception();
        return out;
    }
    if (out.load.check == FileCheck::Ok && !out.load.stopped) {
        out.image = FirmwareBytes(
            std::vector<std::uint8_t>(buffer->begin(), buffer->begin() + out.load.length));
    }
    return out;
}

}  // namespace quill
