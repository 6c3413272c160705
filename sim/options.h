// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class Flavour { Crc, Checksum };

// What a real reader can do wrong, one per --fault. Block numbers count distinct blocks from 1
// in order of arrival (the block index, not the wrapped 8-bit number on the wire).
struct Faults {
    std::optional<int> refuseCode;      // refuse[=CODE]
    std::optional<int> replyLength;     // reply-len=N
    bool silentReply = false;           // silent-reply
    bool cancelAtSync = false;          // cancel-at-sync
    std::optional<long> cancelAtBlock;  // cancel-at-block=N
    struct NakBlock {
        long block;
        int times;
    };
    std::vector<NakBlock> nakBlocks;       // nak-block=N:K
    std::vector<long> dropAcks;            // drop-ack=N
    std::vector<long> garbageAcks;         // garbage-ack=N
    std::optional<long> closeAtBlock;      // close-at-block=N
    std::optional<long> silentAfterBlock;  // silent-after-block=N
    int eotNaks = 0;                       // eot-nak=K
    int garbageSyncs = 0;                  // garbage-sync=K
};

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
    long seed = 0;  // accepted; the simulator has no randomness
    Faults faults;
    bool help = false;
};

// Parses argv. On a bad command line returns nothing and puts a one-line reason in *error.
std::optional<Options> ParseOptions(int argc, char** argv, std::string* error);

// The --help text, also reproduced in docs/simulator.md.
extern const char* const kUsage;

}  // namespace sim
