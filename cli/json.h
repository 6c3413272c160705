// The JSON quillmere-cli writes and reads back. Documents are built as nlohmann::ordered_json
// values (members in the order they are added) and written by DumpJson alone, in the one form
// every script reading the CLI's output knows: compact, strings as JsonString writes them,
// integers in decimal and every other number with three decimals.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quill::cli {

using Json = nlohmann::ordered_json;

// `text` as a JSON string literal, quotes included. Valid UTF-8 passes unchanged; control
// characters are escaped and bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// True when `text` is valid UTF-8 throughout (JsonString passes it unchanged).
bool ValidUtf8(std::string_view text);

// Length of the valid UTF-8 sequence that starts at text[at] (1 for ASCII), or 0 when none
// does: a byte that leads no sequence (80-C1, F5-FF), one cut short, an overlong form, a
// surrogate, a code point past U+10FFFF. `codePoint`, when given, receives what it encodes.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at,
                               char32_t* codePoint = nullptr);

// `value` in the CLI's form (see above): numbers that are not integers are the seconds the CLI
// reports, to the millisecond.
std::string DumpJson(const Json& value);

// A flat JSON object's members (strings unescaped, other values as written). False when the text
// is not one whole object of that shape: a line cut short by a power cut is passed over.
bool ParseFlatJson(std::string_view text, std::map<std::string, std::string>& members);

}  // namespace quill::cli
