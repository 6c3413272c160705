// The command line of quillmere-cli, parsed into one value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "link/frontend.h"

namespace quill::cli {

enum class Command { Upgrade, SetCredentials, Help };

struct Options {
    Command command = Command::Upgrade;
    LinkSettings link;                // mode, port name and baud index, or address/host, port
    std::optional<std::string> user;  // --user
    std::optional<std::string> passwordFile;  // --password-file; "-" is standard input
    bool json = false;
    bool quiet = false;
    std::string firmware;
};

// The parse result: the options, or a one-line error (no connection may be attempted then).
struct ParseResult {
    std::optional<Options> options;
    std::string error;
};

// Parses argv[1..]. Accepts "--flag VALUE" and "--flag=VALUE"; "--" ends the flags.
ParseResult ParseOptions(const std::vector<std::string>& args);

// The text --help prints; docs/cli.md carries the same text.
const char* HelpText();

}  // namespace quill::cli
