/*
 * Turns the text of a fleet file into readers grouped in waves, and gathers every fault with its
 * line number instead of stopping at the first one. LoadFleet checks the file's type and size,
 * reads it whole through ReadWhole (which stopFd can end), and passes the text to ParseFleet.
 * ParseFleet splits the text into lines, drops comments and CRs, sorts each target into serial or
 * TCP, and keys it by the reader it reaches, so two spellings of one reader count as a duplicate.
 * Names must also be unique.
 */
#include "cli/fleet_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "cli/options.h"
#include "cli/whole_file.h"
#include "link/port_discovery.h"
#include "link/serial_names.h"
#include "link/unique_fd.h"

namespace quill::cli {
namespace {

// Applied twice: to the stat size of a regular file, and as the read limit, which is the only
// bound for a pipe.
constexpr std::size_t kMaxFleetFileBytes = 1 << 20;

// Splits on runs of spaces and tabs and ignores them at either end: " a\t  b " gives {"a", "b"},
// and a blank line gives no words.
std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            words.emplace_back(line.substr(start, i - start));
        }
    }
    return words;
}

// A separator is exactly one word of three or more dashes. "--" or "--- x" is not one, so it falls
// through and is parsed as a reader target.
bool IsWaveSeparator(const std::vector<std::string>& words) {
    if (words.size() != 1 || words[0].size() < 3) {
        return false;
    }
    return words[0].find_first_not_of('-') == std::string::npos;
}

// An empty word is not a number, so it can never be read as a rate.
bool AllDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Tabs separate fields as spaces do (editors and spreadsheet exports put them there).
bool Printable(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Rejects C0 controls other than tab, and DEL. Bytes of 0x80 and above pass, so names may
        // hold UTF-8.
        if ((u < 0x20 && c != '\t') || u == 0x7F) {
            return false;
        }
    }
    return true;
}

// The host as the key of the reader it reaches: "localhost" (and names under it) is loopback,
// whatever the case, so "localhost:P" and "127.0.0.1:P" are one reader.
std::string HostKey(const LinkSettings& link) {
    std::string host;
    for (const char c : link.host) {
        // Lowercases ASCII letters only, with no locale involved.
        host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // A trailing root dot is dropped, so "LocalHost." becomes "localhost".
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    const std::string_view tail = ".localhost";
    const bool loopback =
        host == "localhost" || (host.size() > tail.size() &&
                                host.compare(host.size() - tail.size(), tail.size(), tail) == 0);
    // A named host that is not loopback keys by its name alone, so it and its numeric address are
    // different keys.
    if (!host.empty() && !loopback) {
        return host;
    }
    const std::array<std::uint8_t, 4> a =
        loopback ? std::array<std::uint8_t, 4>{127, 0, 0, 1} : link.address;
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// The serial reader a device path reaches: the device itself (a by-id name, a symbolic link
// such as the simulator's --pty and the node it points to are one reader), else the path.
std::string SerialKey(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link and the node it points to give the same major:minor.
    // A path that is missing or is not a character device keys by its text.
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        return "serial device " + std::to_string(::major(st.st_rdev)) + ":" +
               std::to_string(::minor(st.st_rdev));
    }
    return "serial " + path;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

FleetParse ParseFleet(std::string_view text, const std::string& fileName, int defaultBaudIndex,
                      const DiscoveryRoots& roots) {
    FleetParse parse;
    std::map<std::string, int> targets;  // the link each target reaches, with its first line
    std::map<std::string, int> names;
    int wave = 1;
    int lineNumber = 0;
    bool waveHasReaders = false;
    std::size_t at = 0;
    // Captures lineNumber by reference, so each message names the line being parsed when it is
    // raised.
    auto error = [&](const std::string& what) {
        parse.errors.push_back(fileName + " line " + std::to_string(lineNumber) + ": " + what);
    };
    // Notepad and spreadsheet exports begin the file with a byte-order mark.
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        at = kUtf8Bom.size();
    }
    // A last line without a newline is still parsed. A final '\n' moves at to the end and adds no
    // empty line.
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // The length is checked before the comment is cut off, so an overlong comment also refuses
        // the line.
        if (line.size() > kMaxFleetLineBytes) {
            error("the line is longer than " + std::to_string(kMaxFleetLineBytes) + " bytes");
            continue;
        }
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        if (!Printable(line)) {
            error("control characters are not allowed");
            continue;
        }
        const std::vector<std::string> words = Words(line);
        if (words.empty()) {
            continue;
        }
        if (IsWaveSeparator(words)) {
            // Only a separator that follows an accepted reader opens a new wave. Leading or
            // repeated separators create no empty waves.
            if (waveHasReaders) {
                ++wave;
                waveHasReaders = false;
            }
            continue;
        }
        FleetReader reader;
        reader.target = words[0];
        reader.wave = wave;
        reader.line = lineNumber;
        std::size_t next = 1;
        std::string key;
        const std::string& target = words[0];
        // A target counts as serial when it starts with '/', has a named-port shape, or holds no
        // ':' at all.
        const bool serial = target.front() == '/' || HasNamedPortShape(target) ||
                            target.find(':') == std::string::npos;
        if (serial) {
            std::string device = ResolveSerialName(target, roots);
            if (device.front() != '/' && !HasNamedPortShape(device)) {
                // A word that is neither an address nor a port present: a typo, or an adapter
                // not plugged in. Refused now, before any wave has run.
                error("\"" + target +
                      "\" is no reader address: neither HOST:PORT nor a serial port present (no " +
                      roots.dev + "/serial/by-id/" + target + "; --list-ports shows the ports)");
                continue;
            }
            const std::string path = SerialDevicePath(device);
            if (path.empty()) {
                error("\"" + target + "\" is neither HOST:PORT nor a serial DEVICE (" +
                      NamedPortRange() +
                      ", a path starting with / or a name from /dev/serial/by-id)");
                continue;
            }
            reader.link.mode = LinkMode::Serial;
            reader.link.portName = device;
            reader.link.baudIndex = defaultBaudIndex;
            // Only an all-digit second word is tried as a rate; "gate-west" stays part of the
            // name. A true return from ParseBaud means the rate is unknown.
            if (next < words.size() && AllDigits(words[next])) {
                if (ParseBaud(words[next], reader.link.baudIndex)) {
                    error("unknown rate \"" + words[next] + "\" (" + BaudRateList() + ")");
                    continue;
                }
                ++next;
            }
            // Keyed by the resolved device path, not by the word as written.
            key = SerialKey(path);
        } else {
            // A Refusal converts to true when ParseTcp refused the target, and it holds the
            // message.
            if (const Refusal why = ParseTcp(target, reader.link, "\"" + target + "\"")) {
                error(*why);
                continue;
            }
            key = "tcp " + HostKey(reader.link) + ":" + std::to_string(reader.link.tcpPort);
        }
        // The remaining words are joined with single spaces, so "dock  door\t1" becomes "dock door
        // 1".
        for (; next < words.size(); ++next) {
            reader.name += (reader.name.empty() ? "" : " ") + words[next];
        }
        if (reader.name.size() > kMaxReaderNameBytes) {
            error("the name is longer than " + std::to_string(kMaxReaderNameBytes) + " bytes");
            continue;
        }
        if (reader.name.empty()) {
            reader.name = reader.target;
        }
        // The reader key is checked before the name, so a line that repeats both reports only the
        // reader. The first line's number is kept for the message.
        if (const auto [it, fresh] = targets.emplace(key, lineNumber); !fresh) {
            error("\"" + target + "\" reaches the same reader as line " +
                  std::to_string(it->second));
            continue;
        }
        if (const auto [it, fresh] = names.emplace(reader.name, lineNumber); !fresh) {
            error("the name \"" + reader.name + "\" is taken by line " +
                  std::to_string(it->second));
            continue;
        }
        // Checked after the line's other checks. The break stops parsing, so faults on later lines
        // go unreported.
        if (parse.readers.size() == kMaxFleetReaders) {
            error("a fleet holds at most " + std::to_string(kMaxFleetReaders) + " readers");
            break;
        }
        waveHasReaders = true;
        parse.readers.push_back(std::move(reader));
    }
    // "lists no reader" is added only when no other fault explains the empty result.
    if (parse.readers.empty() && parse.errors.empty()) {
        parse.errors.push_back(fileName + ": lists no reader");
    }
    // A wave grows only after a reader, so every wave up to the last reader's holds one, and the
    // count equals that reader's wave.
    parse.waves = parse.readers.empty() ? 0 : parse.readers.back().wave;
    return parse;
}

