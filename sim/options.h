// The simulator's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/faults.h"

namespace sim {

enum class Flavour { Crc, Checksum };

struct Options {
    bool tcp = false;
    std::string host = "127.0.0.1";  // the address to bind, dotted IPv4
    int port = 0;
    std::string ptyLink;
    std::string user = "admin";
    std::string password = "12345";
    Flavour flavour = Flavour::Crc;
    std::string saveFile;
    long sessions = 1;  // 0: until SIGTERM or SIGINT
    long baud = 0;      // 0: answer at once (TCP) or at the pty's own rate
    long answerDelayMs = 0;
    long restartMs = 0;  // --restart: after a complete session, not listening for this long
    long readers = 1;
    bool readersGiven = false;  // --readers: per-reader save names and reader=K in summaries
    std::vector<AimedFault> aimedFaults;  // every --fault in order
    Faults faults;                        // the faults in force: those of reader 1 after parsing
    bool help = false;
};

// Parses argv by the flag table in order; --help (or -h) ends the parse where it stands. On a
// bad command line returns nothing and puts a one-line reason in *error.
std::optional<Options> ParseOptions(int argc, char** argv, std::string* error);

// The --help text: the synopsis, one entry per row of the flag table, then the exit statuses.
// docs/simulator.md reproduces it.
const char* UsageText();

}  // namespace sim
