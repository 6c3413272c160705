#include "cli/fleet_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "cli/json.h"
#include "cli/whole_file.h"
#include "link/channel.h"
#include "link/wake_fd.h"

namespace quill::cli {
namespace {

constexpr std::size_t kMaxJournalBytes = 64u << 20;

// A target that is not valid UTF-8 (a device path in another encoding) cannot go into JSON as
// it is: "target" shows it with U+FFFD, and "target_hex" keeps its bytes, so that the next run
// finds the reader by them.
std::string TargetHex(std::string_view target) {
    std::string hex;
    for (const char c : target) {
        const auto u = static_cast<unsigned char>(c);
        hex += "0123456789abcdef"[u >> 4];
        hex += "0123456789abcdef"[u & 0x0F];
    }
    return hex;
}

// The target a journal line names: its bytes from "target_hex" when it has them.
std::string TargetOf(const std::map<std::string, std::string>& members) {
    const auto hex = members.find("target_hex");
    if (hex == members.end()) {
        return members.at("target");
    }
    std::string bytes;
    const std::string& text = hex->second;
    auto nibble = [](char h) {
        return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            return members.at("target");
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// Journal text for the terminal (the time of a success, in "skipped: ... at TIME"): the file is
// anybody's to edit, so control characters (C0, DEL, C1) and bytes that are not UTF-8 become
// '?' and cannot move the cursor or retitle the window.
std::string Shown(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u == 0x7F) {
            out += '?';
        } else if (u < 0x80) {
            out += text[i];
        } else if (u == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else {
            std::size_t length = 1;
            while (i + length < text.size() && length < 4 &&
                   (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) {
                ++length;
            }
            const std::string_view sequence = text.substr(i, length);
            out += ValidUtf8(sequence) ? std::string(sequence) : std::string("?");
            i += length - 1;
        }
    }
    return out;
}

}  // namespace

std::string FormatFleetRecord(const FleetRecord& r, const std::string& sha256) {
    const ReaderOutcome& o = r.outcome;
    Json line;
    line["target"] = r.reader->target;
    if (!ValidUtf8(r.reader->target)) {
        line["target_hex"] = TargetHex(r.reader->target);
    }
    line["name"] = r.reader->name;
    line["wave"] = r.reader->wave;
    line["result"] = ResultName(o.result);
    line["sha256"] = sha256;
    line.update(OutcomeJson(o));
    line["attempts"] = r.attempts;
    line["began_s"] = r.began;
    line["ended_s"] = r.ended;
    line["time"] = r.time;
    if (o.back.result != BackResult::NotWaited) {
        line["back"] = BackText(o.back);
    }
    if (!r.trace.empty()) {
        line["trace"] = r.trace;
    }
    return DumpJson(line);
}

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

bool FleetJournal::Open(const std::string& path, const std::vector<std::string>& keep,
                        std::string* why) {
    // An existing journal is opened as it is (a symbolic link to one is followed); a new one is
    // created exclusively, so that a dangling symbolic link never creates the file it points to.
    constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    UniqueFd fd(::open(path.c_str(), kFlags));
    if (!fd && errno == ENOENT) {
        fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666));
        struct stat link {};
        if (!fd && errno == EEXIST && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            *why = "the journal " + path +
                   " is a symbolic link to a file that does not exist; give the file itself";
            return false;
        }
    }
    if (!fd) {
        *why = "cannot open the journal " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "the journal " + path + " is not a regular file";
        return false;
    }
    for (const std::string& other : keep) {
        struct stat o {};
        if (::stat(other.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino) {
            *why = "the journal " + path + " is the same file as " + other +
                   "; give the journal a file of its own";
            return false;
        }
    }
    if (st.st_size > static_cast<off_t>(kMaxJournalBytes)) {
        *why = "the journal " + path + " is larger than 64 MiB; start a new one";
        return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        *why = errno == EWOULDBLOCK
                   ? "the journal " + path + " is in use by another fleet"
                   : "cannot lock the journal " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    if (const WholeRead read = ReadWhole(fd.get(), kMaxJournalBytes, -1, text);
        read.end != WholeRead::End::Complete) {
        *why = read.end == WholeRead::End::TooLarge
                   ? "the journal " + path + " is larger than 64 MiB; start a new one"
                   : "cannot read the journal " + path + ": " + std::strerror(read.error);
        return false;
    }
    endsWithNewline_ = text.empty() || text.back() == '\n';
    std::size_t at = 0;
    std::map<std::string, std::string> members;
    int goodLines = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') {  // saved by an editor with CRLF line ends
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        if (!ParseFlatJson(line, members) || members.count("target") == 0 ||
            members.count("sha256") == 0) {
            ++damagedLines_;
            continue;
        }
        ++goodLines;
        // A later line for the same reader and image wins: a failure after a success (a forced
        // run) means the reader is not known to hold the image any more.
        const auto key = std::make_pair(TargetOf(members), members["sha256"]);
        if (members["result"] == ResultName(ReaderResult::Upgraded) && members["ok"] == "true") {
            upgraded_[key] = Shown(members["time"]);
        } else {
            upgraded_.erase(key);
        }
    }
    if (!text.empty() && goodLines == 0) {
        *why = "the journal " + path +
               " holds no journal line; it is not a fleet journal (give a new file for one)";
        return false;
    }
    fd_ = std::move(fd);
    return true;
}

bool FleetJournal::Upgraded(const std::string& target, const std::string& sha256) const {
    return upgraded_.count({target, sha256}) != 0;
}

std::string FleetJournal::UpgradedAt(const std::string& target, const std::string& sha256) const {
    const auto it = upgraded_.find({target, sha256});
    return it == upgraded_.end() ? std::string() : it->second;
}

bool FleetJournal::Append(const std::string& line, std::string* why) {
    // One write per line: a line is either whole in the file or (after a power cut) a tail
    // that the next Open passes over. A tail left by the last run is ended first. The file is
    // ours alone (locked), so its size now is where this line begins: a write that fails part
    // way (a full disk takes what fits, then refuses) or a sync that fails is cut back to it,
    // and no half line is left.
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    const off_t before = st.st_size;
    auto undo = [&](int error) {
        *why = std::strerror(error);
        if (::ftruncate(fd_.get(), before) != 0) {
            *why +=
                std::string(", and the part written could not be removed: ") + std::strerror(errno);
        } else {
            ::fsync(fd_.get());
        }
        return false;
    };
    std::string text;
    text.reserve(line.size() + 2);
    if (!endsWithNewline_) {
        text += '\n';
    }
    text += line;
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return undo(n < 0 ? errno : EIO);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd_.get()) != 0) {
        return undo(errno);
    }
    endsWithNewline_ = true;
    return true;
}

