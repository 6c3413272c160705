// What the CLI's checks of its input come to (a flag's value, a fleet file's target, the image's
// digest, the trace folder): nothing when it may be used, else the reason it is refused, in the
// words the operator reads after "quillmere-cli: ".
#pragma once

#include <optional>
#include <string>

namespace quill::cli {

using Refusal = std::optional<std::string>;

}  // namespace quill::cli
