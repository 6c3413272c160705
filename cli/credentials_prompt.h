// The CLI's side of the upgrade credentials: --set-credentials (prompted on a terminal, two lines
// from a pipe) and the password of --password-file. The password is never echoed or printed.
#pragma once

#include <string>

namespace quill::cli {

// --set-credentials. On a terminal: the user name (Enter keeps the current one, shown in the
// prompt), then the password twice without echo. From a pipe: two lines, the user name and the
// password. Every value is checked with the same rules and words as the window's credentials
// dialog, and nothing is stored when either is refused. Returns the exit status: 0 stored,
// 2 refused, 1 the store failed.
int SetCredentials();

// The password from --password-file: the first line of the file, or of standard input for "-"
// (prompted without echo when that is a terminal). False with a one-line reason in `why`.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& why);

}  // namespace quill::cli
