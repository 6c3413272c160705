// Where the upgrade user name and password live between runs, shared by the window and the CLI.
//
// The user name is kept in the per-user settings file $XDG_CONFIG_HOME/Quillmere/settings.conf
// (~/.config when XDG_CONFIG_HOME is unset). The password is kept in the desktop's secret store
// when one answers, otherwise in $XDG_CONFIG_HOME/Quillmere/password, created with mode 0600.
// Nothing here prints, logs or shows the password. Load() falls back to the built-in defaults
// for whatever is not stored (or cannot be read as a valid value).
#pragma once

#include <string>

#include "upgrade/credentials.h"

namespace quill {

class SettingsStore {
  public:
    // `configDir` is the folder that holds the files; "" means DefaultConfigDir().
    explicit SettingsStore(std::string configDir = {});

    // The stored credentials, the defaults where nothing valid is stored.
    UpgradeCredentials Load() const;
    // Stores both. Writes go to a temporary file that replaces the old one, so nothing
    // half-written is ever kept. False with a one-line reason in *why on failure.
    bool Save(const UpgradeCredentials& credentials, std::string* why = nullptr) const;

    const std::string& configDir() const { return configDir_; }
    static std::string DefaultConfigDir();

  private:
    std::string configDir_;
};

}  // namespace quill
