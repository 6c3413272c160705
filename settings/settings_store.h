// Where the upgrade user name and password live between runs, shared by the window and the CLI.
//
// The user name is kept in the per-user settings file $XDG_CONFIG_HOME/Quillmere/settings.conf
// (~/.config when XDG_CONFIG_HOME is unset). The password is kept in the desktop's secret store
// (the Secret Service: GNOME Keyring, KWallet) under the attributes application=quillmere and
// user=NAME. Where no Secret Service answers within kKeyringTimeoutMs (no session bus, no
// service on it, a locked keyring whose unlock prompt nobody answers), it is kept in
// $XDG_CONFIG_HOME/Quillmere/password instead, created with mode 0600, and the result's notice
// says so. A password found in that file while a keyring answers is moved into the keyring; the
// file is removed only after the keyring has confirmed the store.
//
// Nothing here prints, logs or shows the password. Load() falls back to the built-in defaults
// for whatever is not stored (or cannot be read as a valid value).
#pragma once

#include <string>

#include "settings/keyring.h"
#include "settings/settings_result.h"
#include "upgrade/credentials.h"

namespace quill {

class SettingsStore {
  public:
    // `configDir` is the folder that holds the files; "" means DefaultConfigDir().
    explicit SettingsStore(std::string configDir = {});

    // The stored credentials, the defaults where nothing valid is stored; where the password
    // was found, and why the keyring could not be asked when it could not.
    SettingsResult Load() const;
    // The stored user name (or the default) alone, with the default password; never asks the
    // keyring.
    SettingsResult LoadUserName() const;
    // Stores both: the password into the keyring when one answers, else into the file. Each file
    // is written whole to a temporary file that replaces the old one, so nothing half-written is
    // ever kept; a failure leaves the earlier pair as it was.
    SettingsResult Save(const UpgradeCredentials& credentials) const;

    const std::string& configDir() const { return configDir_; }
    static std::string DefaultConfigDir();

  private:
    std::string configDir_;
};

}  // namespace quill
