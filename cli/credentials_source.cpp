/*
 * Turns a CredentialsSource into the words the command-line tool prints about where a run's user
 * name and password came from. The two Name functions give short labels, and DescribeCredentials
 * builds the full sentence. KeyringAdvice adds a hint only when the keyring failed and the
 * built-in password stands in, and CredentialsLines puts the sentence and that hint together for
 * printing. RefusalNote extends a refusal's reason when the built-in password was used.
 */
#include "cli/credentials_source.h"


namespace quill::cli {

const char* UserSourceName(CredentialsSource::User user) {
    switch (user) {
        case CredentialsSource::User::Flag:
            return "--user";
        case CredentialsSource::User::Settings:
            return "settings";
        // Default breaks out to share the fallback return below, which also serves any value
        // outside the enum.
        case CredentialsSource::User::Default:
            break;
    }
    return "default";
}

const char* PasswordSourceName(CredentialsSource::Password password) {
    switch (password) {
        case CredentialsSource::Password::PasswordFile:
            return "--password-file";
        case CredentialsSource::Password::Keyring:
            return "keyring";
        case CredentialsSource::Password::File:
            return "file";
        case CredentialsSource::Password::Default:
            break;
    }
    return "default";
}

std::string DescribeCredentials(const CredentialsSource& s) {
    using User = CredentialsSource::User;
    using Password = CredentialsSource::Password;
    std::string text = "credentials: ";
    // Two defaults collapse into one phrase; otherwise each half is named, so User::Flag with
    // Password::Keyring gives "credentials: the user name from --user, the password from the
    // keyring".
    if (s.user == User::Default && s.password == Password::Default) {
        text += "the user name and the password from the built-in defaults";
    } else {
        text += "the user name from ";
        switch (s.user) {
            case User::Flag:
                text += "--user";
                break;
            case User::Settings:
                text += "the settings file " + s.settingsFile;
                break;
            case User::Default:
                text += "the built-in default";
                break;
        }
        text += ", the password from ";
        switch (s.password) {
            case Password::PasswordFile:
                // "-" is named as standard input rather than as a file called "-".
                text += s.passwordFile == "-" ? std::string("standard input (--password-file -)")
                                              : "--password-file " + s.passwordFile;
                break;
            case Password::Keyring:
                text += "the keyring";
                break;
            case Password::File:
                text += "the file " + s.storedPassword;
                break;
            case Password::Default:
                text += "the built-in default";
                break;
        }
    }
    // The keyring's problem is appended in either branch, whatever the sources were.
    if (s.keyringProblem) {
        text += " (the keyring could not be asked: " + SettingsText(*s.keyringProblem) + ")";
    }
    return text;
}

std::string KeyringAdvice(const CredentialsSource& s) {
    // Advice is given only when both hold: the keyring failed and the password fell back to
    // Default. A password from --password-file, the keyring or a file needs none.
    if (!s.keyringProblem || s.password != CredentialsSource::Password::Default) {
        return {};
    }
    return "the keyring could not be asked (" + SettingsText(*s.keyringProblem) +
           "), so a password stored there from the window is not used; give the password with "
           "--password-file FILE, or run quillmere-cli inside the desktop session";
}

std::vector<std::string> CredentialsLines(const CredentialsSource& source) {
    std::vector<std::string> lines = {DescribeCredentials(source)};
    if (std::string advice = KeyringAdvice(source); !advice.empty()) {
        lines.push_back(std::move(advice));
    }
    return lines;
}

std::string RefusalNote(const CredentialsSource& s) {
    // Any password other than the built-in default adds nothing to a refusal.
    if (s.password != CredentialsSource::Password::Default) {
        return {};
    }
    std::string note = "; the password came from the built-in default";
    if (s.keyringProblem) {
        note += " (the keyring could not be asked: " + SettingsText(*s.keyringProblem) + ")";
    }
    return note;
}

}  // namespace quill::cli
