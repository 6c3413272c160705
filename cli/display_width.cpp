#include "cli/display_width.h"

#include <locale.h>

#include <cwchar>

#include "cli/json.h"

namespace quill::cli {
namespace {

// A UTF-8 character type of its own, so that widths do not depend on the operator's locale (a
// cron job or an SSH session often runs under "C"); it is made current only around wcwidth and
// only on the calling thread, so nothing else (number formats above all) changes with it.
class Utf8Ctype {
  public:
    Utf8Ctype() {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            locale_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
            if (locale_ != static_cast<locale_t>(nullptr)) {
                break;
            }
        }
    }
    ~Utf8Ctype() {
        if (locale_ != static_cast<locale_t>(nullptr)) {
            ::freelocale(locale_);
        }
    }
    Utf8Ctype(const Utf8Ctype&) = delete;
    Utf8Ctype& operator=(const Utf8Ctype&) = delete;

    // wcwidth's answer, -1 when it has none (no UTF-8 locale, or a character it does not print).
    int Width(char32_t c) const {
        if (locale_ == static_cast<locale_t>(nullptr)) {
            return -1;
        }
        const locale_t before = ::uselocale(locale_);
        const int width = ::wcwidth(static_cast<wchar_t>(c));
        ::uselocale(before);
        return width;
    }

  private:
    locale_t locale_ = static_cast<locale_t>(nullptr);
};

// One character of `text` from `at`: its length in bytes and its columns.
struct Glyph {
    std::size_t bytes = 1;
    std::size_t columns = 1;
};

Glyph GlyphAt(std::string_view text, std::size_t at) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
        return {};
    }
    char32_t c = 0;
    const std::size_t length = Utf8SequenceLength(text, at, &c);
    if (length == 0) {
        return {};  // a byte that starts no character: one column
    }
    static const Utf8Ctype ctype;
    const int width = ctype.Width(c);
    return {length, width < 0 ? 1u : static_cast<std::size_t>(width)};
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Glyph g = GlyphAt(text, at);
        columns += g.columns;
        at += g.bytes;
    }
    return columns;
}

std::string Clip(std::string_view text, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Glyph g = GlyphAt(text, at);
        if (used + g.columns > columns) {
            return std::string(text.substr(0, at));
        }
        used += g.columns;
        at += g.bytes;
    }
    return std::string(text);
}

std::string Fit(std::string_view text, std::size_t width) {
    const std::size_t columns = DisplayWidth(text);
    if (columns <= width) {
        return std::string(text) + std::string(width - columns, ' ');
    }
    // Whole characters up to width - 1 columns, then "~", then spaces for a wide character
    // that did not fit.
    std::string cut;
    std::size_t used = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Glyph g = GlyphAt(text, at);
        if (width == 0 || used + g.columns > width - 1) {
            break;
        }
        cut.append(text.substr(at, g.bytes));
        used += g.columns;
        at += g.bytes;
    }
    if (width == 0) {
        return cut;
    }
    return cut + "~" + std::string(width - 1 - used, ' ');
}

}  // namespace quill::cli
