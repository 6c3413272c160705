// The CLI's side of the upgrade credentials: --set-credentials (prompted on a terminal, two lines
// from a pipe) and the password of --password-file. The password is never echoed or printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quill::cli {

// --set-credentials. On a terminal: the user name (Enter keeps the current one, shown in the
// prompt), then the password twice without echo. From a pipe: two lines, the user name and the
// password. Every value is checked with the same rules and words as the window's credentials
// dialog, and nothing is stored when either is refused. Returns the exit status: 0 stored,
// 2 refused, 1 the store failed.
int SetCredentials();

// What reading --password-file came to: the password, or why there is none.
struct PasswordFileRead {
    enum class Error : std::uint8_t {
        None,
        CannotOpen,  // the file would not open (osError)
        CannotRead,  // no line could be read from it, or from standard input
    };
    std::string password;  // the first line, when ok(); the secret: never print it
    Error error = Error::None;
    int osError = 0;

    bool ok() const { return error == Error::None; }
};

// The password from --password-file: the first line of the file, or of standard input for "-"
// (prompted without echo when that is a terminal).
PasswordFileRead ReadPasswordFile(const std::string& path);

// The one line of a failed read of `path` ("cannot read the password file PATH: REASON", "cannot
// read the password from standard input"); nothing for a read that brought the password.
std::optional<std::string> PasswordFileText(const PasswordFileRead& read, const std::string& path);

}  // namespace quill::cli
