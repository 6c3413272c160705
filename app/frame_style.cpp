#include "app/frame_style.h"

#include <qdrawutil.h>
#include <QApplication>
#include <QGroupBox>
#include <QImageReader>
#include <QStyleFactory>
#include <QStyleOption>

namespace quill {
namespace {

constexpr const char* kFusion = "fusion";
// Where Fusion's group frame image lives, and how Fusion places it (qfusionstyle.cpp): the top
// margin above the frame, and the image's nine-patch border.
const QString kFrameImage =
    QStringLiteral(":/qt-project.org/styles/commonstyle/images/fusion_groupbox.png");
constexpr int kGroupBoxTopMargin = 3;
constexpr int kFrameBorder = 6;

}  // namespace

CFrameStyle::CFrameStyle() : QProxyStyle(QStyleFactory::create(QString::fromLatin1(kFusion))) {}

void CFrameStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                QPainter* painter, const QWidget* widget) const {
    if (element != PE_FrameGroupBox || option == nullptr) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    if (!read_) {
        read_ = true;
        QImageReader reader(kFrameImage, "png");
        reader.setAutoDetectImageFormat(false);  // Qt's PNG reader, no plugin asked
        const QImage image = reader.read();
        if (!image.isNull()) {
            frame_ = QPixmap::fromImage(image);
        }
    }
    if (frame_.isNull()) {  // not this Qt's resource: Fusion draws it its own way
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // A group box without a title or check box has its frame at the top; otherwise the frame
    // starts below the title line.
    int top = kGroupBoxTopMargin;
    const auto* box = qobject_cast<const QGroupBox*>(widget);
    if (box == nullptr || box->isCheckable() || !box->title().isEmpty()) {
        top += qMax(pixelMetric(PM_ExclusiveIndicatorHeight), option->fontMetrics.height());
    }
    qDrawBorderPixmap(painter, option->rect.adjusted(0, top, 0, 0),
                      QMargins(kFrameBorder, kFrameBorder, kFrameBorder, kFrameBorder), frame_);
}

void UseFrameStyle(QApplication& app) {
    if (QApplication::style()->name().compare(QLatin1String(kFusion), Qt::CaseInsensitive) == 0) {
        app.setStyle(new CFrameStyle);
    }
}

}  // namespace quill
