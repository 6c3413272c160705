// The durations of the progress lines and the fleet's summary: rounding at the second, the step
// to hours, and times that cannot be shown as they are.
#include "cli/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace quill::cli {
namespace {

TEST(MinutesSeconds, EdgeValues) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"},
        {0.49, "0:00"},
        {0.5, "0:01"},
        {59.4, "0:59"},
        {59.6, "1:00"},
        {60, "1:00"},
        {65, "1:05"},
        {3599.4, "59:59"},
        {3599.5, "1:00:00"},
        {3661, "1:01:01"},
        {36000, "10:00:00"},
        {-0.4, "0:00"},
        {-10, "0:00"},
        {-kInf, "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
        {1e300, "1000000:00:00"},
        {kInf, "1000000:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MinutesSeconds(c.seconds), c.text) << c.seconds;
    }
}

}  // namespace
}  // namespace quill::cli
