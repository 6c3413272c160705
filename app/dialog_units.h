// Dialog units: the template's coordinates, converted with the dialog font's metrics.
//
// A horizontal unit is a quarter of the font's average character width, a vertical unit an eighth
// of its character height. The average width is taken over the 52 Latin letters and rounded, the
// way dialog templates have always been measured, so a layout keeps its proportions whatever font
// the desktop supplies.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace quill {

// The dialog font: 9 points, WenQuanYi Micro Hei first (it carries both the Latin and the Chinese
// texts, so one font gives one set of metrics), then the desktop's sans-serif.
QFont DialogFont();

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);

    int X(int units) const;  // a horizontal position or width in pixels
    int Y(int units) const;  // a vertical position or height in pixels
    QRect Rect(int x, int y, int width, int height) const;
    QSize Size(int width, int height) const { return {X(width), Y(height)}; }

    int baseX() const { return baseX_; }  // average character width in pixels
    int baseY() const { return baseY_; }  // character height in pixels

  private:
    int baseX_ = 1;
    int baseY_ = 1;
};

}  // namespace quill
