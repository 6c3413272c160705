#include "upgrade/settings_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "link/unique_fd.h"

// Files in the settings folder (mode 0700):
//   settings.conf  lines of key=value; "user=NAME" is the upgrade user name. Blank lines and
//                  lines starting with '#' are ignored, and so are unknown keys; the last "user="
//                  line wins. The value is taken exactly as written (no trimming).
//   password       the upgrade password followed by one newline, mode 0600.
// Both are written whole to a temporary name in the same folder and renamed over the old file,
// so a reader sees either the old or the new content, never a part.

namespace quill {
namespace {

constexpr const char* kSettingsFile = "settings.conf";
constexpr const char* kPasswordFile = "password";
constexpr std::size_t kMaxFileBytes = 4096;  // anything longer is not ours: ignore it

std::string ErrorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The whole content of a small regular file, or nothing when it is missing, not a regular
// file, unreadable or over kMaxFileBytes.
std::optional<std::string> ReadSmallFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kMaxFileBytes)) {
        return std::nullopt;
    }
    std::string content;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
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
        if (content.size() > kMaxFileBytes) {
            return std::nullopt;
        }
    }
    return content;
}

// Creates `dir` and any missing parents; the folders it creates get mode 0700. An existing
// folder keeps its mode.
bool MakeFolders(const std::string& dir, std::string* why) {
    std::string partial;
    std::size_t pos = 0;
    while (pos <= dir.size()) {
        const std::size_t next = dir.find('/', pos);
        partial = dir.substr(0, next == std::string::npos ? dir.size() : next);
        pos = next == std::string::npos ? dir.size() + 1 : next + 1;
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = ErrorText("cannot create the settings folder " + partial, errno);
            return false;
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "the settings folder " + dir + " is not a folder";
        return false;
    }
    return true;
}

// Writes `content` to a new file beside `finalPath` (created exclusively with mode 0600) and
// syncs it. Returns the temporary name, or "" after removing whatever it created.
std::string WriteTemporary(const std::string& finalPath, const std::string& content,
                           std::string* why) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp =
            finalPath + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        UniqueFd fd(
            ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            if (errno == EEXIST) {
                continue;
            }
            *why = ErrorText("cannot create " + temp, errno);
            return {};
        }
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                *why = ErrorText("cannot write " + temp, n < 0 ? errno : EIO);
                fd.reset();
                ::unlink(temp.c_str());
                return {};
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) {
            *why = ErrorText("cannot write " + temp, errno);
            fd.reset();
            ::unlink(temp.c_str());
            return {};
        }
        if (::close(fd.release()) != 0) {
            *why = ErrorText("cannot write " + temp, errno);
            ::unlink(temp.c_str());
            return {};
        }
        return temp;
    }
    *why = "cannot find a free temporary name beside " + finalPath;
    return {};
}

void SyncFolder(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

std::optional<std::string> StoredUser(const std::string& dir) {
    const auto content = ReadSmallFile(dir + "/" + kSettingsFile);
    if (!content) {
        return std::nullopt;
    }
    std::optional<std::string> user;
    std::size_t pos = 0;
    while (pos < content->size()) {
        std::size_t end = content->find('\n', pos);
        if (end == std::string::npos) {
            end = content->size();
        }
        const std::string_view line(content->data() + pos, end - pos);
        pos = end + 1;
        if (line.substr(0, 5) == "user=") {
            user = std::string(line.substr(5));
        }
    }
    return user;
}

std::optional<std::string> StoredPassword(const std::string& dir) {
    auto content = ReadSmallFile(dir + "/" + kPasswordFile);
    if (!content) {
        return std::nullopt;
    }
    if (!content->empty() && content->back() == '\n') {
        content->pop_back();
    }
    // A second line means the file is not one we wrote; CheckPassword refuses it anyway
    // because a newline is not printable.
    return content;
}

}  // namespace

SettingsStore::SettingsStore(std::string configDir)
    : configDir_(configDir.empty() ? DefaultConfigDir() : std::move(configDir)) {}

std::string SettingsStore::DefaultConfigDir() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/Quillmere";
    }
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr && home[0] == '/' ? home : "";
    if (base.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
            base = pw->pw_dir;
        }
    }
    if (base.empty()) {
        base = "/tmp";  // no home at all: a folder that exists, never the working directory
    }
    return base + "/.config/Quillmere";
}

UpgradeCredentials SettingsStore::Load() const {
    const UpgradeCredentials defaults;
    std::string user = defaults.user();
    std::string password = defaults.password();
    if (auto stored = StoredUser(configDir_);
        stored && UpgradeCredentials::CheckUserName(*stored).empty()) {
        user = std::move(*stored);
    }
    if (auto stored = StoredPassword(configDir_);
        stored && UpgradeCredentials::CheckPassword(*stored).empty()) {
        password = std::move(*stored);
    }
    // Both values passed their checks, so Make cannot refuse them.
    return UpgradeCredentials::Make(user, password).value_or(defaults);
}

bool SettingsStore::Save(const UpgradeCredentials& credentials, std::string* why) const {
    std::string scratch;
    std::string& reason = why != nullptr ? *why : scratch;
    // An UpgradeCredentials is valid by construction; check again so that nothing a caller
    // could have bypassed ever reaches the files.
    if (const auto bad =
            UpgradeCredentials::Make(credentials.user(), credentials.password(), &reason);
        !bad) {
        return false;
    }
    if (!MakeFolders(configDir_, &reason)) {
        return false;
    }
    const std::string settingsPath = configDir_ + "/" + kSettingsFile;
    const std::string passwordPath = configDir_ + "/" + kPasswordFile;

    const std::string settingsTemp = WriteTemporary(
        settingsPath, "# Quillmere settings\nuser=" + credentials.user() + "\n", &reason);
    if (settingsTemp.empty()) {
        return false;
    }
    const std::string passwordTemp =
        WriteTemporary(passwordPath, credentials.password() + "\n", &reason);
    if (passwordTemp.empty()) {
        ::unlink(settingsTemp.c_str());
        return false;
    }
    // Both files are complete on disk before either replaces the old one. The old password
    // stays reachable under a second name until the user name is in place too, so a failure
    // between the two renames can put it back: the pair is always the old one or the new one.
    const std::string backup = passwordPath + ".old." + std::to_string(::getpid());
    ::unlink(backup.c_str());
    const bool hadPassword = ::link(passwordPath.c_str(), backup.c_str()) == 0;
    auto discard = [&] {
        ::unlink(passwordTemp.c_str());
        ::unlink(settingsTemp.c_str());
        if (hadPassword) {
            ::unlink(backup.c_str());
        }
    };
    if (::rename(passwordTemp.c_str(), passwordPath.c_str()) != 0) {
        reason = ErrorText("cannot replace " + passwordPath, errno);
        discard();
        return false;
    }
    if (::rename(settingsTemp.c_str(), settingsPath.c_str()) != 0) {
        reason = ErrorText("cannot replace " + settingsPath, errno);
        if (hadPassword) {
            ::rename(backup.c_str(), passwordPath.c_str());
        } else {
            ::unlink(passwordPath.c_str());
        }
        discard();
        return false;
    }
    if (hadPassword) {
        ::unlink(backup.c_str());
    }
    SyncFolder(configDir_);
    return true;
}

}  // namespace quill
