// The TCP port box's text as the window reads it: typed, and pasted.
#pragma once

#include <cstdint>
#include <optional>

#include <QString>

namespace quill {

// Reads the port box's text the way the port number always was: leading blanks, an optional sign,
// decimal digits up to the first other character; 0 when there is no number. The window then
// refuses anything outside 1..65535.
std::int32_t ParseTcpPort(const QString& text);

// A paste into the port box, taken without the blanks around it as the address takes its paste:
// the digits to insert when what is left is one to five digits, nothing otherwise (the paste is
// refused with a beep).
std::optional<QString> PastedTcpPort(const QString& text);

}  // namespace quill
