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
    long eotHoldMs = 0;                    // eot-hold=MS: the answer to EOT comes MS later
    bool askTwice = false;                 // ask-twice: the first ask goes out twice in one write
    long askEveryMs = 0;                   // ask-every=MS: asks this far apart (0: the default)
    bool loseFirstBlock = false;           // lose-first-block: the first block is not heard
    std::vector<long> doubleAcks;          // double-ack=N: ACK ACK in one write
    struct HoldAck {
        long block;
        long ms;
    };
    std::vector<HoldAck> holdAcks;  // hold-ack=N:MS
};

// One --fault FAULT[@READERS]: the fault as written and the readers it is aimed at, as ranges
// of reader numbers from 1 (inclusive); no ranges means every reader.
struct AimedFault {
    std::string fault;
    struct Range {
        long first;
        long last;
    };
    std::vector<Range> readers;
    bool Aims(long reader) const;
};

inline constexpr long kMaxReaders = 4096;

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
    long seed = 0;       // accepted; the simulator has no randomness
    long readers = 1;
    bool readersGiven = false;  // --readers: per-reader save names and reader=K in summaries
    std::vector<AimedFault> aimedFaults;  // every --fault in order
    Faults faults;                        // the faults in force: those of reader 1 after parsing
    bool help = false;
};

// The faults aimed at reader `reader` (from 1), in the order given.
Faults FaultsOfReader(const Options& options, long reader);

// Where reader `reader` saves its image: FILE itself without --readers, else FILE with "-K"
// before its extension (got.bin -> got-3.bin, got -> got-3).
std::string SavePathOf(const Options& options, long reader);

// Checks that --save's folder exists and can be written in; a one-line reason when not.
bool CheckSaveFolder(const std::string& file, std::string* error);

// Parses argv. On a bad command line returns nothing and puts a one-line reason in *error.
std::optional<Options> ParseOptions(int argc, char** argv, std::string* error);

// The --help text, also reproduced in docs/simulator.md.
extern const char* const kUsage;

}  // namespace sim
