/*
 * Reads and writes small settings files so that a reader finds either the whole old content or the
 * whole new one. WriteTemporary creates a uniquely named file beside the target, writes it and
 * syncs it. ReplaceWith renames that file over the target. WriteWhole chains the two and then
 * calls SyncFolder so the rename itself is made durable. MakeFolders prepares the folder
 * beforehand, and every failure comes back as a SettingsError naming the path and, where a system
 * call failed, its errno.
 */
#include "settings/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "link/unique_fd.h"

namespace quill {

std::optional<std::string> ReadSmallFile(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last component; O_NONBLOCK keeps the open from
    // waiting on a FIFO, which the S_ISREG check below then rejects.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        return std::nullopt;
    }
    struct stat st {};
    // The size from fstat rejects an oversized file before any read; the check inside the loop
    // still catches a file that grows while it is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kMaxSettingsFileBytes)) {
        return std::nullopt;
    }
    std::string content;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than reported as a failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > kMaxSettingsFileBytes) {
            return std::nullopt;
        }
    }
    return content;
}

std::optional<SettingsError> MakeFolders(const std::string& dir) {
    std::string partial;
    std::size_t pos = 0;
    // Walks the path one '/' at a time: for "a/b", partial is "a" and then "a/b"; for "/a", the
    // empty prefix before the leading slash is skipped. The <= lets the last component run once,
    // and pos then jumps past the end to stop.
    while (pos <= dir.size()) {
        const std::size_t next = dir.find('/', pos);
        partial = dir.substr(0, next == std::string::npos ? dir.size() : next);
        pos = next == std::string::npos ? dir.size() + 1 : next + 1;
        if (partial.empty()) {
            continue;
        }
        // EEXIST is accepted because an existing prefix is fine; whether the result is a folder is
        // checked once, at the end.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return SettingsError{SettingsError::Kind::CannotCreateFolder, partial, errno};
        }
    }
    struct stat st {};
    // stat follows links, so a link to a folder passes this check.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return SettingsError{SettingsError::Kind::NotAFolder, dir};
    }
    return std::nullopt;
}

std::variant<std::string, SettingsError> WriteTemporary(const std::string& finalPath,
                                                        const std::string& content) {
    // Names differ by process id and attempt, e.g. "settings.conf.tmp.4242.0" and then ".1"; a
    // leftover name counts as taken, for up to 100 tries.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp =
            finalPath + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        UniqueFd fd(
            ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            if (errno == EEXIST) {
                continue;
            }
            return SettingsError{SettingsError::Kind::CannotCreate, temp, errno};
        }
        const auto cannotWrite = [&](int error) {
            fd.reset();
            ::unlink(temp.c_str());
            return SettingsError{SettingsError::Kind::CannotWrite, temp, error};
        };
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A write of zero bytes makes no progress, so it is reported as EIO instead of looping
            // for ever.
            if (n <= 0) {
                return cannotWrite(n < 0 ? errno : EIO);
            }
            done += static_cast<std::size_t>(n);
        }
        // fchmod sets exactly 0600 whatever the umask did at creation; fsync puts the content on
        // disk before the rename can make it visible.
        if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) {
            return cannotWrite(errno);
        }
        // release hands the descriptor over so that close's own result can be checked; UniqueFd
        // then has nothing left to close.
        if (::close(fd.release()) != 0) {
            const int error = errno;
            ::unlink(temp.c_str());
            return SettingsError{SettingsError::Kind::CannotWrite, temp, error};
        }
        return temp;
    }
    return SettingsError{SettingsError::Kind::NoTemporaryName, finalPath};
}

std::optional<SettingsError> ReplaceWith(const std::string& temp, const std::string& finalPath) {
    // rename replaces finalPath in one step, so a reader opens either the old file or the new one.
    if (::rename(temp.c_str(), finalPath.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return SettingsError{SettingsError::Kind::CannotReplace, finalPath, error};
    }
    return std::nullopt;
}

std::optional<SettingsError> WriteWhole(const std::string& dir, const std::string& finalPath,
                                        const std::string& content) {
    auto temp = WriteTemporary(finalPath, content);
    if (auto* error = std::get_if<SettingsError>(&temp)) {
        return std::move(*error);
    }
    if (auto error = ReplaceWith(std::get<std::string>(temp), finalPath)) {
        return error;
    }
    // The folder is synced only after the rename; its result is not checked.
    SyncFolder(dir);
    return std::nullopt;
}

void SyncFolder(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

}  // namespace quill
