/*
 * Parses argv against a table of flags in which each row pairs its --help text with a Take
 * function that stores the value into a ParseState or returns a one-line refusal. ParseOptions
 * looks up each argument's row, takes the value from "=VALUE" or from the next argument, and calls
 * that row's Take; --help stops the parse at once. After the last argument, CheckTogether applies
 * the rules between flags: exactly one transport, --restart and --readers with TCP only, and fault
 * aims within the reader count. Options::faults is then resolved for reader 1. The same table
 * generates the usage text, so a new row adds both a flag and its help entry.
 */
#include "sim/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

#include "sim/number.h"
#include "sim/wire.h"

namespace sim {
namespace {

// --help: the synopsis, then one entry per row of the flag table, then the exit statuses.
constexpr std::string_view kUsageHead =
    "usage: quillmere-reader-sim (--tcp [HOST:]PORT | --pty LINK) [--user NAME]\n"
    "                            [--password PW] [--flavour crc|checksum] [--save FILE]\n"
    "                            [--sessions N] [--baud RATE] [--answer-delay MS]\n"
    "                            [--fault FAULT[@READERS]]... [--seed N] [--readers N]\n"
    "                            [--restart MS]\n"
    "\n"
    "A simulated reader: checks the upgrade request frame, replies, then receives the\n"
    "image by XMODEM and prints one summary line per session.\n"
    "\n";
// MakeUsageText appends this after the last flag entry.
constexpr std::string_view kUsageTail =
    "\n"
    "Every flag takes its value as --flag VALUE or --flag=VALUE.\n"
    "\n"
    "Exit status: 0 when every session ended with a complete image, 1 otherwise,\n"
    "2 for a bad command line or a --save folder that cannot be written in.\n";
// A flag's help text begins in this column, or two spaces after a longer flag; its later lines
// are indented as far.
constexpr std::size_t kHelpColumn = 24;

// The command line as parsed so far.
struct ParseState {
    // Filled in flag by flag; its defaults stand for any flag not given.
    Options options;
    // TakeTcp and TakePty read this to refuse repeats, and CheckTogether reads it to require a
    // transport.
    bool pty = false;  // --pty was given
};

// One flag of the command line: how --help shows it and what it does with its value.
struct Flag {
    // Takes the flag's value (empty for --help) into the parse: nothing when taken, else the
    // one-line reason it is refused.
    using Take = std::optional<std::string> (*)(const std::string& value, ParseState& state);

    // Matched exactly against the part of an argument before any '='.
    std::string_view spelling;  // "--tcp"
    // When empty, ParseOptions refuses a "=VALUE" form and does not consume the following
    // argument.
    std::string_view argument;  // the value's name ("[HOST:]PORT"); empty for a flag without one
    std::string_view help;      // its text in --help; each "\n" starts a further line
    // Called once per occurrence, so --fault appends while the other flags overwrite or refuse a
    // repeat.
    Take take;
};

// True when every byte lies in 0x20 (space) through 0x7E; control bytes and bytes with the high
// bit set fail, and an empty string passes.
bool IsAscii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            return false;
        }
    }
    return true;
}

// Takes a number within [low, high] into `out`, else refuses with `why` and the value.
std::optional<std::string> TakeNumber(const std::string& value, long low, long high, long& out,
                                      const std::string& why) {
    // ParseNumber writes `out` only on success, so a refused value leaves the earlier setting in
    // place.
    if (!ParseNumber(value, low, high, &out)) {
        return why + ": " + value;
    }
    return std::nullopt;
}

