// The whole numbers the simulator's command line takes.
#pragma once

#include <string_view>

namespace sim {

// A whole decimal (or 0x hex) number within [low, high], without a sign or leading blanks.
bool ParseNumber(std::string_view text, long low, long high, long* out);

}  // namespace sim
