#include "settings/settings_store.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "settings/atomic_file.h"

// Files in the settings folder (mode 0700):
//   settings.conf  lines of key=value; "user=NAME" is the upgrade user name. Blank lines and
//                  lines starting with '#' are ignored, and so are unknown keys; the last "user="
//                  line wins. The value is taken exactly as written (no trimming).
//   password       the upgrade password followed by one newline, mode 0600; only while no
//                  keyring answers (it is moved into the keyring as soon as one does).
// Both are written whole (settings/atomic_file.h), so a reader sees either the old or the new
// content, never a part.

namespace quill {
namespace {

constexpr const char* kSettingsFile = "settings.conf";
constexpr const char* kPasswordFile = "password";

std::string SettingsContent(const std::string& user) {
    return "# Quillmere settings\nuser=" + user + "\n";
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

// The password in the file, when it holds a valid one.
std::optional<std::string> StoredPassword(const std::string& dir) {
    auto content = ReadSmallFile(dir + "/" + kPasswordFile);
    if (!content) {
        return std::nullopt;
    }
    if (!content->empty() && content->back() == '\n') {
        content->pop_back();
    }
    // A second line means the file is not one we wrote; CheckPassword refuses it because a
    // newline is not printable.
    if (!UpgradeCredentials::CheckPassword(*content).ok()) {
        return std::nullopt;
    }
    return content;
}

// Writes the pair to the files: both are complete on disk before either replaces the old one.
// The old password stays reachable under a second name until the user name is in place too, so
// a failure between the two renames can put it back: the pair is always the old one or the new
// one.
std::optional<SettingsError> WritePair(const std::string& dir,
                                       const UpgradeCredentials& credentials) {
    const std::string settingsPath = dir + "/" + kSettingsFile;
    const std::string passwordPath = dir + "/" + kPasswordFile;
    auto settingsTemp = WriteTemporary(settingsPath, SettingsContent(credentials.user()));
    if (auto* error = std::get_if<SettingsError>(&settingsTemp)) {
        return std::move(*error);
    }
    const std::string& settingsName = std::get<std::string>(settingsTemp);
    auto passwordTemp = WriteTemporary(passwordPath, credentials.password() + "\n");
    if (auto* error = std::get_if<SettingsError>(&passwordTemp)) {
        ::unlink(settingsName.c_str());
        return std::move(*error);
    }
    const std::string& passwordName = std::get<std::string>(passwordTemp);
    const std::string backup = passwordPath + ".old." + std::to_string(::getpid());
    ::unlink(backup.c_str());
    const bool hadPassword = ::link(passwordPath.c_str(), backup.c_str()) == 0;
    auto discard = [&] {
        ::unlink(passwordName.c_str());
        ::unlink(settingsName.c_str());
        if (hadPassword) {
            ::unlink(backup.c_str());
        }
    };
    if (auto error = ReplaceWith(passwordName, passwordPath)) {
        discard();
        return error;
    }
    if (auto error = ReplaceWith(settingsName, settingsPath)) {
        if (hadPassword) {
            ::rename(backup.c_str(), passwordPath.c_str());
        } else {
            ::unlink(passwordPath.c_str());
        }
        discard();
        return error;
    }
    if (hadPassword) {
        ::unlink(backup.c_str());
    }
    SyncFolder(dir);
    return std::nullopt;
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

SettingsResult SettingsStore::LoadUserName() const {
    SettingsResult result;
    if (auto stored = StoredUser(configDir_);
        stored && UpgradeCredentials::CheckUserName(*stored).ok()) {
        result.userStored = true;
        // The name passed its check and the default password passes its own: Make takes both.
        result.credentials = UpgradeCredentials::Make(*stored, result.credentials.password())
                                 .value_or(UpgradeCredentials());
    }
    return result;
}

SettingsResult SettingsStore::Load() const {
    SettingsResult result = LoadUserName();
    const std::string user = result.credentials.user();
    std::string password = result.credentials.password();
    const std::string passwordPath = configDir_ + "/" + kPasswordFile;
    if (const auto inFile = StoredPassword(configDir_)) {
        // The file is only written while no keyring answers, so it is newer than anything the
        // keyring holds: it moves there, and goes once the keyring has confirmed the store.
        password = *inFile;
        result.place = PasswordPlace::File;
        if (auto refused = KeyringStore(user, *inFile)) {
            result.notice = SettingsText(*refused) + "; the password is kept in " + passwordPath;
            result.keyringProblem = std::move(refused);
        } else {
            ::unlink(passwordPath.c_str());
            SyncFolder(configDir_);
            result.place = PasswordPlace::Keyring;
        }
    } else if (KeyringLookupResult found = KeyringLookup(user);
               found.password && UpgradeCredentials::CheckPassword(*found.password).ok()) {
        password = std::move(*found.password);
        result.place = PasswordPlace::Keyring;
    } else {
        result.keyringProblem = std::move(found.problem);
    }
    // Both values passed their checks, so Make cannot refuse them.
    result.credentials = UpgradeCredentials::Make(user, password).value_or(UpgradeCredentials());
    return result;
}

SettingsResult SettingsStore::Save(const UpgradeCredentials& credentials) const {
    SettingsResult result;
    result.credentials = credentials;
    const auto fail = [&](SettingsError error) {
        result.failure = std::move(error);
        return result;
    };
    // An UpgradeCredentials is valid by construction; check again so that nothing a caller
    // could have bypassed ever reaches the files.
    if (const MadeCredentials again =
            UpgradeCredentials::Make(credentials.user(), credentials.password());
        !again) {
        return fail({SettingsError::Kind::InvalidCredentials, *CredentialText(again.check())});
    }
    if (auto error = MakeFolders(configDir_)) {
        return fail(std::move(*error));
    }
    const std::string previousUser = LoadUserName().credentials.user();
    // What the keyring holds for this name now, to put back if the name cannot be written.
    const KeyringLookupResult before = KeyringLookup(credentials.user());
    std::optional<SettingsError> refused =
        before.problem ? before.problem : KeyringStore(credentials.user(), credentials.password());
    if (!refused) {
        if (auto error = WriteWhole(configDir_, configDir_ + "/" + kSettingsFile,
                                    SettingsContent(credentials.user()))) {
            // The new password must not stay behind the old name.
            if (before.password) {
                KeyringStore(credentials.user(), *before.password);
            } else {
                KeyringClear(credentials.user());
            }
            return fail(std::move(*error));
        }
        ::unlink((configDir_ + "/" + kPasswordFile).c_str());  // no copy in clear text
        SyncFolder(configDir_);
        if (previousUser != credentials.user()) {
            KeyringClear(previousUser);
        }
        result.place = PasswordPlace::Keyring;
        return result;
    }
    if (auto error = WritePair(configDir_, credentials)) {
        return fail(std::move(*error));
    }
    result.place = PasswordPlace::File;
    result.notice = SettingsText(*refused) + "; the password is kept in " + configDir_ + "/" +
                    kPasswordFile + " (readable by you only)";
    result.keyringProblem = std::move(refused);
    return result;
}

}  // namespace quill