std::optional<std::string> TakeTcp(const std::string& value, ParseState& state) {
    Options& o = state.options;
    // Refuses a second --tcp and any --tcp after --pty; TakePty refuses the reverse order.
    if (o.tcp || state.pty) {
        return "give one of --tcp and --pty, once";
    }
    o.tcp = true;
    std::string portText = value;
    const auto colon = value.rfind(':');
    if (colon != std::string::npos) {
        std::string host = value.substr(0, colon);
        portText = value.substr(colon + 1);
        // "localhost" is the only name mapped; inet_pton accepts only dotted IPv4, so any other
        // name is refused.
        if (host == "localhost") {
            host = "127.0.0.1";
        }
        in_addr address{};
        if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
            return "--tcp: HOST must be a dotted IPv4 address: " + host;
        }
        o.host = host;
    }
    long port = 0;
    // Port 0 is accepted here; CheckTogether requires it when --readers is above 1.
    if (!ParseNumber(portText, 0, 65535, &port)) {
        return "--tcp: PORT must be 0 to 65535: " + portText;
    }
    o.port = static_cast<int>(port);
    return std::nullopt;
}

std::optional<std::string> TakePty(const std::string& value, ParseState& state) {
    // An empty path gets the "needs a path" reason even when it is also a repeat.
    if (state.options.tcp || state.pty || value.empty()) {
        return value.empty() ? "--pty needs a path" : "give one of --tcp and --pty, once";
    }
    state.pty = true;
    state.options.ptyLink = value;
    return std::nullopt;
}

