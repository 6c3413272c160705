// Durations as the CLI's progress lines and summaries write them.
#pragma once

#include <string>

namespace quill::cli {

// `seconds` rounded to the nearest whole second (a half rounds up) as "M:SS" below an hour and
// "H:MM:SS" from an hour on: "0:59" for 59.4, "1:00" for 59.6, "1:00:00" for 3599.5. A negative
// or NaN time is "0:00"; a time beyond a million hours is written as a million hours, so that
// the figure stays a figure (a time left computed from a rate near zero can be that large).
std::string MinutesSeconds(double seconds);

}  // namespace quill::cli
