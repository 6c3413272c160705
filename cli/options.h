// The command line of quillmere-cli, parsed into one value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "link/frontend.h"
#include "link/port_discovery.h"

namespace quill::cli {

enum class Command { Upgrade, SetCredentials, ListPorts, Help };

struct Options {
    Command command = Command::Upgrade;
    LinkSettings link;                // mode, port name and baud index, or address/host, port
    std::optional<std::string> user;  // --user
    std::optional<std::string> passwordFile;  // --password-file; "-" is standard input
    bool json = false;
    bool quiet = false;
    std::optional<std::string> trace;  // --trace FILE
    std::string firmware;
};

// The parse result: the options, or a one-line error (no connection may be attempted then).
struct ParseResult {
    std::optional<Options> options;
    std::string error;
};

// Parses argv[1..]. Accepts "--flag VALUE" and "--flag=VALUE"; "--" ends the flags. A --serial
// name under /dev/serial/by-id (with or without the folder) becomes that link's path, looked up
// in `roots`.
ParseResult ParseOptions(const std::vector<std::string>& args, const DiscoveryRoots& roots = {});

// The text --help prints; docs/cli.md carries the same text.
const char* HelpText();

}  // namespace quill::cli