// Row order is the order of entries in --help; lookup takes the first row whose spelling matches,
// so each spelling must be unique.
constexpr Flag kFlags[] = {
    {"--tcp", "[HOST:]PORT", "listen on HOST (default 127.0.0.1), PORT 0 picks a free port",
     &TakeTcp},
    {"--pty", "LINK", "open a pty pair and make LINK a symbolic link to its device", &TakePty},
    {"--readers", "N",
     "stand for N readers (1 to 4096; with --tcp [HOST:]0 only),\n"
     "each on a free port of its own: one listening line per\n"
     "reader, in order, and summary lines ending in\n"
     "reader=K port=PORT",
     [](const std::string& value, ParseState& state) -> std::optional<std::string> {
         // Marked even for "--readers 1", so CheckTogether can still refuse the flag alongside
         // --pty.
         state.options.readersGiven = true;
         return TakeNumber(value, 1, kMaxReaders, state.options.readers,
                           "--readers must be 1 to " + std::to_string(kMaxReaders));
     }},
    {"--user", "NAME", "upgrade user name the frame must carry (default admin)",
     [](const std::string& value, ParseState& state) -> std::optional<std::string> {
         // An empty name passes both checks; the refusal text states the 12-byte limit that
         // kUserField sets.
         if (value.size() > kUserField || !IsAscii(value)) {
             return "--user must be printable ASCII of at most 12 bytes";
         }
         state.options.user = value;
         return std::nullopt;
     }},
    {"--password", "PW", "upgrade password the frame must carry (default 12345)",
     [](const std::string& value, ParseState& state) -> std::optional<std::string> {
         // As with --user, an empty password is accepted; the limit here is kPasswordField.
         if (value.size() > kPasswordField || !IsAscii(value)) {
             return "--password must be printable ASCII of at most 6 bytes";
         }
         state.options.password = value;
         return std::nullopt;
     }},
    {"--flavour", "crc|checksum",
     "ask 'C' for 1024-byte CRC blocks or NAK for 128-byte\n"
     "checksum blocks (default crc)",
     [](const std::string& value, ParseState& state) -> std::optional<std::string> {
         // The comparison is case-sensitive, so "CRC" is refused.
         if (value == "crc") {
             state.options.flavour = Flavour::Crc;
         } else if (value == "checksum") {
             state.options.flavour = Flavour::Checksum;
         } else {
             return "--flavour must be crc or checksum: " + value;
         }
         return std::nullopt;
     }},
    {"--save", "FILE",
     "after each complete session write the image there; with\n"
     "--readers, reader K writes FILE with -K before its\n"
     "extension (got.bin: got-1.bin, got-2.bin, ...)",
     [](const std::string& value, ParseState& state) -> std::optional<std::string> {
         // Only emptiness is checked here; main checks that the folder can be written after
         // parsing succeeds.
         if (value.empty()) {
             return "--save needs a file name";
         }
         state.options.saveFile = value;
         return std::nullopt;
     }},
    {"--sessions", "N",
     "serve N sessions, then exit (default 1; 0 = until killed);\n"
     "with --readers, N sessions for each reader",
     [](const std::string& value, ParseState& state) {
         // The lower bound is 0 because MoreSessions treats 0 as no limit.
         return TakeNumber(value, 0, 1000000, state.options.sessions,
                           "--sessions must be a number from 0");
     }},
    {"--baud", "RATE", "answer no earlier than the wire time at RATE (10 bits a byte)",
     [](const std::string& value, ParseState& state) {
         // The default 0 (no pacing) cannot be given explicitly, because the range starts at 50.
         return TakeNumber(value, 50, 4000000, state.options.baud, "--baud must be 50 to 4000000");
     }},
    {"--answer-delay", "MS", "add MS milliseconds to every answer",
     [](const std::string& value, ParseState& state) {
         return TakeNumber(value, 0, 60000, state.options.answerDelayMs,
                           "--answer-delay must be 0 to 60000 ms");
     }},
    {"--restart", "MS",
     "TCP: after each complete session, restart as a reader does:\n"
     "stop listening for MS milliseconds, then listen again on\n"
     "the same port (also after the last session, until a signal)",
     [](const std::string& value, ParseState& state) {
         // 3600000 ms is one hour; 0 leaves restarting off, and CheckTogether refuses a positive
         // value together with --pty.
         return TakeNumber(value, 0, 3600000, state.options.restartMs,
                           "--restart must be 0 to 3600000 ms");
     }},
    {"--fault", "FAULT[@READERS]",
     "misbehave as FAULT says; repeatable:\n"
     "  refuse[=CODE]  reply-len=N  silent-reply  cancel-at-sync\n"
     "  cancel-at-block=N  nak-block=N:K  drop-ack=N  garbage-ack=N\n"
     "  close-at-block=N  silent-after-block=N  eot-nak=K\n"
     "  garbage-sync=K  eot-hold=MS  ask-twice  ask-every=MS\n"
     "  double-ack=N  lose-first-block  hold-ack=N:MS\n"
     "(N counts distinct blocks from 1 in order of arrival);\n"
     "@READERS aims it at some readers only: @3, @2,5-7",
     [](const std::string& value, ParseState& state) -> std::optional<std::string> {
         AimedFault aimed;
         std::string error;
         // ParseAimedFault supplies the refusal text; accepted faults are appended in command-line
         // order.
         if (!ParseAimedFault(value, aimed, &error)) {
             return error;
         }
         state.options.aimedFaults.push_back(std::move(aimed));
         return std::nullopt;
     }},
    // Scripts written for an earlier simulator pass a seed: it is checked and then ignored.
    {"--seed", "N", "accepted and ignored: the simulator has no randomness",
     [](const std::string& value, ParseState&) {
         // The value is parsed only so that a malformed seed is still refused, and is then
         // discarded.
         long ignored = 0;
         return TakeNumber(value, 0, 0x7FFFFFFF, ignored, "--seed must be a number from 0");
     }},
    {"--help", "", "print this text",
     [](const std::string&, ParseState& state) -> std::optional<std::string> {
         // ParseOptions returns as soon as this is set, so later arguments, even malformed ones,
         // are never read.
         state.options.help = true;
         return std::nullopt;
     }},
};

