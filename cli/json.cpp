/*
 * Writes JSON in the single compact form the CLI's readers expect, and reads flat JSON objects
 * back. JsonString and DumpJson build the output: Dump walks a value recursively and sends every
 * key and string through JsonString. JsonString and ValidUtf8 both step through text with
 * Utf8SequenceLength, which decodes one UTF-8 sequence at a time. ParseFlatJson runs nlohmann's
 * SAX parser with a FlatObject handler, which gathers the members into the caller's map and
 * refuses anything that is not a single flat object.
 */
#include "cli/json.h"

#include <cstdio>

namespace quill::cli {

// Callers must pass at < text.size(), because the lead byte is read unchecked. The lead byte gives
// the length and its own payload bits, and each continuation byte shifts in six more. Example: E2
// 82 AC gives length 3 and cp 0x2; then 0x2<<6|0x02 = 0x82; then 0x82<<6|0x2C = 0x20AC, which is
// at least 0x800, so the result is 3.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at, char32_t* codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    char32_t min = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        length = 1, cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence that runs past the end of the text counts as invalid. It is never read beyond the
    // view.
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6) | (byte(at + k) & 0x3Fu);
    }
    // Each length has a smallest code point it may encode, so overlong forms are refused. Example:
    // E0 80 80 decodes to 0, which is below 0x800, so the result is 0. Surrogates and values above
    // U+10FFFF are refused as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    if (codePoint != nullptr) {
        *codePoint = cp;
    }
    return length;
}

// Empty text counts as valid. One invalid sequence anywhere makes the result false.
bool ValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8SequenceLength(text, i);
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

namespace {

// nlohmann's own dump writes \b and \f short, leaves DEL as it is, replaces a bad sequence as a
// whole and writes numbers as short as they round-trip; the CLI's form predates it and scripts
// read it, so the values are written here, the escaping and the numbers as before.
void Dump(const Json& value, std::string& out) {
    // Objects keep Json's insertion order. A float is printed with "%.3f", so 0.5 becomes 0.500
    // and 1.23456 becomes 1.235.
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                out += first ? "" : ",";
                first = false;
                out += JsonString(name);
                out += ':';
                Dump(member, out);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                out += first ? "" : ",";
                first = false;
                Dump(element, out);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            out += JsonString(value.get_ref<const std::string&>());
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float: {
            char text[32];
            std::snprintf(text, sizeof text, "%.3f", value.get<double>());
            out += text;
            break;
        }
        case Json::value_t::null:
        case Json::value_t::binary:
        case Json::value_t::discarded:
            out += "null";
            break;
    }
}

// Collects a flat object's members; anything nested, or anything but an object, is refused.
class FlatObject final : public nlohmann::json_sax<Json> {
  public:
    // The handler writes straight into the caller's map, so that map must outlive the parse.
    explicit FlatObject(std::map<std::string, std::string>& members) : members_(members) {}

    bool null() override { return Value("null"); }
    bool boolean(bool value) override { return Value(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override { return Value(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) override { return Value(std::to_string(value)); }
    // A float is kept in the spelling the text used, so 1.50 stays "1.50" and is not normalised.
    bool number_float(number_float_t, const string_t& written) override { return Value(written); }
    bool string(string_t& value) override { return Value(std::move(value)); }
    bool binary(binary_t&) override { return false; }
    // Only the first object opens. A nested object makes exchange return true, so the answer is
    // false and the parse stops.
    bool start_object(std::size_t) override { return !std::exchange(opened_, true); }
    bool key(string_t& name) override {
        key_ = std::move(name);
        return true;
    }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // Values arrive after their key. When a key repeats, the later value overwrites the earlier
    // one.
    bool Value(std::string value) {
        if (!opened_) {
            return false;  // a bare value, not an object
        }
        members_[key_] = std::move(value);
        return true;
    }

    std::map<std::string, std::string>& members_;
    std::string key_;
    bool opened_ = false;
};

}  // namespace

std::string DumpJson(const Json& value) {
    std::string out;
    Dump(value, out);
    return out;
}

// The map is cleared first. On a false result it may still hold the members read before the
// refusal. With strict set, text after the closing brace fails the parse, and so does empty text,
// because parse_error answers false.
bool ParseFlatJson(std::string_view text, std::map<std::string, std::string>& members) {
    members.clear();
    FlatObject handler(members);
    return Json::sax_parse(text, &handler, nlohmann::detail::input_format_t::json, true);
}

}  // namespace quill::cli
