/*
 * Turns the command-line arguments into Options and a Command, driven by a table of Flag rows.
 * Each row carries the flag's spelling, its value name, its help and an error phrase, plus a take
 * function that checks the value and writes it into the ParseState's Options. ParseOptions first
 * looks for a bare --help or --version. It then walks the arguments, finds each flag's row,
 * collects its value, calls take and records the spelling as given. Last, it checks which flags
 * were combined and picks the command. The --help text and the list of fleet-only flags are built
 * from the same table, so a new row appears in both.
 */
#include "cli/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "link/port_discovery.h"
#include "link/serial_names.h"
#include "upgrade/firmware_file.h"

namespace quill::cli {
namespace {

// --help: the synopsis, then one entry per row of the flag table, then the exit statuses.
constexpr std::string_view kHelpHead =
    "Usage:\n"
    "  quillmere-cli (--tcp HOST:PORT | --serial DEVICE [--baud RATE]) [--user NAME]\n"
    "                [--password-file FILE] [--json] [--quiet] [--trace FILE]\n"
    "                [--sha256 HEX] [--wait-back SECONDS] FIRMWARE\n"
    "  quillmere-cli --fleet FILE [--jobs N] [--max-failures K|P%] [--retries N]\n"
    "                [--retry-delay SECONDS] [--journal FILE] [--force]\n"
    "                [--pause-after-wave N] [--dry-run] [--trace-dir DIR] [--baud RATE]\n"
    "                [--wait-back SECONDS] [--user NAME] [--password-file FILE] [--json]\n"
    "                [--quiet] [--sha256 HEX] FIRMWARE\n"
    "  quillmere-cli --list-ports [--json]\n"
    "  quillmere-cli --set-credentials\n"
    "  quillmere-cli --help | --version\n"
    "\n"
    "Loads the firmware image FIRMWARE (at most 75776 bytes) into a UHF RFID reader.\n"
    "\n";
// The usage text names the image limit as a literal; it must be the engine's.
static_assert(kMaxImageBytes == 75776, "the usage text says \"at most 75776 bytes\"");
// Every exit status the tool uses, printed after the flag entries.
constexpr std::string_view kHelpTail =
    "\n"
    "Exit status: 0 success, 1 the reader refused or the transfer failed (fleet: any\n"
    "reader failed), 2 bad arguments or firmware file, 3 the link could not be opened,\n"
    "4 the outcome could not be written to standard output, 5 a fleet's journal could\n"
    "not be written whole, 129, 130 or 143 interrupted by SIGHUP, SIGINT or SIGTERM.\n";
// A flag's help text begins in this column; its later lines are indented as far.
constexpr std::size_t kHelpColumn = 24;

// The length is checked first, so at most five digits reach from_chars. from_chars refuses a
// leading '+' or whitespace, and "-1" parses but fails the lower bound. Example: "00080" gives 80,
// while "65536" is refused.
bool ParsePort(std::string_view text, std::int32_t& port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

// Only letters, digits, '-' and '.' are allowed, at most 253 characters, and the name may not
// begin with '-' or '.'.
bool LooksLikeHostName(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') {
        return false;
    }
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

Refusal ParseTcp(std::string_view value, LinkSettings& link, std::string_view where) {
    const std::string in = " in " + std::string(where);
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) {
        return "--tcp needs HOST:PORT, got \"" + std::string(value) + "\"";
    }
    const std::string host(value.substr(0, colon));
    if (!ParsePort(value.substr(colon + 1), link.tcpPort)) {
        return "the port" + in + " must be a number from 1 to 65535";
    }
    in_addr parsed{};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&parsed.s_addr);
        std::copy(bytes, bytes + 4, link.address.begin());
        link.host.clear();
    } else if (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos) {
        return "the host" + in +
               " is no dotted IPv4 address: four numbers from 0 to 255, without leading zeros";
    } else if (LooksLikeHostName(host)) {
        link.host = host;
    } else {
        return "the host" + in + " must be a dotted IPv4 address or a host name";
    }
    link.mode = LinkMode::Tcp;
    return {};
}

