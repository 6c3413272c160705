#include "cli/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "upgrade/request_layout.h"

namespace quill::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr const char* kNotOurs =
    "it exists and is not a quillmere-cli trace (remove it or name another file)";

// Why a file with these attributes may not become the trace; "" when it may.
std::string ProblemWith(const struct stat& info, const std::string& firmware) {
    if (S_ISLNK(info.st_mode)) {
        return "it is a symbolic link";
    }
    if (S_ISDIR(info.st_mode)) {
        return "it is a folder";
    }
    if (S_ISBLK(info.st_mode)) {
        return "it is a block device";
    }
    struct stat image {};
    if (!firmware.empty() && ::stat(firmware.c_str(), &image) == 0 && image.st_dev == info.st_dev &&
        image.st_ino == info.st_ino) {
        return "it is the firmware file";
    }
    return {};
}

// True when the file at `fd` begins with the header of our traces.
bool StartsAsTrace(int fd) {
    char head[64] = {};
    const ssize_t got = ::pread(fd, head, kTraceHeader.size(), 0);
    return got == static_cast<ssize_t>(kTraceHeader.size()) &&
           std::string_view(head, kTraceHeader.size()) == kTraceHeader;
}

}  // namespace

bool LinkTrace::Prepare(const std::string& path, const std::string& firmware, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why != nullptr) {
            *why = "cannot write the trace file " + path + ": " + reason;
        }
        return false;
    };
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return refuse(std::strerror(errno));
        }
        // A new file: its folder must let us create it.
        const auto slash = path.rfind('/');
        const std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            return refuse(std::strerror(errno));
        }
    } else if (const std::string problem = ProblemWith(info, firmware); !problem.empty()) {
        return refuse(problem);
    } else if (S_ISREG(info.st_mode) && info.st_size > 0) {
        UniqueFd existing(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!existing) {
            return refuse(std::strerror(errno));
        }
        if (!StartsAsTrace(existing.get())) {
            return refuse(kNotOurs);
        }
    }
    path_ = path;
    firmware_ = firmware;
    return true;
}

void LinkTrace::Start() {
    if (started_ || path_.empty()) {
        return;
    }
    started_ = true;
    // No O_TRUNC: the file is emptied only once it is known to be one we may replace.
    // O_NONBLOCK only for the open itself: a FIFO without a reader fails instead of hanging.
    UniqueFd fd(::open(path_.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd) {
        writeError_ = errno;
        return;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        writeError_ = errno;
        return;
    }
    if (!ProblemWith(info, firmware_).empty()) {
        writeError_ = EEXIST;  // it changed since Prepare: leave it alone
        return;
    }
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        UniqueFd existing(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        struct stat same {};
        if (!existing || ::fstat(existing.get(), &same) != 0 || same.st_dev != info.st_dev ||
            same.st_ino != info.st_ino || !StartsAsTrace(existing.get())) {
            writeError_ = EEXIST;
            return;
        }
        if (::ftruncate(fd.get(), 0) != 0) {
            writeError_ = errno;
            return;
        }
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    fd_ = std::move(fd);
    line_.reserve(64 + 3 * 1029);
    line_ = kTraceHeader;
    line_ +=
        ": ms since the link opened, > tool to reader, < reader to tool, x reader to tool dropped "
        "unread, byte count, bytes; ** "
        "stands for a password byte or the frame's check byte";
    WriteLine();
    if (!pending_.empty() && writeError_ == 0) {
        line_ = std::move(pending_);
        line_.pop_back();  // WriteLine adds the last line end again
        WriteLine();
    }
    pending_.clear();
}

double LinkTrace::MsSinceOpen() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - opened_).count();
}

void LinkTrace::WriteLine() {
    line_ += '\n';
    const char* data = line_.data();
    std::size_t left = line_.size();
    while (left > 0 && fd_ && writeError_ == 0) {
        const ssize_t n = ::write(fd_.get(), data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            writeError_ = n < 0 ? errno : EIO;
            fd_.reset();  // nothing more is written; the upgrade goes on
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    line_.clear();
}

void LinkTrace::Note(std::string_view text) {
    if (!started_ && !path_.empty()) {
        pending_ += "# ";
        pending_ += text;
        pending_ += '\n';
        return;
    }
    if (!fd_) {
        return;
    }
    line_ = "# ";
    line_ += text;
    WriteLine();
}

void LinkTrace::LinkOpened() {
    Start();  // the front end starts it when the link settings are read; this is a fallback
    opened_ = Clock::now();
    sentSinceOpen_ = 0;
    Note("link opened");
}

void LinkTrace::LinkClosed() {
    char text[64];
    std::snprintf(text, sizeof text, "link closed at %.3f ms", MsSinceOpen());
    Note(text);
}

// Bytes from the reader that came before the message being written, so answer an earlier one:
// dropped, never read as an answer. Shown in full (the reader never sends the password).
void LinkTrace::OnDropped(const std::uint8_t* bytes, int count) {
    if (count <= 0 || !fd_) {
        return;
    }
    char head[64];
    std::snprintf(head, sizeof head, "%10.3f x %d", MsSinceOpen(), count);
    line_ = head;
    for (int i = 0; i < count; ++i) {
        line_ += ' ';
        line_ += kHex[bytes[i] >> 4];
        line_ += kHex[bytes[i] & 0x0F];
    }
    WriteLine();
}

void LinkTrace::OnBytes(bool toReader, const std::uint8_t* bytes, int count) {
    if (count <= 0) {
        return;
    }
    const long first = toReader ? sentSinceOpen_ : -1;
    if (toReader) {
        sentSinceOpen_ += count;
    }
    if (!fd_) {
        return;
    }
    char head[64];
    std::snprintf(head, sizeof head, "%10.3f %c %d", MsSinceOpen(), toReader ? '>' : '<', count);
    line_ = head;
    for (int i = 0; i < count; ++i) {
        line_ += ' ';
        const long offset = first < 0 ? -1 : first + i;
        // The check byte makes all the frame's bytes sum to zero, so it would give away the sum
        // of the password bytes: it is masked with the password field.
        if (request_layout::InPasswordField(offset) || offset == request_layout::kCheckOffset) {
            line_ += "**";
        } else {
            line_ += kHex[bytes[i] >> 4];
            line_ += kHex[bytes[i] & 0x0F];
        }
    }
    WriteLine();
}

}  // namespace quill::cli
