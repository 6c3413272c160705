#include "sim/options.h"

#include <arpa/inet.h>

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
    "                            [--fault SPEC]... [--seed N]\n"
    "\n"
    "A simulated reader: checks the upgrade request frame, replies, then receives the\n"
    "image by XMODEM and prints one summary line per session.\n"
    "\n"
    "  --tcp [HOST:]PORT     listen on HOST (default 127.0.0.1), PORT 0 picks a free port\n"
    "  --pty LINK            open a pty pair and make LINK a symbolic link to its device\n"
    "  --user NAME           upgrade user name the frame must carry (default admin)\n"
    "  --password PW         upgrade password the frame must carry (default 12345)\n"
    "  --flavour crc|checksum  ask 'C' for 1024-byte CRC blocks or NAK for 128-byte\n"
    "                        checksum blocks (default crc)\n"
    "  --save FILE           after each complete session write the image there\n"
    "  --sessions N          serve N sessions, then exit (default 1; 0 = until killed)\n"
    "  --baud RATE           answer no earlier than the wire time at RATE (10 bits a byte)\n"
    "  --answer-delay MS     add MS milliseconds to every answer\n"
    "  --fault SPEC          misbehave as SPEC says; repeatable:\n"
    "                          refuse[=CODE]  reply-len=N  silent-reply  cancel-at-sync\n"
    "                          cancel-at-block=N  nak-block=N:K  drop-ack=N  garbage-ack=N\n"
    "                          close-at-block=N  silent-after-block=N  eot-nak=K\n"
    "                          garbage-sync=K\n"
    "                        (N counts distinct blocks from 1 in order of arrival)\n"
    "  --seed N              accepted and ignored: the simulator has no randomness\n"
    "  --help                print this text\n"
    "\n"
    "Exit status: 0 when every session ended with a complete image, 1 otherwise,\n"
    "2 for a bad command line.\n";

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

bool ParseFault(std::string_view spec, Faults& faults, std::string* error) {
    const auto eq = spec.find('=');
    const std::string_view name = spec.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? spec.substr(eq + 1) : std::string_view{};
    auto bad = [&](const char* why) {
        *error = "bad --fault " + std::string(spec) + ": " + why;
        return false;
    };
    auto needValue = [&]() { return hasValue; };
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
    if (name == "silent-reply" || name == "cancel-at-sync") {
        if (hasValue) {
            return bad("takes no value");
        }
        (name == "silent-reply" ? faults.silentReply : faults.cancelAtSync) = true;
        return true;
    }
    if (!needValue()) {
        return bad("needs a value");
    }
    if (name == "nak-block") {
        const auto colon = value.find(':');
        long k = 0;
        if (colon == std::string_view::npos ||
            !ParseNumber(value.substr(0, colon), 1, kMaxBlockIndex, &n) ||
            !ParseNumber(value.substr(colon + 1), 1, 1000, &k)) {
            return bad("expects N:K with N and K at least 1");
        }
        faults.nakBlocks.push_back({n, static_cast<int>(k)});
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
    if (!ParseNumber(value, 1, kMaxBlockIndex, &n)) {
        return bad("N must be a block number from 1");
    }
    if (name == "cancel-at-block") {
        faults.cancelAtBlock = n;
    } else if (name == "drop-ack") {
        faults.dropAcks.push_back(n);
    } else if (name == "garbage-ack") {
        faults.garbageAcks.push_back(n);
    } else if (name == "close-at-block") {
        faults.closeAtBlock = n;
    } else if (name == "silent-after-block") {
        faults.silentAfterBlock = n;
    } else {
        *error = "unknown --fault " + std::string(spec);
        return false;
    }
    return true;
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

std::optional<Options> ParseOptions(int argc, char** argv, std::string* error) {
    Options options;
    bool pty = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            options.help = true;
            return options;
        }
        static constexpr std::string_view kValueFlags[] = {
            "--tcp",      "--pty",  "--user",         "--password", "--flavour", "--save",
            "--sessions", "--baud", "--answer-delay", "--fault",    "--seed"};
        bool known = false;
        for (const std::string_view name : kValueFlags) {
            known = known || name == flag;
        }
        if (!known) {
            *error = "unknown argument " + std::string(flag);
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            *error = std::string(flag) + " needs a value";
            return std::nullopt;
        }
        const std::string value = argv[++i];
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
        } else if (flag == "--seed") {
            if (!ParseNumber(value, 0, 0x7FFFFFFF, &options.seed)) {
                return fail("--seed must be a number from 0: " + value);
            }
        } else if (flag == "--fault") {
            if (!ParseFault(value, options.faults, error)) {
                return std::nullopt;
            }
        }
    }
    if (!options.tcp && !pty) {
        *error = "give --tcp [HOST:]PORT or --pty LINK";
        return std::nullopt;
    }
    return options;
}

}  // namespace sim
