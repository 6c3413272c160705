// A check on --password-file before it is read.
#pragma once

#include <string>

namespace quill::cli {

// "" unless `path` (not "-") names a file that users other than its owner may read; then a
// warning line saying so and how to make it private. The upgrade goes on either way.
std::string PasswordFileWarning(const std::string& path);

}  // namespace quill::cli
