// What the credentials store reports: one error type for every file and keyring call of the
// store, with SettingsText for its one line, and SettingsResult for what a call of the store found
// or did.
#pragma once

#include <optional>
#include <string>

#include "upgrade/credentials.h"

namespace quill {

// Why a file or the keyring could not serve. `subject` is the path the line names, or the words
// of the check, the loader or the keyring; `osError` the errno of a failed system call.
struct SettingsError {
    enum class Kind {
        InvalidCredentials,  // subject: the check's reason
        CannotCreateFolder,  // subject: the folder
        NotAFolder,          // subject: the folder
        CannotCreate,        // subject: the file
        CannotWrite,         // subject: the file
        NoTemporaryName,     // subject: the file the temporary name would stand beside
        CannotReplace,       // subject: the file
        NoSessionBus,
        NoKeyringLibrary,  // subject: the loader's words
        KeyringSilent,     // no answer within kKeyringTimeoutMs
        KeyringRefused,    // subject: the keyring's words
        KeyringDidNotStore,
    };
    Kind kind;
    std::string subject = {};
    int osError = 0;
};

// The one line for the operator: "cannot replace /home/u/.config/Quillmere/password: Is a
// directory", "no session bus", ...
std::string SettingsText(const SettingsError& error);

// Where the password lives between runs.
enum class PasswordPlace {
    None,     // nothing stored: the default serves
    Keyring,  // the desktop's Secret Service
    File,     // the 0600 file beside the settings
};

// What one call of the store found (Load, LoadUserName) or did (Save).
struct SettingsResult {
    // Load: the stored credentials, the defaults where nothing valid is stored (LoadUserName:
    // the stored user name with the default password). Save: the credentials it was given.
    UpgradeCredentials credentials;
    // Save: why nothing was stored; the earlier pair stays whole. Load never fails.
    std::optional<SettingsError> failure;
    // Where the password was found or put.
    PasswordPlace place = PasswordPlace::None;
    // A valid user name was found in the settings file (Load, LoadUserName).
    bool userStored = false;
    // Why the keyring was not used: it could not be asked ("no session bus", a time-out, the
    // service's error), or it did not take the password.
    std::optional<SettingsError> keyringProblem;
    // One line for the operator when the password had to go to, or stay in, the file because
    // no keyring took it.
    std::optional<std::string> notice;
};

}  // namespace quill
