// The application icon IDR_MAINFRAME: a reader with its antenna waves and an upward arrow.
#pragma once

#include <QIcon>
#include <QImage>

#include <span>

namespace quill {

// The sizes the icon carries, in pixels.
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 256};

// Draws the icon at size x size pixels (used by the generator of icons/*.png).
QImage DrawAppIcon(int size);

// The sizes a title bar, a task bar or an Alt+Tab list asks of a window's icon. The 256-pixel
// image serves the desktop entry (installed as a file); handing it to the window system as well
// would cost the window's start-up its decoding and a quarter megabyte to the display.
inline constexpr int kWindowIconSizes[] = {16, 24, 32, 48};

// IDR_MAINFRAME from the resources, every size, or the sizes given.
QIcon AppIcon();
QIcon AppIcon(std::span<const int> sizes);

// The window icon (kWindowIconSizes): the one the application object already holds when it has
// one, so that the images are not read twice before the first frame; else read now.
QIcon WindowIcon();

}  // namespace quill
