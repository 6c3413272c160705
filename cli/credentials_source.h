// Where the upgrade credentials of a run came from, told to the operator. A run over SSH, from
// cron or from Ansible has no desktop session and cannot ask the keyring; without a word it would
// go on with the built-in password, and every reader would refuse it.
//
// Nothing here holds or prints the password itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/settings_result.h"

namespace quill::cli {

struct CredentialsSource {
    enum class User { Flag, Settings, Default };
    enum class Password { PasswordFile, Keyring, File, Default };
    User user = User::Default;
    Password password = Password::Default;
    std::string passwordFile;    // --password-file as given ("-" is standard input)
    std::string settingsFile;    // the settings file a stored user name came from
    std::string storedPassword;  // the private file beside it that held the password
    // Why the keyring could not be asked ("no session bus", its time-out, the service's error);
    // nothing when it answered, with or without a password, or was not needed.
    std::optional<SettingsError> keyringProblem;
};

// "--user", "settings", "default".
const char* UserSourceName(CredentialsSource::User user);
// "--password-file", "keyring", "file", "default".
const char* PasswordSourceName(CredentialsSource::Password password);

// One line for standard error, without the program's prefix: where the user name and the
// password came from ("credentials: the user name from ..., the password from the keyring").
std::string DescribeCredentials(const CredentialsSource& source);

// "" unless the keyring could not be asked and the built-in password serves; then one line that
// says so and names the ways out (--password-file, or running inside the desktop session).
std::string KeyringAdvice(const CredentialsSource& source);

// The lines for standard error, without the program's prefix: DescribeCredentials, then the
// KeyringAdvice where there is one. Said once, when the link is about to be opened (a run that
// stops at its firmware file or arguments says nothing of them).
std::vector<std::string> CredentialsLines(const CredentialsSource& source);

// What a refusal's reason gains: "; the password came from the built-in default" (with the
// keyring's problem when it could not be asked) where that is so, "" otherwise.
std::string RefusalNote(const CredentialsSource& source);

}  // namespace quill::cli
