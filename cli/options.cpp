#include "cli/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <iterator>

#include "link/port_discovery.h"
#include "link/serial_names.h"

namespace quill::cli {
namespace {

const char* const kHelp =
    "Usage:\n"
    "  quillmere-cli (--tcp HOST:PORT | --serial DEVICE [--baud RATE]) [--user NAME]\n"
    "                [--password-file FILE] [--json] [--quiet] [--trace FILE]\n"
    "                [--wait-back SECONDS] FIRMWARE\n"
    "  quillmere-cli --fleet FILE [--jobs N] [--max-failures K] [--retries N]\n"
    "                [--retry-delay SECONDS] [--journal FILE] [--force] [--baud RATE]\n"
    "                [--wait-back SECONDS] [--user NAME] [--password-file FILE] [--json]\n"
    "                [--quiet] FIRMWARE\n"
    "  quillmere-cli --list-ports [--json]\n"
    "  quillmere-cli --set-credentials\n"
    "  quillmere-cli --help | --version\n"
    "\n"
    "Loads the firmware image FIRMWARE (at most 75776 bytes) into a UHF RFID reader.\n"
    "\n"
    "  --tcp HOST:PORT       connect to the reader at HOST (dotted IPv4 or host name),\n"
    "                        PORT 1..65535\n"
    "  --serial DEVICE       use the serial port DEVICE: COM1..COM20 (/dev/ttyS0..19),\n"
    "                        a device path such as /dev/ttyUSB0, or a name from\n"
    "                        /dev/serial/by-id (with or without the folder)\n"
    "  --baud RATE           9600, 19200, 38400, 57600 or 115200 (default 115200)\n"
    "  --user NAME           upgrade user name (default: the stored one)\n"
    "  --password-file FILE  read the upgrade password from the first line of FILE;\n"
    "                        - reads standard input (default: the stored password)\n"
    "  --json                print one JSON object instead of the outcome text\n"
    "  --quiet               no progress on standard error\n"
    "  --trace FILE          write a timestamped hex dump of the link to FILE\n"
    "                        (mode 0600; the password is masked)\n"
    "  --fleet FILE          upgrade every reader FILE lists, wave by wave, with one\n"
    "                        image (see man quillmere-cli or docs/fleet.md)\n"
    "  --jobs N              fleet: at most N upgrades at once, 1..256 (default 8)\n"
    "  --max-failures K      fleet: start no new upgrade once K readers failed\n"
    "                        (default 0: no limit)\n"
    "  --retries N           fleet: try a reader again up to N times when its link\n"
    "                        did not open or its transfer failed, never after a\n"
    "                        refusal (default 0)\n"
    "  --retry-delay SECONDS fleet: wait before the first retry, doubled for each\n"
    "                        further one (default 2)\n"
    "  --journal FILE        fleet: append one JSON line per reader outcome; readers\n"
    "                        it shows upgraded with this image are skipped\n"
    "  --force               fleet: upgrade them anyway\n"
    "  --wait-back SECONDS   after a successful upgrade over TCP, wait at most SECONDS\n"
    "                        for the reader to restart and accept connections again\n"
    "                        (fleet: before the next wave starts)\n"
    "  --list-ports          list the serial ports present (a table, or JSON with --json)\n"
    "  --set-credentials     ask for the user name and password and store them\n"
    "  --help                print this text\n"
    "  --version             print the version\n"
    "\n"
    "Exit status: 0 success, 1 the reader refused or the transfer failed (fleet: any\n"
    "reader failed), 2 bad arguments or firmware file, 3 the link could not be opened,\n"
    "4 the outcome could not be written to standard output, 5 a fleet's journal could\n"
    "not be written whole, 129, 130 or 143 interrupted by SIGHUP, SIGINT or SIGTERM.\n";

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

std::string ParseTcp(std::string_view value, LinkSettings& link, std::string_view where) {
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

std::string ParseBaud(std::string_view value, std::int32_t& index) {
    if (const std::int32_t found = BaudIndexOfRate(value); found >= 0) {
        index = found;
        return {};
    }
    return "unknown rate \"" + std::string(value) + "\" for --baud (" + BaudRateList() + ")";
}

namespace {

// A whole number from min to max.
bool ParseCount(std::string_view text, int min, int max, int& out) {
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

const char* HelpText() {
    return kHelp;
}

ParseResult ParseOptions(const std::vector<std::string>& args, const DiscoveryRoots& roots) {
    ParseResult result;
    Options o;
    bool haveTcp = false;
    bool haveSerial = false;
    bool haveBaud = false;
    bool haveFirmware = false;
    bool setCredentials = false;
    bool sawOtherThanSetCredentials = false;
    bool listPorts = false;
    bool sawOtherThanListPorts = false;  // anything but --list-ports and --json
    o.link.baudIndex = kDefaultBaudIndex;

    auto fail = [&](std::string error) {
        result.options.reset();
        result.error = std::move(error);
        return result;
    };

    // --help wins over everything else on the line, even over flags that would be refused.
    for (const std::string& arg : args) {
        if (arg == "--") {
            break;
        }
        if (arg == "--help") {
            Options help;
            help.command = Command::Help;
            result.options = help;
            return result;
        }
    }
    for (const std::string& arg : args) {
        if (arg == "--") {
            break;
        }
        if (arg == "--version") {
            Options version;
            version.command = Command::Version;
            result.options = version;
            return result;
        }
    }
    bool haveFleet = false;
    bool sawFleetOnly = false;  // a flag that only a fleet takes
    bool haveJobs = false, haveMaxFailures = false, haveRetries = false, haveRetryDelay = false;
    bool haveWaitBack = false;

    bool flagsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (flagsDone || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (arg.size() > 1 && arg.front() == '-' && !flagsDone) {
                return fail("unknown flag " + arg);
            }
            if (haveFirmware) {
                return fail("only one FIRMWARE file may be given");
            }
            o.firmware = arg;
            haveFirmware = true;
            sawOtherThanSetCredentials = true;
            sawOtherThanListPorts = true;
            continue;
        }
        if (arg == "--") {
            flagsDone = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        auto takesValue = [&](std::string& out) -> bool {
            if (inlineValue) {
                out = *inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                return false;
            }
            out = args[++i];
            return true;
        };
        auto noValue = [&]() { return !inlineValue.has_value(); };

        if (name == "--help" || name == "--version") {
            return fail(name + " takes no value");  // a bare one was handled above
        }
        if (name == "--set-credentials") {
            if (!noValue()) {
                return fail("--set-credentials takes no value");
            }
            setCredentials = true;
            sawOtherThanListPorts = true;
            continue;
        }
        sawOtherThanSetCredentials = true;
        if (name == "--list-ports") {
            if (!noValue()) {
                return fail("--list-ports takes no value");
            }
            listPorts = true;
            continue;
        }
        if (name != "--json") {
            sawOtherThanListPorts = true;
        }
        std::string value;
        if (name == "--json" || name == "--quiet") {
            if (!noValue()) {
                return fail(name + " takes no value");
            }
            (name == "--json" ? o.json : o.quiet) = true;
        } else if (name == "--tcp") {
            if (haveTcp) {
                return fail("--tcp is given twice");
            }
            if (!takesValue(value)) {
                return fail("--tcp needs HOST:PORT");
            }
            if (std::string error = ParseTcp(value, o.link); !error.empty()) {
                return fail(error);
            }
            haveTcp = true;
        } else if (name == "--serial") {
            if (haveSerial) {
                return fail("--serial is given twice");
            }
            if (!takesValue(value)) {
                return fail("--serial needs a DEVICE");
            }
            const std::string device = ResolveSerialName(value, roots);
            // A bare name with a dash is a by-id name (kernel tty names have none); when no
            // such link exists (the adapter is unplugged) the open reports the missing device.
            if (!IsSerialPortName(device) && !LooksLikeByIdName(device)) {
                return fail("the serial DEVICE must be " + NamedPortRange() +
                            ", a path starting with / or a name from /dev/serial/by-id "
                            "(--list-ports shows them)");
            }
            o.link.portName = device;
            haveSerial = true;
        } else if (name == "--baud") {
            if (haveBaud) {
                return fail("--baud is given twice");
            }
            if (!takesValue(value)) {
                return fail("--baud needs a RATE");
            }
            if (const std::string error = ParseBaud(value, o.link.baudIndex); !error.empty()) {
                return fail(error);
            }
            haveBaud = true;
        } else if (name == "--user") {
            if (o.user) {
                return fail("--user is given twice");
            }
            if (!takesValue(value)) {
                return fail("--user needs a NAME");
            }
            o.user = value;
        } else if (name == "--trace") {
            if (o.trace) {
                return fail("--trace is given twice");
            }
            if (!takesValue(value) || value.empty()) {
                return fail("--trace needs a FILE");
            }
            o.trace = value;
        } else if (name == "--fleet") {
            if (haveFleet) {
                return fail("--fleet is given twice");
            }
            if (!takesValue(value) || value.empty()) {
                return fail("--fleet needs a FILE");
            }
            o.fleetFile = value;
            haveFleet = true;
        } else if (name == "--jobs" || name == "--max-failures" || name == "--retries") {
            bool& seen = name == "--jobs"           ? haveJobs
                         : name == "--max-failures" ? haveMaxFailures
                                                    : haveRetries;
            int& target = name == "--jobs"           ? o.jobs
                          : name == "--max-failures" ? o.maxFailures
                                                     : o.retries;
            const int min = name == "--jobs" ? 1 : 0;
            const int max = name == "--jobs"      ? kMaxJobs
                            : name == "--retries" ? kMaxRetries
                                                  : 1000000;
            if (seen) {
                return fail(name + " is given twice");
            }
            if (!takesValue(value) || !ParseCount(value, min, max, target)) {
                return fail(name + " needs a whole number from " + std::to_string(min) + " to " +
                            std::to_string(max));
            }
            seen = true;
            sawFleetOnly = true;
        } else if (name == "--retry-delay") {
            if (haveRetryDelay) {
                return fail("--retry-delay is given twice");
            }
            if (!takesValue(value) || !ParseSeconds(value, o.retryDelayMs)) {
                return fail("--retry-delay needs SECONDS from 0 to 3600 (up to three decimals)");
            }
            haveRetryDelay = true;
            sawFleetOnly = true;
        } else if (name == "--wait-back") {
            if (haveWaitBack) {
                return fail("--wait-back is given twice");
            }
            if (!takesValue(value) || !ParseSeconds(value, o.waitBackMs)) {
                return fail("--wait-back needs SECONDS from 0 to 3600 (up to three decimals)");
            }
            haveWaitBack = true;
        } else if (name == "--journal") {
            if (o.journal) {
                return fail("--journal is given twice");
            }
            if (!takesValue(value) || value.empty()) {
                return fail("--journal needs a FILE");
            }
            o.journal = value;
            sawFleetOnly = true;
        } else if (name == "--force") {
            if (!noValue()) {
                return fail("--force takes no value");
            }
            o.force = true;
            sawFleetOnly = true;
        } else if (name == "--password-file") {
            if (o.passwordFile) {
                return fail("--password-file is given twice");
            }
            if (!takesValue(value) || value.empty()) {
                return fail("--password-file needs a FILE (or - for standard input)");
            }
            o.passwordFile = value;
        } else {
            return fail("unknown flag " + name);
        }
    }

    if (listPorts) {
        if (setCredentials || sawOtherThanListPorts) {
            return fail("--list-ports takes no other arguments but --json");
        }
        o.command = Command::ListPorts;
        result.options = o;
        return result;
    }
    if (setCredentials) {
        if (sawOtherThanSetCredentials) {
            return fail("--set-credentials takes no other arguments");
        }
        o.command = Command::SetCredentials;
        result.options = o;
        return result;
    }
    if (haveFleet) {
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
    if (sawFleetOnly) {
        return fail(
            "--jobs, --max-failures, --retries, --retry-delay, --journal and --force "
            "apply to --fleet only");
    }
    if (haveTcp == haveSerial) {
        return fail(haveTcp ? "give either --tcp or --serial, not both"
                            : "give --tcp HOST:PORT or --serial DEVICE (see --help)");
    }
    if (haveBaud && !haveSerial) {
        return fail("--baud applies to --serial only");
    }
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