struct FleetJournal::Entry {
    const std::string& line;
    WakeFd done;  // raised once the writer is through with this line
    std::atomic<bool> finished{false};
    bool ok = false;
    std::string why;
};

bool FleetJournal::AppendInTurn(const std::string& line, std::string* why) {
    Entry entry{line, {}, false, false, {}};
    {
        const std::lock_guard lock(queueMutex_);
        if (!writer_.joinable() && entry.done) {
            try {
                writer_ = std::thread([this] { WriteInTurn(); });
            } catch (const std::system_error&) {
            }
        }
        if (!writer_.joinable() || !entry.done) {
            // No thread or no descriptor to wait on: the line goes in here and now.
            if (failed_) {
                why->clear();
                return false;
            }
            failed_ = !Append(line, why);
            return !failed_;
        }
        queue_.push_back(&entry);
    }
    queued_.notify_one();
    while (!entry.finished.load(std::memory_order_acquire)) {
        WaitReady(entry.done.get(), WaitFor::Readable, Clock::now() + std::chrono::seconds(1), -1);
    }
    *why = std::move(entry.why);
    return entry.ok;
}

void FleetJournal::WriteInTurn() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
        queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        Entry* entry = queue_.front();
        queue_.pop_front();
        const bool skip = failed_;
        lock.unlock();
        if (!skip) {
            entry->ok = Append(entry->line, &entry->why);
        }
        lock.lock();
        failed_ = failed_ || !entry->ok;
        // The entry is its caller's: once finished is seen it may be gone, so that comes last.
        entry->done.Raise();
        entry->finished.store(true, std::memory_order_release);
    }
}

FleetJournal::~FleetJournal() {
    {
        const std::lock_guard lock(queueMutex_);
        closing_ = true;
    }
    queued_.notify_one();
    if (writer_.joinable()) {
        writer_.join();
    }
}

}  // namespace quill::cli
