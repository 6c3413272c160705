/*
 * Turns a SettingsError into the one line shown to the operator, choosing the wording by kind and
 * appending the system's text for errno where a system call failed.
 */
#include "settings/settings_result.h"

#include <cstring>

#include "settings/keyring.h"

namespace quill {

std::string SettingsText(const SettingsError& error) {
    using Kind = SettingsError::Kind;
    const auto withOsError = [&](const std::string& what) {
        // Appends the system text for osError, e.g. "cannot write /x/password.tmp.1.0: Permission
        // denied" for EACCES.
        return what + ": " + std::strerror(error.osError);
    };
    switch (error.kind) {
        case Kind::InvalidCredentials:
        case Kind::KeyringRefused:
            // These kinds carry their whole text in subject, taken from the check or from the
            // keyring.
            return error.subject;
        case Kind::CannotCreateFolder:
            return withOsError("cannot create the settings folder " + error.subject);
        case Kind::NotAFolder:
            return "the settings folder " + error.subject + " is not a folder";
        case Kind::CannotCreate:
            return withOsError("cannot create " + error.subject);
        case Kind::CannotWrite:
            return withOsError("cannot write " + error.subject);
        case Kind::NoTemporaryName:
            return "cannot find a free temporary name beside " + error.subject;
        case Kind::CannotReplace:
            return withOsError("cannot replace " + error.subject);
        case Kind::NoSessionBus:
            return "no session bus";
        case Kind::NoKeyringLibrary:
            return "cannot load the keyring library: " + error.subject;
        case Kind::KeyringSilent:
            // Integer division: 2000 ms prints as "2 s", and any remainder is dropped.
            return "no keyring answered within " + std::to_string(kKeyringTimeoutMs / 1000) + " s";
        case Kind::KeyringDidNotStore:
            return "the keyring did not store the password";
    }
    // Reached only for a kind value outside the listed ones, since every case returns.
    return error.subject;
}

}  // namespace quill
