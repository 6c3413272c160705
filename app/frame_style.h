// The application's style with one change that only its start-up sees: the image Fusion draws
// every group box frame with is read by Qt's own PNG reader alone.
//
// Fusion loads that image (a resource inside Qt) as a pixmap by file name, and a pixmap loaded
// that way lets the image reader ask every installed image format plugin whether it reads PNG
// before Qt's own reader does: three plugins and libjpeg loaded before the window's first frame,
// for the one group box in it. Here the same image is read once, as PNG, and the frame is the one
// the running Qt's Fusion draws: on Qt 6.4 drawn here as Fusion 6.4 draws it, on Qt 6.8 drawn by
// Fusion itself, which finds the image in the pixmap cache where this style put it, and on any
// other Qt left to Fusion entirely. Every other element goes to Fusion unchanged.
#pragma once

#include <QPixmap>
#include <QProxyStyle>

class QApplication;

namespace quill {

class CFrameStyle : public QProxyStyle {
  public:
    // How the group box frame is drawn on the running Qt.
    enum class Placement {
        Own,              // here, as Qt 6.4's Fusion draws it
        FusionFromCache,  // by Fusion, with the image read here handed over in the pixmap cache
        Fusion,           // by Fusion, which reads the image itself
    };

    // Wraps a new Fusion style.
    CFrameStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

  private:
    Placement placement_;
    mutable QPixmap frame_;  // read on the first group box drawn
    mutable bool read_ = false;
};

// Makes CFrameStyle the application's style when the style is Fusion (nothing is changed for any
// other style, such as one the desktop or QT_STYLE_OVERRIDE chose).
void UseFrameStyle(QApplication& app);

}  // namespace quill