std::string MakeUsageText() {
    std::string text(kUsageHead);
    for (const Flag& flag : kFlags) {
        std::string head = "  ";
        head += flag.spelling;
        if (!flag.argument.empty()) {
            head += ' ';
            head += flag.argument;
        }
        // Pads the flag to kHelpColumn when at least two spaces fit, otherwise adds two. "  --tcp
        // [HOST:]PORT" is 19 characters, so it gets 5 spaces; "  --fault FAULT[@READERS]" is 25,
        // so it gets 2 and its help starts in column 27.
        head.append(head.size() + 2 <= kHelpColumn ? kHelpColumn - head.size() : 2, ' ');
        std::size_t at = 0;
        // The "<=" lets the last segment print (the whole text when it has no newline); afterwards
        // `at` becomes size+1 and the loop ends.
        while (at <= flag.help.size()) {
            std::size_t end = flag.help.find('\n', at);
            if (end == std::string_view::npos) {
                end = flag.help.size();
            }
            // Only the first line carries the flag; continuation lines are indented to
            // kHelpColumn.
            text += (at == 0 ? head : std::string(kHelpColumn, ' ')) +
                    std::string(flag.help.substr(at, end - at)) + "\n";
            at = end + 1;
        }
    }
    text += kUsageTail;
    return text;
}

// What the whole command line must hold beyond each flag's own value.
std::optional<std::string> CheckTogether(const ParseState& state) {
    const Options& o = state.options;
    // Fires when neither transport flag was given; --help returns before this check runs.
    if (!o.tcp && !state.pty) {
        return "give --tcp [HOST:]PORT or --pty LINK";
    }
    if (o.restartMs > 0 && state.pty) {
        return "--restart works with --tcp only";
    }
    if (o.readersGiven && state.pty) {
        return "--readers works with --tcp only";
    }
    // readers defaults to 1, so this fires only for an explicit count above 1 with a non-zero
    // port, as in "--tcp 5000 --readers 3".
    if (o.readers > 1 && o.port != 0) {
        return "--readers above 1 needs --tcp [HOST:]0: each reader takes a free port";
    }
    for (const AimedFault& aimed : o.aimedFaults) {
        for (const AimedFault::Range& range : aimed.readers) {
            // Only each range's upper end is compared: "@5" with --readers 4 is refused.
            if (range.last > o.readers) {
                return "--fault " + aimed.fault + " is aimed at reader " +
                       std::to_string(range.last) + ", beyond --readers " +
                       std::to_string(o.readers);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

const char* UsageText() {
    // Built on first call and kept in a function-local static, so the returned pointer stays valid
    // for the rest of the program.
    static const std::string text = MakeUsageText();
    return text.c_str();
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string* error) {
    ParseState state;
    // Stores the reason and yields nullopt, which converts to an empty optional<Options>.
    auto fail = [&](std::string why) {
        *error = std::move(why);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // --flag VALUE or --flag=VALUE; --help alone (or -h) ends the parse here.
        const auto eq = arg.find('=');
        // Only an exact "-h" is mapped to --help. The name ends at the first '=', so in
        // "--user=a=b" the value is "a=b".
        const std::string_view name = arg == "-h" ? std::string_view("--help") : arg.substr(0, eq);
        const Flag* flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                        [&](const Flag& row) { return row.spelling == name; });
        // A flag that takes no value but is given with '=' (such as "--help=1") is reported as
        // unknown, and the message quotes the whole argument.
        if (flag == std::end(kFlags) || (flag->argument.empty() && eq != std::string_view::npos)) {
            return fail("unknown argument " + std::string(flag == std::end(kFlags) ? name : arg));
        }
        std::string value;
        if (flag->argument.empty()) {
            // no value
        } else if (eq != std::string_view::npos) {
            // "--user=" gives an empty value, while the separate form takes whatever follows, even
            // text beginning with "--".
            value = std::string(arg.substr(eq + 1));
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            // A value-taking flag as the last argument has nothing left to consume.
            return fail(std::string(name) + " needs a value");
        }
        if (auto refused = flag->take(value, state)) {
            return fail(std::move(*refused));
        }
        // Returning here skips CheckTogether, so "--help" on its own is accepted.
        if (state.options.help) {
            return std::move(state.options);
        }
    }
    if (auto refused = CheckTogether(state)) {
        return fail(std::move(*refused));
    }
    // Options::faults is resolved for reader 1 from every --fault, taken in order.
    state.options.faults = FaultsOfReader(state.options.aimedFaults, 1);
    return std::move(state.options);
}

}  // namespace sim
