/*
 * Measures a font once when a DialogUnits is built, then turns template units into pixels: X
 * scales by baseX_/4 and Y by baseY_/8, Rect and Size are built from those two, and each goes
 * through Scale's half-away-from-zero rounding.
 */
#include "app/dialog_units.h"

#include <QFontMetrics>
#include <QString>
#include <QStringList>

namespace quill {
namespace {

// units * base / divisor, rounded half away from zero.
int Scale(int units, int base, int divisor) {
    // The product is taken in long long so that units times base cannot overflow int; for example,
    // 62 units at base 15 give (930+4)/8 = 116.
    const long long product = static_cast<long long>(units) * base;
    const long long half = divisor / 2;
    return static_cast<int>(product >= 0 ? (product + half) / divisor : (product - half) / divisor);
}

}  // namespace

QFont DialogFont() {
    QFont font;
    font.setFamilies(QStringList{QStringLiteral("WenQuanYi Micro Hei"),
                                 QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    font.setPointSize(9);
    return font;
}

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // letters/26 is twice the average width, truncated; adding 1 and halving rounds it, so 364
    // pixels give 14, then 7.
    baseX_ = (letters / 26 + 1) / 2;
    baseY_ = metrics.height();
    // Both bases stay at least 1, so a font with no measurable letters never collapses every size
    // to zero.
    if (baseX_ < 1) {
        baseX_ = 1;
    }
    if (baseY_ < 1) {
        baseY_ = 1;
    }
}

int DialogUnits::X(int units) const {
    return Scale(units, baseX_, 4);
}

int DialogUnits::Y(int units) const {
    return Scale(units, baseY_, 8);
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    return {X(x), Y(y), X(width), Y(height)};
}

}  // namespace quill
