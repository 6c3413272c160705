#include "cli/trace.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "cli/interrupt.h"
#include "link/wake_fd.h"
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

// True when `path` leads, through symbolic links, to one of this process's own descriptors
// (/dev/stderr is /proc/self/fd/2; /dev/fd is /proc/self/fd): the link names that terminal, pipe
// or file, and no one else can plant it.
bool ThroughOwnDescriptor(const std::string& path) {
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    std::string at = path;
    for (int hops = 0; hops < 8; ++hops) {
        const auto slash = at.rfind('/');
        const std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : at.substr(0, slash));
        const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
        char real[PATH_MAX];
        if (name.empty() || ::realpath(folder.c_str(), real) == nullptr) {
            return false;
        }
        const std::string realFolder = std::strcmp(real, "/") == 0 ? "" : real;
        const std::string full = realFolder + "/" + name;
        if (full.rfind(own, 0) == 0 && full.size() > own.size() &&
            full.find_first_not_of("0123456789", own.size()) == std::string::npos) {
            return true;
        }
        struct stat info {};
        if (::lstat(full.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(full.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            return false;
        }
        target[n] = '\0';
        at = target[0] == '/' ? std::string(target) : realFolder + "/" + target;
    }
    return false;
}

}  // namespace

// What the trace's thread writes, shared with it: at a stalled end the thread is let go and
// frees this when its write returns.
struct LinkTrace::Output {
    UniqueFd fd;
    std::mutex mutex;
    std::condition_variable wake;     // the thread: lines came, or the end
    std::condition_variable drained;  // Finish: the thread holds nothing more
    std::string queued;               // under mutex: lines waiting for the thread
    std::string writing;              // the thread's: the lines it is writing
    bool closing = false;             // under mutex
    bool idle = true;                 // under mutex: nothing taken is left unwritten
    long lost = 0;                    // under mutex
    std::atomic<int> error{0};
    WakeFd abandon;  // raised at a stalled end: a write waiting for room gives up

    // The thread: writes what is queued until the end, an error or the end given up.
    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return closing || !queued.empty(); });
            if (queued.empty() || error.load() != 0) {
                idle = true;
                drained.notify_all();
                return;
            }
            writing.swap(queued);  // both keep their room: nothing is allocated per line
            idle = false;
            lock.unlock();
            WriteAll();
            writing.clear();
            lock.lock();
            if (queued.empty()) {
                idle = true;
                drained.notify_all();
            }
        }
    }

    void WriteAll() {
        const char* data = writing.data();
        std::size_t left = writing.size();
        while (left > 0) {
            const ssize_t n = ::write(fd.get(), data, left);
            if (n > 0) {
                data += n;
                left -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd waits[2] = {{fd.get(), POLLOUT, 0}, {abandon.get(), POLLIN, 0}};
                if (::poll(waits, abandon ? 2 : 1, -1) > 0 && (waits[1].revents & POLLIN) != 0) {
                    return;  // the end gave up on these lines (counted there)
                }
                continue;
            }
            error.store(n < 0 ? errno : EIO);  // nothing more is written; the upgrade goes on
            return;
        }
    }
};

LinkTrace::LinkTrace() = default;

LinkTrace::~LinkTrace() {
    Finish();
}

int LinkTrace::writeError() const {
    return openError_ != 0 ? openError_ : output_ ? output_->error.load() : 0;
}

long LinkTrace::lostLines() const {
    if (!output_) {
        return 0;
    }
    const std::lock_guard lock(output_->mutex);
    return output_->lost;
}

