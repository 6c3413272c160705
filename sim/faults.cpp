/*
 * Turns --fault arguments into the Faults a simulated reader shows. ParseFault checks one NAME or
 * NAME=VALUE against the known names and sets or appends the matching field. ParseAimedFault
 * splits off an @READERS list of reader ranges and validates the fault on a throwaway Faults.
 * FaultsOfReader later re-applies every stored fault aimed at one reader into a fresh Faults.
 * List-valued faults accumulate across repeated flags, while single-valued ones keep the last
 * value given.
 */
#include "sim/faults.h"

#include "sim/number.h"
#include "sim/wire.h"

namespace sim {
namespace {

// Upper bound for every block number N in a fault value.
constexpr long kMaxBlockIndex = 1000000;

// Every name ParseFault accepts; a name outside this list is reported as unknown before its value
// is looked at.
constexpr std::string_view kFaultNames[] = {
    "refuse",     "reply-len",        "silent-reply", "cancel-at-sync", "cancel-at-block",
    "nak-block",  "drop-ack",         "garbage-ack",  "close-at-block", "silent-after-block",
    "eot-nak",    "garbage-sync",     "eot-hold",     "ask-twice",      "ask-every",
    "double-ack", "lose-first-block", "hold-ack"};

}  // namespace

// Splits at the first '='. A name with no '=' has hasValue false, which is how the no-value faults
// tell "NAME" from "NAME=" with an empty value.
bool ParseFault(std::string_view fault, Faults& faults, std::string* error) {
    const auto eq = fault.find('=');
    const std::string_view name = fault.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? fault.substr(eq + 1) : std::string_view{};
    auto bad = [&](const char* why) {
        *error = "bad --fault " + std::string(fault) + ": " + why;
        return false;
    };
    // Linear scan; known stays true once any candidate matches.
    bool known = false;
    for (const std::string_view candidate : kFaultNames) {
        known = known || candidate == name;
    }
    if (!known) {
        *error = "unknown --fault " + std::string(name);
        return false;
    }
    long n = 0;
    // refuse alone uses kRefuseFault; refuse=CODE takes a code from 1 to 255.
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
    // These four are plain flags; the conditional picks a reference to the field to set, so one
    // assignment serves all four.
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
    // Every remaining name needs a value.
    if (!hasValue) {
        return bad("needs a value");
    }
    // nak-block=5:3 appends {5, 3}; hold-ack's second number is milliseconds up to 600000. Each
    // occurrence appends, so several blocks can be targeted.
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
    // What remains is a name taking a single block number; the final else covers
    // silent-after-block, the only name the list still admits.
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

// aimed.fault keeps the text before '@', or the whole text when there is none, so FaultsOfReader
// can parse it again later; scratch keeps this check from setting anything.
bool ParseAimedFault(std::string_view text, AimedFault& aimed, std::string* error) {
    const auto at = text.find('@');
    aimed.fault = std::string(text.substr(0, at));
    Faults scratch;
    if (!ParseFault(aimed.fault, scratch, error)) {
        return false;
    }
    // No '@' leaves readers empty, which Aims treats as every reader.
    if (at == std::string_view::npos) {
        return true;
    }
    std::string_view list = text.substr(at + 1);
    auto bad = [&]() {
        *error = "bad --fault " + std::string(text) +
                 ": READERS must be reader numbers or ranges from 1, such as @3 or @2,5-7";
        return false;
    };
    // A trailing '@' with nothing after it is rejected.
    if (list.empty()) {
        return bad();
    }
    // Each comma-separated item is K or K-L with 1 <= K <= L <= kMaxReaders; "@2,5-7" yields
    // ranges {2,2} and {5,7}.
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

// Ranges are inclusive and may overlap; reader 6 against {2,2},{5,7} matches the second.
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

// Faults are applied in command-line order, so for a single-valued fault the last one aimed at
// this reader wins.
Faults FaultsOfReader(const std::vector<AimedFault>& aimedFaults, long reader) {
    Faults faults;
    std::string ignored;
    for (const AimedFault& aimed : aimedFaults) {
        if (aimed.Aims(reader)) {
            ParseFault(aimed.fault, faults, &ignored);  // checked when it was parsed
        }
    }
    return faults;
}

}  // namespace sim
