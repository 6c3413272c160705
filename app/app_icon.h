// The application icon IDR_MAINFRAME: a reader with its antenna waves and an upward arrow.
#pragma once

#include <QIcon>
#include <QImage>

namespace quill {

// The sizes the icon carries, in pixels.
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 256};

// Draws the icon at size x size pixels (used by the generator of icons/*.png).
QImage DrawAppIcon(int size);

// IDR_MAINFRAME from the resources, every size.
QIcon AppIcon();

}  // namespace quill
