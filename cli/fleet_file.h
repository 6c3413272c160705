// The fleet file: which readers a fleet upgrade goes to, in which waves.
//
//   # comment                       blank lines and everything after '#' are ignored
//   10.0.4.21:61613  dock-door-1    HOST:PORT, then an optional name for reports
//   /dev/ttyUSB0  9600  gate-west   a serial DEVICE, an optional RATE, an optional name
//   ---                             a line of dashes (three or more) starts the next wave
//
// A target with a ':' that is not a path is TCP; COM1..COM20, a path starting with '/' and a
// name present in /dev/serial/by-id are serial; any other word is refused (a typo must stop the
// fleet before its first wave, not fail in a later one). Fields are separated by spaces or tabs;
// a UTF-8 byte-order mark at the start is passed over. "localhost" is 127.0.0.1 when two lines
// are checked for the same reader. A serial reader without a RATE takes the fleet's default
// rate. Every fault is reported with its line number; a file with any fault is refused as a
// whole, before anything is sent.
#pragma once

#include <string>
#include <vector>

#include "link/frontend.h"
#include "link/port_discovery.h"

namespace quill::cli {

struct FleetReader {
    std::string target;  // as written in the file: the key of the journal
    std::string name;    // for reports; the target when the line gives none
    LinkSettings link;
    int wave = 1;  // from 1
    int line = 0;  // in the file, from 1
};

struct FleetParse {
    std::vector<FleetReader> readers;  // in the order of the file; waves ascending
    int waves = 0;                     // waves that hold at least one reader
    std::vector<std::string> errors;   // "FILE line N: ..." each; empty when the file is good
    bool stopped = false;              // a stop came while a pipe was read: nothing is parsed
};

inline constexpr std::size_t kMaxFleetReaders = 4096;
inline constexpr std::size_t kMaxFleetLineBytes = 1024;
inline constexpr std::size_t kMaxReaderNameBytes = 64;

// Parses the text of a fleet file; `fileName` only labels the errors. `defaultBaudIndex` serves
// serial readers that name no rate; by-id names are looked up in `roots`.
FleetParse ParseFleet(std::string_view text, const std::string& fileName, int defaultBaudIndex,
                      const DiscoveryRoots& roots = {});

// Reads and parses the file (at most 1 MiB): a regular file, or a pipe (--fleet <(...)), which
// is read once to its end. An unreadable file is one error. A pipe's writer may take its time:
// once `stopFd` (when not -1) becomes readable the read ends with `stopped`.
FleetParse LoadFleet(const std::string& path, int defaultBaudIndex,
                     const DiscoveryRoots& roots = {}, int stopFd = -1);

}  // namespace quill::cli
