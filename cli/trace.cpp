#include "cli/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "upgrade/request_layout.h"

namespace quill::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool LinkTrace::Open(const std::string& path, std::string* why) {
    // O_NONBLOCK only for the open itself: a FIFO without a reader fails instead of hanging.
    UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
        0600));
    if (!fd) {
        const int error = errno;
        if (why != nullptr) {
            *why = "cannot write the trace file " + path + ": " +
                   (error == ELOOP ? std::string("it is a symbolic link") : std::strerror(error));
        }
        return false;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    fd_ = std::move(fd);
    line_.reserve(64 + 3 * 1029);
    return true;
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
    if (!fd_) {
        return;
    }
    line_ = "# ";
    line_ += text;
    WriteLine();
}

void LinkTrace::LinkOpened() {
    opened_ = Clock::now();
    sentSinceOpen_ = 0;
    Note("link opened");
}

void LinkTrace::LinkClosed() {
    char text[64];
    std::snprintf(text, sizeof text, "link closed at %.3f ms", MsSinceOpen());
    Note(text);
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