// BaudIndexOfRate answers a negative number for an unknown rate. index is written only for a known
// one.
Refusal ParseBaud(std::string_view value, std::int32_t& index) {
    if (const std::int32_t found = BaudIndexOfRate(value); found >= 0) {
        index = found;
        return {};
    }
    return "unknown rate \"" + std::string(value) + "\" for --baud (" + BaudRateList() + ")";
}

namespace {

// A whole number from min to max.
bool ParseCount(std::string_view text, int min, int max, int& out) {
    // The whole text must be consumed and min and max are inclusive. Example: "12x" stops early
    // and "99999999999" overflows int, so both are refused. out is written only on success.
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
        value > max) {
        return false;
    }
    out = value;
    return true;
}

// Seconds with up to three decimals, 0 to 3600, into milliseconds.
bool ParseSeconds(std::string_view text, int& ms) {
    // Example: "1.5" gives whole 1, and its digits "5" are padded to "500", so ms is 1500. ".5"
    // has an empty whole part and "2." has no digits, so both are refused. "3600.5" is 3600500 ms,
    // which is over the limit. Since whole is at most 3600, the product fits an int.
    const std::size_t dot = text.find('.');
    int whole = 0;
    if (!ParseCount(text.substr(0, dot), 0, 3600, whole)) {
        return false;
    }
    int fraction = 0;
    if (dot != std::string_view::npos) {
        std::string digits(text.substr(dot + 1));
        if (digits.empty() || digits.size() > 3) {
            return false;
        }
        digits.append(3 - digits.size(), '0');
        if (!ParseCount(digits, 0, 999, fraction)) {
            return false;
        }
    }
    ms = whole * 1000 + fraction;
    return ms <= 3600 * 1000;
}

}  // namespace

// Runs before the parse, so a refused command line can still report its error as JSON. It looks
// only at raw arguments up to "--", with no flag table.
bool WantsJson(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--") {
            return false;
        }
        if (arg == "--json") {
            return true;
        }
    }
    return false;
}

// The parse in progress: the options so far and the flags given.
struct ParseState {
    // Checked by the serial flag's take, which resolves device names against these roots.
    const DiscoveryRoots& roots;
    Options options = {};
    // The views point at the spellings stored in the static FlagTable, which last as long as the
    // program does.
    std::set<std::string_view> given = {};  // the spellings of the flags given so far

    bool Given(std::string_view spelling) const { return given.count(spelling) != 0; }
};