void LinkTrace::Finish() {
    if (!output_ || !thread_.joinable()) {
        return;
    }
    Output& out = *output_;
    std::unique_lock lock(out.mutex);
    out.closing = true;
    out.wake.notify_one();
    const auto began = Clock::now();
    for (;;) {
        // A stop asked for shortens the wait: it must act within a second.
        const auto limit = InterruptRequested() ? kTraceDrainLimit / 5 : kTraceDrainLimit;
        if ((out.idle && out.queued.empty()) || Clock::now() - began >= limit) {
            break;
        }
        out.drained.wait_for(lock, Ms(50));
    }
    const bool drained = out.idle && out.queued.empty();
    if (!drained) {
        out.lost += static_cast<long>(std::count(out.queued.begin(), out.queued.end(), '\n'));
        out.queued.clear();
        if (!out.idle) {
            ++out.lost;  // at least the line being written
        }
        out.abandon.Raise();
    }
    lock.unlock();
    if (drained) {
        thread_.join();
    } else {
        thread_.detach();  // a write held in the system (a stalled file) ends on its own
    }
}

bool LinkTrace::Prepare(const std::string& path, const std::string& firmware, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why != nullptr) {
            *why = "cannot write the trace file " + path + ": " + reason;
        }
        return false;
    };
    struct stat info {};
    ownDescriptor_ = ThroughOwnDescriptor(path);
    if (ownDescriptor_ ? ::stat(path.c_str(), &info) != 0 : ::lstat(path.c_str(), &info) != 0) {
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
        UniqueFd existing(::open(
            path.c_str(), O_RDONLY | (ownDescriptor_ ? 0 : O_NOFOLLOW) | O_CLOEXEC | O_NOCTTY));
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
    const int noFollow = ownDescriptor_ ? 0 : O_NOFOLLOW;
    // No O_TRUNC: the file is emptied only once it is known to be one we may replace.
    // O_NONBLOCK: a FIFO without a reader fails the open instead of hanging, and a full one makes
    // the trace's thread wait for room where it can be given up.
    UniqueFd fd(::open(path_.c_str(),
                       O_WRONLY | O_CREAT | noFollow | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd) {
        openError_ = errno;
        return;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        openError_ = errno;
        return;
    }
    if (!ProblemWith(info, firmware_).empty()) {
        openError_ = EEXIST;  // it changed since Prepare: leave it alone
        return;
    }
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        UniqueFd existing(::open(path_.c_str(), O_RDONLY | noFollow | O_CLOEXEC | O_NOCTTY));
        struct stat same {};
        if (!existing || ::fstat(existing.get(), &same) != 0 || same.st_dev != info.st_dev ||
            same.st_ino != info.st_ino || !StartsAsTrace(existing.get())) {
            openError_ = EEXIST;
            return;
        }
        if (::ftruncate(fd.get(), 0) != 0) {
            openError_ = errno;
            return;
        }
    }
    auto output = std::make_shared<Output>();
    output->fd = std::move(fd);
    output->queued.reserve(kTraceBacklogBytes + 4096);
    output->writing.reserve(kTraceBacklogBytes + 4096);
    try {
        thread_ = std::thread([output] { output->Run(); });
    } catch (const std::system_error& e) {
        openError_ = e.code().value();
        return;
    }
    output_ = std::move(output);
    line_.reserve(64 + 3 * 1029);
    line_ = kTraceHeader;
    line_ +=
        ": ms since the link opened, > tool to reader, < reader to tool, x reader to tool dropped "
        "unread, byte count, bytes; ** "
        "stands for a password byte or the frame's check byte";
    WriteLine();
    if (!pending_.empty()) {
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
    Output& out = *output_;
    {
        const std::lock_guard lock(out.mutex);
        if (out.closing || out.error.load() != 0) {
            // Nothing more is written.
        } else if (out.queued.size() + line_.size() <= kTraceBacklogBytes) {
            out.queued += line_;
            out.wake.notify_one();
        } else {
            // The file does not keep up: this line is lost, and the first loss says so in the
            // trace (one short line, past the backlog's limit), where the gap begins.
            if (out.lost == 0) {
                out.queued += "# the trace could not keep up: lines were lost here\n";
                out.wake.notify_one();
            }
            ++out.lost;
        }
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
    if (!output_) {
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
    if (count <= 0 || !output_) {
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
    if (!output_) {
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
