#include "upgrade/firmware_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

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

ImageLoad LoadImage(std::string_view path, const std::function<bool()>& stopRequested) {
    ImageLoad out;
    FirmwareLoad& load = out.load;
    const std::string full = FullPath(path);
    out.file = full;
    if (path.empty()) {
        load.osError = ENOENT;
        return out;
    }
    UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        load.osError = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        load.osError = errno;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        load.check = FileCheck::NotRegular;
        load.osError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return out;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        load.osError = errno == EWOULDBLOCK ? EBUSY : errno;
        return out;
    }
    if (st.st_size > kMaxImageBytes) {
        load.check = FileCheck::TooLarge;
        return out;
    }
    if (st.st_size == 0) {
        load.check = FileCheck::Empty;  // a 0-byte image would "succeed" in flashing nothing
        return out;
    }
    const auto length = static_cast<std::int32_t>(st.st_size);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    std::int32_t got = 0;
    constexpr std::int32_t kPiece = 8192;
    load.length = length;
    // A read that fails after the checks passed: the file is fine, its bytes did not come.
    auto failed = [&](FileCheck check, int error) {
        load.check = check;
        load.osError = error;
        load.bytesRead = got;
        return out;
    };
    while (got < length) {
        if (stopRequested && stopRequested()) {
            load.check = FileCheck::Stopped;
            return out;
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got,
                                 static_cast<size_t>(std::min(length - got, kPiece)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failed(FileCheck::ReadFailed, errno);
        }
        if (n == 0) {
            return failed(FileCheck::EndedEarly, EIO);
        }
        got += static_cast<std::int32_t>(n);
    }
    // The length came from the one fstat before the read. A file that is still being written
    // (a copy from a share that has not finished) would give its first part as the whole image:
    // the image is the file only if the file is the same after the read as before it.
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) {
        return failed(FileCheck::ReadFailed, errno);
    }
    if (after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
        load.check = FileCheck::Changed;
        return out;
    }
    load.check = FileCheck::Ok;
    out.image = FirmwareBytes(std::move(bytes));
    return out;
}

}  // namespace quill