namespace {

// "--jobs needs a whole number from 1 to 256": a value that is missing or not taken.
std::string Needs(const Flag& flag) {
    // Example: a Flag whose spelling is "--fleet" and whose needs is "a FILE" gives "--fleet needs
    // a FILE".
    return flag.spelling + " needs " + flag.needs;
}

// Takes the value into `target` as it stands; an empty one is refused when `refuseEmpty`.
template <typename Member>
Flag::Take Text(Member Options::*target, bool refuseEmpty) {
    // Works for a std::string member and for an optional one alike, since both accept a
    // std::string. --user leaves refuseEmpty false, so "--user=" is taken with an empty name.
    return [target, refuseEmpty](const Flag& flag, std::string_view value,
                                 ParseState& state) -> Refusal {
        if (refuseEmpty && value.empty()) {
            return Needs(flag);
        }
        state.options.*target = std::string(value);
        return std::nullopt;
    };
}

// ParseCount leaves the member as it was when it refuses.
Flag::Take Count(int Options::*target, int min, int max) {
    return
        [target, min, max](const Flag& flag, std::string_view value, ParseState& state) -> Refusal {
            return ParseCount(value, min, max, state.options.*target) ? Refusal() : Needs(flag);
        };
}

Flag::Take Seconds(int Options::*target) {
    return [target](const Flag& flag, std::string_view value, ParseState& state) -> Refusal {
        return ParseSeconds(value, state.options.*target) ? Refusal() : Needs(flag);
    };
}

// Taking the same flag twice only sets true twice, which is why value-less flags may repeat.
Flag::Take Set(bool Options::*target) {
    return [target](const Flag&, std::string_view, ParseState& state) -> Refusal {
        state.options.*target = true;
        return std::nullopt;
    };
}

// Nothing to set: the flag's presence is all (its row is among the flags given).
Refusal Present(const Flag&, std::string_view, ParseState&) {
    // --list-ports and --set-credentials use this. ParseOptions reads their presence through
    // ParseState::Given.
    return {};
}

// --help and --version are taken before the parse, bare and before any "--"; one the parse
// meets (after a flag that took "--" as its value) is refused as one with a value is.
Refusal TakenBeforeTheParse(const Flag& flag, std::string_view, ParseState&) {
    // Example: in "--user -- --help", the pre-scan stops at "--". --user then takes "--" as its
    // value, and the parse meets --help here and refuses it.
    return flag.spelling + " takes no value";
}

std::string CountRange(int min, int max) {
    // Example: CountRange(0, 5) gives "a whole number from 0 to 5".
    return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

// --max-failures K or P%: a whole number 0..max, or a whole percentage 1%..100%.
Flag::Take FailureLimit(int max) {
    // A trailing '%' selects the percentage, 1 to 100, so "0%" and a bare "%" are refused.
    // Anything else is a count from 0 to max. The two forms write different members, and since a
    // flag with a value is taken once, only one of them is set by a parse.
    return [max](const Flag& flag, std::string_view value, ParseState& state) -> Refusal {
        if (!value.empty() && value.back() == '%') {
            return ParseCount(value.substr(0, value.size() - 1), 1, 100,
                              state.options.maxFailuresPercent)
                       ? Refusal()
                       : Needs(flag);
        }
        return ParseCount(value, 0, max, state.options.maxFailures) ? Refusal() : Needs(flag);
    };
}

// --sha256: 64 hex digits, either case, kept in lower case as Sha256Hex writes them.
Refusal TakeSha256(const Flag& flag, std::string_view value, ParseState& state) {
    // Stored only after all 64 characters pass, so a refused value leaves sha256 as it was.
    if (value.size() != 64) {
        return Needs(flag);
    }
    std::string lower;
    for (const char c : value) {
        if (c >= '0' && c <= '9') {
            lower += c;
        } else if (c >= 'a' && c <= 'f') {
            lower += c;
        } else if (c >= 'A' && c <= 'F') {
            lower += static_cast<char>(c - 'A' + 'a');
        } else {
            return Needs(flag);
        }
    }
    state.options.sha256 = std::move(lower);
    return {};
}

// Shared by --retry-delay and --wait-back, the two flags that take Seconds.
constexpr std::string_view kSecondsRange = "SECONDS from 0 to 3600 (up to three decimals)";

// The rows appear in --help in this order. A row without an argument takes no value. The defaults
// quoted in the help come from a default-built Options, so the help follows any change to those
// defaults.
std::vector<Flag> MakeFlagTable() {
    const Options defaults;
    constexpr int kMaxFailures = 1000000;
    std::vector<Flag> flags;
    flags.push_back({.spelling = "--tcp",
                     .argument = "HOST:PORT",
                     .help = "connect to the reader at HOST (dotted IPv4 or host name),\n"
                             "PORT 1..65535",
                     .needs = "HOST:PORT",
                     .take = [](const Flag&, std::string_view value, ParseState& state) -> Refusal {
                         // No where text is passed here, so the fixed default from the header goes
                         // into ParseTcp's messages.
                         return ParseTcp(value, state.options.link);
                     }});
    flags.push_back({.spelling = "--serial",
                     .argument = "DEVICE",
                     .help = "use the serial port DEVICE: " + NamedPortRange() + " (" +
                             NamedPortDevice(1) + ".." + std::to_string(kNamedSerialPorts - 1) +
                             "),\n"
                             "a device path such as /dev/ttyUSB0, or a name from\n"
                             "/dev/serial/by-id (with or without the folder)",
                     .needs = "a DEVICE",
                     .take = [](const Flag&, std::string_view value, ParseState& state) -> Refusal {
                         // ResolveSerialName turns the given value into a device name or path
                         // against the discovery roots. Only the result is checked and stored.
                         const std::string device = ResolveSerialName(value, state.roots);
                         // A by-id name whose link is missing (the adapter is unplugged) is taken:
                         // the open then reports the missing device.
                         if (!IsSerialPortName(device) && !LooksLikeByIdName(device)) {
                             return "the serial DEVICE must be " + NamedPortRange() +
                                    ", a path starting with / or a name from /dev/serial/by-id "
                                    "(--list-ports shows them)";
                         }
                         state.options.link.portName = device;
                         return std::nullopt;
                     }});
    flags.push_back({.spelling = "--baud",
                     .argument = "RATE",
                     .help = BaudRateList() + " (default " +
                             std::to_string(BaudRateOfIndex(kDefaultBaudIndex)) + ")",
                     .needs = "a RATE",
                     .take = [](const Flag&, std::string_view value, ParseState& state) -> Refusal {
                         return ParseBaud(value, state.options.link.baudIndex);
                     }});
    flags.push_back({.spelling = "--user",
                     .argument = "NAME",
                     .help = "upgrade user name (default: the stored one)",
                     .needs = "a NAME",
                     .take = Text(&Options::user, false)});
    flags.push_back({.spelling = "--password-file",
                     .argument = "FILE",
                     .help = "read the upgrade password from the first line of FILE;\n"
                             "- reads standard input (default: the stored password)",
                     .needs = "a FILE (or - for standard input)",
                     .take = Text(&Options::passwordFile, true)});
    // withListPorts lets --json appear beside --list-ports. Every other row without that mark
    // makes --list-ports refuse.
    flags.push_back({.spelling = "--json",
                     .help = "print one JSON object instead of the outcome text",
                     .withListPorts = true,
                     .take = Set(&Options::json)});
    flags.push_back({.spelling = "--quiet",
                     .help = "no progress on standard error",
                     .take = Set(&Options::quiet)});
    flags.push_back({.spelling = "--trace",
                     .argument = "FILE",
                     .help = "write a timestamped hex dump of the link to FILE\n"
                             "(mode 0600; the password is masked)",
                     .needs = "a FILE",
                     .take = Text(&Options::trace, true)});
    flags.push_back({.spelling = "--sha256",
                     .argument = "HEX",
                     .help = "upgrade only if the image's SHA-256 is HEX (64 hex digits,\n"
                             "either case); else nothing is opened",
                     .needs = "the image's SHA-256 as 64 hex digits",
                     .take = TakeSha256});
    flags.push_back({.spelling = "--fleet",
                     .argument = "FILE",
                     .help = "upgrade every reader FILE lists, wave by wave, with one\n"
                             "image (see man quillmere-cli or docs/fleet.md)",
                     .needs = "a FILE",
                     .take = Text(&Options::fleetFile, true)});
    // fleetOnly rows are refused unless --fleet is given, and they are named together in that
    // refusal.
    flags.push_back({.spelling = "--jobs",
                     .argument = "N",
                     .help = "fleet: at most N upgrades at once, 1.." + std::to_string(kMaxJobs) +
                             " (default " + std::to_string(defaults.jobs) + ")",
                     .needs = CountRange(1, kMaxJobs),
                     .fleetOnly = true,
                     .take = Count(&Options::jobs, 1, kMaxJobs)});
    // The upper bound kMaxFailures also appears in the error phrase through CountRange.
    flags.push_back({.spelling = "--max-failures",
                     .argument = "K|P%",
                     .help = "fleet: start no new upgrade once K readers failed, or\n"
                             "once P% of a wave's readers failed in that wave\n"
                             "(default 0: no limit)",
                     .needs = CountRange(0, kMaxFailures) + ", or a percentage from 1% to 100%",
                     .fleetOnly = true,
                     .take = FailureLimit(kMaxFailures)});
    flags.push_back({.spelling = "--retries",
                     .argument = "N",
                     .help = "fleet: try a reader again up to N times when its link\n"
                             "did not open or its transfer failed, never after a\n"
                             "refusal (default " +
                             std::to_string(defaults.retries) + ")",
                     .needs = CountRange(0, kMaxRetries),
                     .fleetOnly = true,
                     .take = Count(&Options::retries, 0, kMaxRetries)});
    flags.push_back({.spelling = "--retry-delay",
                     .argument = "SECONDS",
                     .help = "fleet: wait before the first retry, doubled for each\n"
                             "further one (default " +
                             std::to_string(defaults.retryDelayMs / 1000) + ")",
                     .needs = std::string(kSecondsRange),
                     .fleetOnly = true,
                     .take = Seconds(&Options::retryDelayMs)});
    // Text refuses an empty FILE for this row, as it does for every row but --user.
    flags.push_back({.spelling = "--journal",
                     .argument = "FILE",
                     .help = "fleet: append one JSON line per reader outcome; readers\n"
                             "it shows upgraded with this image are skipped",
                     .needs = "a FILE",
                     .fleetOnly = true,
                     .take = Text(&Options::journal, true)});
    flags.push_back({.spelling = "--force",
                     .help = "fleet: upgrade them anyway",
                     .fleetOnly = true,
                     .take = Set(&Options::force)});
    flags.push_back({.spelling = "--trace-dir",
                     .argument = "DIR",
                     .help = "fleet: write a trace (as --trace) of every reader attempt\n"
                             "into DIR, a folder of yours: NAME.ATTEMPT.trace",
                     .needs = "a DIR",
                     .fleetOnly = true,
                     .take = Text(&Options::traceDir, true)});
    flags.push_back({.spelling = "--pause-after-wave",
                     .argument = "N",
                     .help = "fleet: after wave N ask on the terminal whether to go on;\n"
                             "without a terminal end there (a rerun with the journal\n"
                             "goes on)",
                     .needs = CountRange(1, kMaxPauseWave),
                     .fleetOnly = true,
                     .take = Count(&Options::pauseAfterWave, 1, kMaxPauseWave)});
    flags.push_back({.spelling = "--dry-run",
                     .help = "fleet: check the files and probe every reader with a bare\n"
                             "connect (a serial port: present, allowed, free); nothing\n"
                             "is sent to any reader",
                     .fleetOnly = true,
                     .take = Set(&Options::dryRun)});
    // This row is not fleetOnly, so it is allowed both for a single upgrade and with --fleet.
    flags.push_back({.spelling = "--wait-back",
                     .argument = "SECONDS",
                     .help = "after a successful upgrade over TCP, wait at most SECONDS\n"
                             "for the reader to restart and accept connections again\n"
                             "(fleet: before the next wave starts)",
                     .needs = std::string(kSecondsRange),
                     .take = Seconds(&Options::waitBackMs)});
    flags.push_back({.spelling = "--list-ports",
                     .help = "list the serial ports present (a table, or JSON with --json)",
                     .withListPorts = true,
                     .take = Present});
    flags.push_back({.spelling = "--set-credentials",
                     .help = "ask for the user name and password and store them",
                     .withSetCredentials = true,
                     .take = Present});
    // These rows give --help and --version their help lines and a row for the parse to find when
    // the pre-scan did not take them.
    flags.push_back({.spelling = "--help", .help = "print this text", .take = TakenBeforeTheParse});
    flags.push_back(
        {.spelling = "--version", .help = "print the version", .take = TakenBeforeTheParse});
    return flags;
}

std::string MakeHelpText() {
    // A head shorter than kHelpColumn is padded out to that column. A longer head gets one space.
    // Each later line of the help is indented to the column. Example: "  --tcp HOST:PORT" is 17
    // characters, so 7 spaces follow it. The loop ends once at passes the help's size, after the
    // last segment.
    std::string text(kHelpHead);
    for (const Flag& flag : FlagTable()) {
        std::string head = "  " + flag.spelling;
        if (!flag.argument.empty()) {
            head += " " + flag.argument;
        }
        head.append(head.size() < kHelpColumn ? kHelpColumn - head.size() : 1, ' ');
        std::size_t at = 0;
        while (at <= flag.help.size()) {
            std::size_t end = flag.help.find('\n', at);
            if (end == std::string::npos) {
                end = flag.help.size();
            }
            text += (at == 0 ? head : std::string(kHelpColumn, ' ')) +
                    flag.help.substr(at, end - at) + "\n";
            at = end + 1;
        }
    }
    text += kHelpTail;
    return text;
}

// True when `spelling` stands bare (without a value) among the arguments before any "--".
bool HasBareFlag(const std::vector<std::string>& args, std::string_view spelling) {
    // "Bare" means an exact match. Example: "--help=x" is not bare, so the parse finds the --help
    // row with an inline value and refuses it because it takes no value.
    for (const std::string& arg : args) {
        if (arg == "--") {
            return false;
        }
        if (arg == spelling) {
            return true;
        }
    }
    return false;
}

// "--jobs, --max-failures, ... and --dry-run".
std::string FleetOnlyFlags() {
    // Example: with three fleet-only rows a, b and c, the result is "a, b and c". With one row it
    // is just its spelling.
    std::vector<std::string_view> names;
    for (const Flag& flag : FlagTable()) {
        if (flag.fleetOnly) {
            names.push_back(flag.spelling);
        }
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    }
    return list;
}

}  // namespace

const std::vector<Flag>& FlagTable() {
    // Built once, on the first call. HelpText, FleetOnlyFlags and ParseOptions all read this one
    // copy.
    static const std::vector<Flag> table = MakeFlagTable();
    return table;
}

const char* HelpText() {
    // The pointer stays valid for the rest of the program because the string is static.
    static const std::string text = MakeHelpText();
    return text.c_str();
}

ParseResult ParseOptions(const std::vector<std::string>& args, const DiscoveryRoots& roots) {
    ParseResult result;
    // Returns result with its options still empty, which is how a refusal is told apart from a
    // success.
    auto fail = [&](std::string error) {
        result.error = std::move(error);
        return result;
    };
    // --help wins over everything else on the line, even over flags that would be refused;
    // --version over everything but --help.
    for (const auto& [spelling, command] :
         {std::pair{"--help", Command::Help}, std::pair{"--version", Command::Version}}) {
        // These options hold only the command. The other flags are neither checked nor taken.
        if (HasBareFlag(args, spelling)) {
            result.options.emplace().command = command;
            return result;
        }
    }

    ParseState state{.roots = roots};
    Options& o = state.options;
    // The default is set before the loop, so a --baud value overrides it.
    o.link.baudIndex = kDefaultBaudIndex;
    bool haveFirmware = false;
    bool sawOtherThanSetCredentials = false;
    bool sawOtherThanListPorts = false;  // anything but --list-ports and --json
    bool sawFleetOnly = false;
    bool flagsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An argument is taken as FIRMWARE when it does not begin with "--", or when it comes
        // after "--". A lone "-" also counts as FIRMWARE, while "-x" before "--" is refused. After
        // "--" even "-x" is a file name.
        if (flagsDone || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (arg.size() > 1 && arg.front() == '-' && !flagsDone) {
                return fail("unknown flag " + arg);
            }
            if (haveFirmware) {
                return fail("only one FIRMWARE file may be given");
            }
            o.firmware = arg;
            haveFirmware = true;
            // A FIRMWARE argument rules out both --set-credentials and --list-ports.
            sawOtherThanSetCredentials = true;
            sawOtherThanListPorts = true;
            continue;
        }
        // Only the first "--" ends the flags. A later "--" is taken as the FIRMWARE argument.
        if (arg == "--") {
            flagsDone = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        // The split is at the first '='. Example: "--user=a=b" gives name "--user" and value
        // "a=b".
        if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        const auto& table = FlagTable();
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&](const Flag& flag) { return flag.spelling == name; });
        if (row == table.end()) {
            return fail("unknown flag " + name);
        }
        const Flag& flag = *row;
        std::string value;
        // Flags without a value may repeat. Only flags with a value are refused when given twice.
        if (flag.argument.empty()) {
            if (inlineValue) {
                return fail(name + " takes no value");
            }
        } else {
            // A flag with a value is given once; the value is the rest after "=", or the next
            // argument, whatever it is.
            if (state.Given(flag.spelling)) {
                return fail(name + " is given twice");
            }
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                // The next argument is taken even when it looks like a flag. Example: "--user
                // --json" makes the user "--json", so --json is not set.
                value = args[++i];
            } else {
                return fail(Needs(flag));
            }
        }
        // A refused value ends the whole parse. The spelling is recorded as given only after take
        // accepts it.
        if (Refusal refusal = flag.take(flag, value, state)) {
            return fail(std::move(*refusal));
        }
        state.given.insert(flag.spelling);
        // These flags gather over every accepted row. They decide below whether the special
        // commands stood alone.
        sawOtherThanSetCredentials |= !flag.withSetCredentials;
        sawOtherThanListPorts |= !flag.withListPorts;
        sawFleetOnly |= flag.fleetOnly;
    }

    const bool haveTcp = state.Given("--tcp");
    const bool haveSerial = state.Given("--serial");
    // The order of these checks decides which command wins: --list-ports, then --set-credentials,
    // then --fleet, then a single upgrade.
    if (state.Given("--list-ports")) {
        if (sawOtherThanListPorts) {
            return fail("--list-ports takes no other arguments but --json");
        }
        o.command = Command::ListPorts;
        result.options = o;
        return result;
    }
    if (state.Given("--set-credentials")) {
        if (sawOtherThanSetCredentials) {
            return fail("--set-credentials takes no other arguments");
        }
        o.command = Command::SetCredentials;
        result.options = o;
        return result;
    }
    // Here --baud and --wait-back are allowed alongside --fleet, but --tcp, --serial and --trace
    // are not.
    if (state.Given("--fleet")) {
        if (haveTcp || haveSerial) {
            return fail("--fleet takes its readers from the FILE, not from --tcp or --serial");
        }
        if (o.trace) {
            return fail("--trace applies to a single upgrade, not to --fleet");
        }
        if (!haveFirmware) {
            return fail("no FIRMWARE file given");
        }
        o.command = Command::Fleet;
        result.options = o;
        return result;
    }
    // Reached only without --fleet. The error names every fleet-only flag, not just the ones
    // given.
    if (sawFleetOnly) {
        return fail(FleetOnlyFlags() + " apply to --fleet only");
    }
    // Equal means both were given or neither was, and each case has its own message.
    if (haveTcp == haveSerial) {
        return fail(haveTcp ? "give either --tcp or --serial, not both"
                            : "give --tcp HOST:PORT or --serial DEVICE (see --help)");
    }
    if (state.Given("--baud") && !haveSerial) {
        return fail("--baud applies to --serial only");
    }
    // ParseTcp has already set Tcp mode. Serial mode is set only here, once the combination is
    // known to be valid.
    if (haveSerial) {
        o.link.mode = LinkMode::Serial;
    }
    if (!haveFirmware) {
        return fail("no FIRMWARE file given");
    }
    result.options = o;
    return result;
}

}  // namespace quill::cli
