// The upgrade password in the desktop's Secret Service (GNOME Keyring, KWallet), under the
// attributes application=quillmere and user=NAME, with every call bounded in time.
//
// Every call runs asynchronously on a main context of its own, pushed as this thread's default
// for the length of the call, and is waited for at most kKeyringTimeoutMs; then it is cancelled
// and the caller treats the keyring as absent. The window's own event loop is not entered, so
// nothing of the operator's is handled while the keyring is asked. Without a session bus nothing
// is asked at all, and libsecret is not even loaded.
#pragma once

#include <optional>
#include <string>

#include "settings/settings_result.h"

namespace quill {

// No call to the Secret Service waits longer than this; then the file serves.
inline constexpr int kKeyringTimeoutMs = 2000;

// What a lookup found: the password (nothing when the keyring holds none for the name), or
// why the keyring could not be asked.
struct KeyringLookupResult {
    std::optional<std::string> password;
    std::optional<SettingsError> problem;
};

KeyringLookupResult KeyringLookup(const std::string& user);
// Nothing once the keyring has confirmed the store; else why it did not take the password.
std::optional<SettingsError> KeyringStore(const std::string& user, const std::string& password);
// Removes the item of `user`, if a keyring answers; what it says is not needed.
void KeyringClear(const std::string& user);

}  // namespace quill
