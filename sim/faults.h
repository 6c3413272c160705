// The faults the simulator can show, as --fault FAULT[@READERS] names them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr long kMaxReaders = 4096;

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

// Applies one fault, written NAME or NAME=VALUE, to `faults`; false with a one-line reason in
// *error when it is not one.
bool ParseFault(std::string_view fault, Faults& faults, std::string* error);

// Parses FAULT[@READERS] into `aimed`, checking the fault on a scratch set of faults; false with
// a one-line reason in *error. READERS is a comma list of reader numbers K or ranges K-L.
bool ParseAimedFault(std::string_view text, AimedFault& aimed, std::string* error);

// The faults of `aimed` that are aimed at reader `reader` (from 1), in the order given.
Faults FaultsOfReader(const std::vector<AimedFault>& aimed, long reader);

}  // namespace sim
