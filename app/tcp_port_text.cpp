/*
 * Turns the port box's text into a number for a typed entry, and checks a paste before it is
 * inserted.
 */
#include "app/tcp_port_text.h"

#include <QRegularExpression>

namespace quill {

std::int32_t ParseTcpPort(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    long long value = 0;
    // Example: " +80x" gives 80; an eleven-digit number stops at 2147483647, and its negative at
    // -2147483647.
    for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i) {
        value = value * 10 + (text[i].unicode() - u'0');
        if (value > 0x7fffffffLL) {
            value = 0x7fffffffLL;  // saturate like the C library's reading of a number
        }
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::optional<QString> PastedTcpPort(const QString& text) {
    const QString trimmed = text.trimmed();
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    // " 8080 " gives "8080"; "80a", "" and six digits give nothing.
    if (!digits.match(trimmed).hasMatch()) {
        return std::nullopt;
    }
    return trimmed;
}

}  // namespace quill
