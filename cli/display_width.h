// The columns UTF-8 text takes on a terminal, for the fleet's live view and its summary table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::cli {

// Columns that `text` (UTF-8) takes on a terminal, as the C library's wcwidth tells them under
// a UTF-8 character type whatever the operator's locale: two for a wide East Asian character or
// an emoji, none for a combining mark or a zero-width character, one for anything else (also for
// each byte that is not valid UTF-8, the bytes JsonString shows as U+FFFD).
std::size_t DisplayWidth(std::string_view text);
// `text` in exactly `width` columns: padded with spaces, or cut (between characters) to end in
// "~" when it is wider.
std::string Fit(std::string_view text, std::size_t width);
// `text` cut to at most `columns` columns (whole characters).
std::string Clip(std::string_view text, std::size_t columns);

}  // namespace quill::cli
