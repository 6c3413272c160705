/*
 * Reads one command-line number within the given bounds and refuses anything else.
 */
#include "sim/number.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace sim {

bool ParseNumber(std::string_view text, long low, long high, long* out) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(copy.c_str(), &end, 0);
    // An ERANGE overflow, trailing text ("12x"), and a sign or blank that strtol would accept all
    // cause a refusal.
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

}  // namespace sim
