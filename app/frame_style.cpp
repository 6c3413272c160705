#include "app/frame_style.h"

#include <qdrawutil.h>
#include <QApplication>
#include <QGroupBox>
#include <QImageReader>
#include <QLibraryInfo>
#include <QPixmapCache>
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
// The pixmap cache key under which Qt 6.8's Fusion looks for that image before it reads the file.
const QString kFusionFrameKey = QStringLiteral("fusion_groupbox");

// How the running Qt's Fusion draws the frame, read from the library loaded (the package built
// on Debian 12 runs on Debian 13's Qt too). The two ways of Qt 6.4 and 6.8 are known and tested;
// any other Qt draws its frame itself, exactly, at the cost of the image plugins at start-up.
CFrameStyle::Placement PlacementOfRunningQt() {
    const QVersionNumber qt = QLibraryInfo::version();
    if (qt < QVersionNumber(6, 5)) {
        return CFrameStyle::Placement::Own;  // as Qt 6.4 does, below
    }
    if (qt.majorVersion() == 6 && qt.minorVersion() == 8) {
        return CFrameStyle::Placement::FusionFromCache;
    }
    return CFrameStyle::Placement::Fusion;
}

}  // namespace

CFrameStyle::CFrameStyle()
    : QProxyStyle(QStyleFactory::create(QString::fromLatin1(kFusion))),
      placement_(PlacementOfRunningQt()) {}

void CFrameStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                QPainter* painter, const QWidget* widget) const {
    if (element != PE_FrameGroupBox || option == nullptr || placement_ == Placement::Fusion) {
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
    if (placement_ == Placement::FusionFromCache) {
        // Fusion draws the frame with its own code and finds the image already read (again after
        // the cache dropped it).
        QPixmap cached;
        if (!QPixmapCache::find(kFusionFrameKey, &cached)) {
            QPixmapCache::insert(kFusionFrameKey, frame_);
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // Qt 6.4's Fusion moves the frame below the title itself (Qt 6.8's gets the frame's rectangle
    // from subControlRect with that offset in it already). A group box without a title or check box
    // has its frame at the top; otherwise the frame starts below the title line.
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
