#include "cli/duration_text.h"

#include <cstdio>

namespace quill::cli {

std::string MinutesSeconds(double seconds) {
    constexpr double kMaxSeconds = 3600.0 * 1000000;
    // Written so that NaN fails every comparison and lands on zero.
    const double bounded = seconds > 0 ? (seconds < kMaxSeconds ? seconds : kMaxSeconds) : 0;
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): bounded is never negative
    const long long whole = static_cast<long long>(bounded + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

}  // namespace quill::cli
