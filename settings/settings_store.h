// Where the upgrade user name and password live between runs, shared by the window and the CLI.
//
// The user name is kept in the per-user settings file $XDG_CONFIG_HOME/Quillmere/settings.conf
// (~/.config when XDG_CONFIG_HOME is unset). The password is kept in the desktop's secret store
// (the Secret Service: GNOME Keyring, KWallet) under the attributes application=quillmere and
// user=NAME. Where no Secret Service answers within kKeyringTimeoutMs (no session bus, no
// service on it, a locked keyring whose unlock prompt nobody answers), it is kept in
// $XDG_CONFIG_HOME/Quillmere/password instead, created with mode 0600, and notice() says so. A
// password found in that file while a keyring answers is moved into the keyring; the file is
// removed only after the keyring has confirmed the store.
//
// Nothing here prints, logs or shows the password. Load() falls back to the built-in defaults
// for whatever is not stored (or cannot be read as a valid value).
#pragma once

#include <string>

#include "upgrade/credentials.h"

namespace quill {

// No call to the Secret Service waits longer than this; then the file serves.
inline constexpr int kKeyringTimeoutMs = 2000;

enum class PasswordPlace {
    None,     // nothing stored: the default serves
    Keyring,  // the desktop's Secret Service
    File,     // the 0600 file beside the settings
};

class SettingsStore {
  public:
    // `configDir` is the folder that holds the files; "" means DefaultConfigDir().
    explicit SettingsStore(std::string configDir = {});

    // The stored credentials, the defaults where nothing valid is stored.
    UpgradeCredentials Load() const;
    // The stored user name (or the default) alone; never asks the keyring.
    std::string LoadUserName() const;
    // Stores both: the password into the keyring when one answers, else into the file. The
    // user name file is written whole to a temporary file that replaces the old one, so nothing
    // half-written is ever kept. False with a one-line reason in *why on failure.
    bool Save(const UpgradeCredentials& credentials, std::string* why = nullptr) const;

    // Where the last Load found, or the last Save put, the password.
    PasswordPlace lastPlace() const { return place_; }
    // One line for the operator when the last Load or Save had to use the file because no
    // keyring answered (or after a migration that the keyring did not confirm); "" otherwise.
    const std::string& notice() const { return notice_; }
    // Why the last Load could not ask the keyring ("no session bus", a time-out, the service's
    // error); "" when it answered (with or without a password) or was not asked.
    const std::string& keyringProblem() const { return keyringProblem_; }
    // True when the last Load or LoadUserName found a valid user name in the settings file.
    bool userStored() const { return userStored_; }

    const std::string& configDir() const { return configDir_; }
    static std::string DefaultConfigDir();

  private:
    std::string configDir_;
    mutable PasswordPlace place_ = PasswordPlace::None;
    mutable std::string notice_;
    mutable std::string keyringProblem_;
    mutable bool userStored_ = false;
};

}  // namespace quill
