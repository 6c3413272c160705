// For the preloaded shims of the CLI tests: whether a descriptor is the file a test named.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quill::testing {

// True when `fd` is open on the path given in the environment variable `variable`.
inline bool IsNamedFile(int fd, const char* variable) {
    const char* named = std::getenv(variable);
    if (named == nullptr) {
        return false;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    return std::strcmp(target, named) == 0;
}

}  // namespace quill::testing
