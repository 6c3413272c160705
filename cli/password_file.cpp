/*
 * Warns only for a regular file whose group or other read bit is set; standard input, a path that
 * cannot be stat'ed and a non-regular file give "". Example: mode 0644 gives "(mode 0644)".
 */
#include "cli/password_file.h"

#include <sys/stat.h>

#include <cstdio>

namespace quill::cli {

std::string PasswordFileWarning(const std::string& path) {
    struct stat st {};
    if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
        return {};
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "warning: the password file " + path + " can be read by other users (mode " + mode +
           "); make it private with: chmod 600 " + path;
}

}  // namespace quill::cli
