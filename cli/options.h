// The command line of quillmere-cli, parsed into one value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/refusal.h"
#include "link/frontend.h"
#include "link/port_discovery.h"

namespace quill::cli {

enum class Command { Upgrade, Fleet, SetCredentials, ListPorts, Help, Version };

struct Options {
    Command command = Command::Upgrade;
    LinkSettings link;                // mode, port name and baud index, or address/host, port
    std::optional<std::string> user;  // --user
    std::optional<std::string> passwordFile;  // --password-file; "-" is standard input
    bool json = false;
    bool quiet = false;
    std::optional<std::string> trace;  // --trace FILE
    // --sha256 HEX, in lower case: the image must have this SHA-256, else nothing is opened.
    std::optional<std::string> sha256;
    std::string firmware;

    // --fleet FILE and its companions; --baud is then the rate of serial readers that give none.
    std::string fleetFile;
    int jobs = 8;         // --jobs: upgrades at once
    int maxFailures = 0;  // --max-failures: no new start once this many failed; 0 = no limit
    // --max-failures P%: no new start once a wave's failures reach P percent of the readers that
    // wave upgrades; 0 = none. Either this or maxFailures is given, never both.
    int maxFailuresPercent = 0;
    int retries = 0;      // --retries: further attempts after an unopened link or a failed transfer
    int retryDelayMs = 2000;  // --retry-delay: the first back-off; it doubles with each retry
    std::optional<std::string> journal;  // --journal FILE
    bool force = false;                  // --force: upgrade readers the journal has done
    // --wait-back SECONDS: after a successful upgrade over TCP, wait this long at most for the
    // reader to restart and come back (a fleet's next wave waits for it); 0 = no wait.
    int waitBackMs = 0;
    // --pause-after-wave N: after wave N, ask on the terminal whether to go on; without one,
    // end there. 0 = no pause.
    int pauseAfterWave = 0;
    bool dryRun = false;                  // --dry-run: check and probe, send nothing
    std::optional<std::string> traceDir;  // --trace-dir DIR: one trace per reader attempt
};

inline constexpr int kMaxJobs = 256;
inline constexpr int kMaxRetries = 20;
inline constexpr int kMaxPauseWave = 4096;  // a fleet file holds at most 4096 readers

// The parse result: the options, or a one-line error (no connection may be attempted then).
struct ParseResult {
    std::optional<Options> options;
    std::string error;
};

// Parses argv[1..]. Accepts "--flag VALUE" and "--flag=VALUE"; "--" ends the flags. A --serial
// name under /dev/serial/by-id (with or without the folder) becomes that link's path, looked up
// in `roots`.
ParseResult ParseOptions(const std::vector<std::string>& args, const DiscoveryRoots& roots = {});

struct ParseState;  // a parse in progress, inside ParseOptions

// One flag of the command line: its spelling, the value it takes, its entry in --help and what
// it does with its value. ParseOptions goes by this table; --help is printed from it, in its
// order; docs/cli.md and the man page list the same flags.
struct Flag {
    // Takes the flag's value (empty for a flag without one) into the parse: nothing when taken,
    // else the reason it is refused (Needs: "--jobs needs a whole number from 1 to 256").
    using Take = std::function<Refusal(const Flag&, std::string_view value, ParseState&)>;

    std::string spelling;       // "--tcp"
    std::string argument = {};  // the value's name ("HOST:PORT"); "" for a flag that takes none
    std::string help = {};      // its text in --help; each "\n" starts a further line
    // What a flag with a value needs, as "--FLAG needs " says it when the value is missing.
    std::string needs = {};
    bool fleetOnly = false;           // refused without --fleet
    bool withListPorts = false;       // may stand beside --list-ports
    bool withSetCredentials = false;  // may stand beside --set-credentials
    Take take = {};
};

// The flags in their --help order. A flag with a value may be given once; one without a value
// refuses "--flag=VALUE".
const std::vector<Flag>& FlagTable();

// The text --help prints: the synopsis, the table's flags and the exit statuses. docs/cli.md
// carries the same text.
const char* HelpText();

// True when `args` hold --json before any "--": an argument error is then reported as JSON too.
bool WantsJson(const std::vector<std::string>& args);

// HOST:PORT into `link` (mode Tcp, address or host name, port), or the reason it is refused.
// `where` names the value in the reason ("--tcp", or the word of a fleet file in quotes). A host
// of digits and dots only must be a dotted IPv4 address (four numbers 0..255 without leading
// zeros): the resolver would take "10.0.4" or "127.0.0.010" for other addresses.
Refusal ParseTcp(std::string_view value, LinkSettings& link, std::string_view where = "--tcp");
// One of the five rates into its index, or the reason it is refused.
Refusal ParseBaud(std::string_view value, std::int32_t& index);

}  // namespace quill::cli