FleetParse LoadFleet(const std::string& path, int defaultBaudIndex, const DiscoveryRoots& roots,
                     int stopFd) {
    FleetParse failed;
    // Opened without blocking, so that a FIFO nobody writes to does not hold the open (it then
    // reads as empty), and read without blocking, so that a stop ends the wait for its writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        failed.errors.push_back("cannot read the fleet file " + path + ": " + std::strerror(errno));
        return failed;
    }
    // A FIFO's stat size says nothing about its content, so for a pipe the limit comes from
    // ReadWhole alone.
    const bool pipe = S_ISFIFO(st.st_mode);
    // Directories, devices and other types are refused. A regular file is refused only for its
    // size, which the message picks by S_ISREG.
    if ((!S_ISREG(st.st_mode) && !pipe) || st.st_size > static_cast<off_t>(kMaxFleetFileBytes)) {
        failed.errors.push_back("the fleet file " + path +
                                (S_ISREG(st.st_mode) ? " is larger than 1 MiB"
                                                     : " is neither a regular file nor a pipe"));
        return failed;
    }
    std::string text;
    // Every read end is handled. Stopped returns with no errors and only stopped set, and nothing
    // is parsed.
    switch (const WholeRead read = ReadWhole(fd.get(), kMaxFleetFileBytes, stopFd, text);
            read.end) {
        case WholeRead::End::Complete:
            break;
        case WholeRead::End::Stopped:
            failed.stopped = true;
            return failed;
        case WholeRead::End::Failed:
            failed.errors.push_back("cannot read the fleet file " + path + ": " +
                                    std::strerror(read.error));
            return failed;
        case WholeRead::End::TooLarge:
            failed.errors.push_back("the fleet file " + path + " is larger than 1 MiB");
            return failed;
    }
    return ParseFleet(text, path, defaultBaudIndex, roots);
}

}  // namespace quill::cli
