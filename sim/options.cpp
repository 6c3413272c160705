#include "sim/options.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sim/wire.h"

namespace sim {

const char* const kUsage =
    "usage: quillmere-reader-sim (--tcp [HOST:]PORT | --pty LINK) [--user NAME]\n"
    "                            [--password PW] [--flavour crc|checksum] [--save FILE]\n"
    "                            [--sessions N] [--baud RATE] [--answer-delay MS]\n"
    "                            [--fault FAULT[@READERS]]... [--seed N] [--readers N]\n"
    "                            [--restart MS]\n"
    "\n"
    "A simulated reader: checks the upgrade request frame, replies, then receives the\n"
    "image by XMODEM and prints one summary line per session.\n"
    "\n"
    "  --tcp [HOST:]PORT     listen on HOST (default 127.0.0.1), PORT 0 picks a free port\n"
    "  --pty LINK            open a pty pair and make LINK a symbolic link to its device\n"
    "  --readers N           stand for N readers (1 to 4096; with --tcp [HOST:]0 only),\n"
    "                        each on a free port of its own: one listening line per\n"
    "                        reader, in order, and summary lines ending in\n"
    "                        reader=K port=PORT\n"
    "  --user NAME           upgrade user name the frame must carry (default admin)\n"
    "  --password PW         upgrade password the frame must carry (default 12345)\n"
    "  --flavour crc|checksum  ask 'C' for 1024-byte CRC blocks or NAK for 128-byte\n"
    "                        checksum blocks (default crc)\n"
    "  --save FILE           after each complete session write the image there; with\n"
    "                        --readers, reader K writes FILE with -K before its\n"
    "                        extension (got.bin: got-1.bin, got-2.bin, ...)\n"
    "  --sessions N          serve N sessions, then exit (default 1; 0 = until killed);\n"
    "                        with --readers, N sessions for each reader\n"
    "  --baud RATE           answer no earlier than the wire time at RATE (10 bits a byte)\n"
    "  --answer-delay MS     add MS milliseconds to every answer\n"
    "  --restart MS          TCP: after each complete session, restart as a reader does:\n"
    "                        stop listening for MS milliseconds, then listen again on\n"
    "                        the same port (also after the last session, until a signal)\n"
    "  --fault FAULT[@READERS]  misbehave as FAULT says; repeatable:\n"
    "                          refuse[=CODE]  reply-len=N  silent-reply  cancel-at-sync\n"
    "                          cancel-at-block=N  nak-block=N:K  drop-ack=N  garbage-ack=N\n"
    "                          close-at-block=N  silent-after-block=N  eot-nak=K\n"
    "                          garbage-sync=K  eot-hold=MS  ask-twice  ask-every=MS\n"
    "                          double-ack=N  lose-first-block  hold-ack=N:MS\n"
    "                        (N counts distinct blocks from 1 in order of arrival);\n"
    "                        @READERS aims it at some readers only: @3, @2,5-7\n"
    "  --seed N              accepted and ignored: the simulator has no randomness\n"
    "  --help                print this text\n"
    "\n"
    "Every flag takes its value as --flag VALUE or --flag=VALUE.\n"
    "\n"
    "Exit status: 0 when every session ended with a complete image, 1 otherwise,\n"
    "2 for a bad command line or a --save folder that cannot be written in.\n";

namespace {

// A whole decimal (or 0x hex) number within [low, high].
bool ParseNumber(std::string_view text, long low, long high, long* out) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(copy.c_str(), &end, 0);
    if (errno != 0 || end != copy.c_str() + copy.size() || copy[0] == '-' || copy[0] == '+' ||
        copy[0] == ' ') {
        return false;
    }
    if (value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

constexpr long kMaxBlockIndex = 1000000;

constexpr std::string_view kFaultNames[] = {
    "refuse",     "reply-len",        "silent-reply", "cancel-at-sync", "cancel-at-block",
    "nak-block",  "drop-ack",         "garbage-ack",  "close-at-block", "silent-after-block",
    "eot-nak",    "garbage-sync",     "eot-hold",     "ask-twice",      "ask-every",
    "double-ack", "lose-first-block", "hold-ack"};

// Applies one fault, written NAME or NAME=VALUE, to `faults`.
bool ParseFault(std::string_view fault, Faults& faults, std::string* error) {
    const auto eq = fault.find('=');
    const std::string_view name = fault.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? fault.substr(eq + 1) : std::string_view{};
    auto bad = [&](const char* why) {
        *error = "bad --fault " + std::string(fault) + ": " + why;
        return false;
    };
    bool known = false;
    for (const std::string_view candidate : kFaultNames) {
        known = known || candidate == name;
    }
    if (!known) {
        *error = "unknown --fault " + std::string(name);
        return false;
    }
    long n = 0;
    if (name == "refuse") {
        if (!hasValue) {
            faults.refuseCode = kRefuseFault;
            return true;
        }
        if (!ParseNumber(value, 1, 255, &n)) {
            return bad("CODE must be 1 to 255");
        }
        faults.refuseCode = static_cast<int>(n);
        return true;
    }
    if (name == "silent-reply" || name == "cancel-at-sync" || name == "ask-twice" ||
        name == "lose-first-block") {
        if (hasValue) {
            return bad("takes no value");
        }
        bool& flag = name == "silent-reply"     ? faults.silentReply
                     : name == "cancel-at-sync" ? faults.cancelAtSync
                     : name == "ask-twice"      ? faults.askTwice
                                                : faults.loseFirstBlock;
        flag = true;
        return true;
    }
    if (!hasValue) {
        return bad("needs a value");
    }
    if (name == "nak-block" || name == "hold-ack") {
        // N:K or N:MS, N a block number.
        const bool nak = name == "nak-block";
        const auto colon = value.find(':');
        long second = 0;
        if (colon == std::string_view::npos ||
            !ParseNumber(value.substr(0, colon), 1, kMaxBlockIndex, &n) ||
            !ParseNumber(value.substr(colon + 1), 1, nak ? 1000 : 600000, &second)) {
            return bad(nak ? "expects N:K with N and K at least 1"
                           : "expects N:MS with N at least 1 and MS 1 to 600000");
        }
        if (nak) {
            faults.nakBlocks.push_back({n, static_cast<int>(second)});
        } else {
            faults.holdAcks.push_back({n, second});
        }
        return true;
    }
    if (name == "reply-len") {
        if (!ParseNumber(value, 0, 64, &n)) {
            return bad("N must be 0 to 64");
        }
        faults.replyLength = static_cast<int>(n);
        return true;
    }
    if (name == "eot-nak" || name == "garbage-sync") {
        if (!ParseNumber(value, 1, 1000, &n)) {
            return bad("K must be 1 to 1000");
        }
        (name == "eot-nak" ? faults.eotNaks : faults.garbageSyncs) = static_cast<int>(n);
        return true;
    }
    if (name == "eot-hold" || name == "ask-every") {
        if (!ParseNumber(value, 1, 600000, &n)) {
            return bad("MS must be 1 to 600000");
        }
        (name == "eot-hold" ? faults.eotHoldMs : faults.askEveryMs) = n;
        return true;
    }
    if (!ParseNumber(value, 1, kMaxBlockIndex, &n)) {
        return bad("N must be a block number from 1");
    }
    if (name == "cancel-at-block") {
        faults.cancelAtBlock = n;
    } else if (name == "drop-ack") {
        faults.dropAcks.push_back(n);
    } else if (name == "garbage-ack") {
        faults.garbageAcks.push_back(n);
    } else if (name == "double-ack") {
        faults.doubleAcks.push_back(n);
    } else if (name == "close-at-block") {
        faults.closeAtBlock = n;
    } else {
        faults.silentAfterBlock = n;
    }
    return true;
}

// Parses FAULT[@READERS] into `aimed`, checking the fault on a scratch set of faults. READERS
// is a comma list of reader numbers K or ranges K-L.
bool ParseAimedFault(std::string_view text, AimedFault& aimed, std::string* error) {
    const auto at = text.find('@');
    aimed.fault = std::string(text.substr(0, at));
    Faults scratch;
    if (!ParseFault(aimed.fault, scratch, error)) {
        return false;
    }
    if (at == std::string_view::npos) {
        return true;
    }
    std::string_view list = text.substr(at + 1);
    auto bad = [&]() {
        *error = "bad --fault " + std::string(text) +
                 ": READERS must be reader numbers or ranges from 1, such as @3 or @2,5-7";
        return false;
    };
    if (list.empty()) {
        return bad();
    }
    while (true) {
        const auto comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        const auto dash = item.find('-');
        long first = 0;
        long last = 0;
        if (!ParseNumber(item.substr(0, dash), 1, kMaxReaders, &first)) {
            return bad();
        }
        last = first;
        if (dash != std::string_view::npos &&
            (!ParseNumber(item.substr(dash + 1), 1, kMaxReaders, &last) || last < first)) {
            return bad();
        }
        aimed.readers.push_back({first, last});
        if (comma == std::string_view::npos) {
            return true;
        }
        list.remove_prefix(comma + 1);
    }
}

bool IsAscii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool AimedFault::Aims(long reader) const {
    if (readers.empty()) {
        return true;
    }
    for (const Range& range : readers) {
        if (reader >= range.first && reader <= range.last) {
            return true;
        }
    }
    return false;
}

Faults FaultsOfReader(const Options& options, long reader) {
    Faults faults;
    std::string ignored;
    for (const AimedFault& aimed : options.aimedFaults) {
        if (aimed.Aims(reader)) {
            ParseFault(aimed.fault, faults, &ignored);  // checked when it was parsed
        }
    }
    return faults;
}

std::string SavePathOf(const Options& options, long reader) {
    const std::string& file = options.saveFile;
    if (!options.readersGiven || file.empty()) {
        return file;
    }
    const auto slash = file.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    auto dot = file.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) {
        dot = file.size();  // no extension (a leading dot starts a name, not an extension)
    }
    return file.substr(0, dot) + "-" + std::to_string(reader) + file.substr(dot);
}

bool CheckSaveFolder(const std::string& file, std::string* error) {
    const auto slash = file.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        *error = "--save: cannot use the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = "--save: " + folder + " is not a folder";
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = "--save: cannot write in the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        *error = "--save: " + file + " is a folder, not a file";
        return false;
    }
    return true;
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string* error) {
    Options options;
    bool pty = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        // --flag VALUE or --flag=VALUE
        const auto eq = arg.find('=');
        const std::string_view flag = arg.substr(0, eq);
        static constexpr std::string_view kValueFlags[] = {
            "--tcp",  "--pty",      "--user",   "--password",     "--flavour",
            "--save", "--sessions", "--baud",   "--answer-delay", "--fault",
            "--seed", "--readers",  "--restart"};
        bool known = false;
        for (const std::string_view name : kValueFlags) {
            known = known || name == flag;
        }
        if (!known) {
            *error = "unknown argument " + std::string(flag == "--help" ? arg : flag);
            return std::nullopt;
        }
        std::string value;
        if (eq != std::string_view::npos) {
            value = std::string(arg.substr(eq + 1));
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            *error = std::string(flag) + " needs a value";
            return std::nullopt;
        }
        long n = 0;
        auto fail = [&](const std::string& why) {
            *error = why;
            return std::nullopt;
        };
        if (flag == "--tcp") {
            if (options.tcp || pty) {
                return fail("give one of --tcp and --pty, once");
            }
            options.tcp = true;
            std::string portText = value;
            const auto colon = value.rfind(':');
            if (colon != std::string::npos) {
                std::string host = value.substr(0, colon);
                portText = value.substr(colon + 1);
                if (host == "localhost") {
                    host = "127.0.0.1";
                }
                in_addr address{};
                if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
                    return fail("--tcp: HOST must be a dotted IPv4 address: " + host);
                }
                options.host = host;
            }
            if (!ParseNumber(portText, 0, 65535, &n)) {
                return fail("--tcp: PORT must be 0 to 65535: " + portText);
            }
            options.port = static_cast<int>(n);
        } else if (flag == "--pty") {
            if (options.tcp || pty || value.empty()) {
                return fail(value.empty() ? "--pty needs a path"
                                          : "give one of --tcp and --pty, once");
            }
            pty = true;
            options.ptyLink = value;
        } else if (flag == "--user") {
            if (value.size() > kUserField || !IsAscii(value)) {
                return fail("--user must be printable ASCII of at most 12 bytes");
            }
            options.user = value;
        } else if (flag == "--password") {
            if (value.size() > kPasswordField || !IsAscii(value)) {
                return fail("--password must be printable ASCII of at most 6 bytes");
            }
            options.password = value;
        } else if (flag == "--flavour") {
            if (value == "crc") {
                options.flavour = Flavour::Crc;
            } else if (value == "checksum") {
                options.flavour = Flavour::Checksum;
            } else {
                return fail("--flavour must be crc or checksum: " + value);
            }
        } else if (flag == "--save") {
            if (value.empty()) {
                return fail("--save needs a file name");
            }
            options.saveFile = value;
        } else if (flag == "--sessions") {
            if (!ParseNumber(value, 0, 1000000, &options.sessions)) {
                return fail("--sessions must be a number from 0: " + value);
            }
        } else if (flag == "--baud") {
            if (!ParseNumber(value, 50, 4000000, &options.baud)) {
                return fail("--baud must be 50 to 4000000: " + value);
            }
        } else if (flag == "--answer-delay") {
            if (!ParseNumber(value, 0, 60000, &options.answerDelayMs)) {
                return fail("--answer-delay must be 0 to 60000 ms: " + value);
            }
        } else if (flag == "--restart") {
            if (!ParseNumber(value, 0, 3600000, &options.restartMs)) {
                return fail("--restart must be 0 to 3600000 ms: " + value);
            }
        } else if (flag == "--seed") {
            if (!ParseNumber(value, 0, 0x7FFFFFFF, &options.seed)) {
                return fail("--seed must be a number from 0: " + value);
            }
        } else if (flag == "--readers") {
            if (!ParseNumber(value, 1, kMaxReaders, &options.readers)) {
                return fail("--readers must be 1 to " + std::to_string(kMaxReaders) + ": " + value);
            }
            options.readersGiven = true;
        } else if (flag == "--fault") {
            AimedFault aimed;
            if (!ParseAimedFault(value, aimed, error)) {
                return std::nullopt;
            }
            options.aimedFaults.push_back(std::move(aimed));
        }
    }
    if (!options.tcp && !pty) {
        *error = "give --tcp [HOST:]PORT or --pty LINK";
        return std::nullopt;
    }
    if (options.restartMs > 0 && pty) {
        *error = "--restart works with --tcp only";
        return std::nullopt;
    }
    if (options.readersGiven && pty) {
        *error = "--readers works with --tcp only";
        return std::nullopt;
    }
    if (options.readers > 1 && options.port != 0) {
        *error = "--readers above 1 needs --tcp [HOST:]0: each reader takes a free port";
        return std::nullopt;
    }
    for (const AimedFault& aimed : options.aimedFaults) {
        for (const AimedFault::Range& range : aimed.readers) {
            if (range.last > options.readers) {
                *error = "--fault " + aimed.fault + " is aimed at reader " +
                         std::to_string(range.last) + ", beyond --readers " +
                         std::to_string(options.readers);
                return std::nullopt;
            }
        }
    }
    options.faults = FaultsOfReader(options, 1);
    return options;
}

}  // namespace sim
