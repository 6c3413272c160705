#include "app/app_icon.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QString>

// Resources in a static library are registered only when something refers to them.
static void InitIconResources() {
    Q_INIT_RESOURCE(resources);
}

namespace quill {

QImage DrawAppIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;

    // Body of the reader: a rounded square in deep teal.
    const QRectF body(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
    QLinearGradient fill(body.topLeft(), body.bottomLeft());
    fill.setColorAt(0.0, QColor(0x1f, 0x8f, 0x9a));
    fill.setColorAt(1.0, QColor(0x0d, 0x4a, 0x5e));
    p.setPen(QPen(QColor(0x08, 0x32, 0x40), s >= 32 ? s / 32.0 : 1.0));
    p.setBrush(fill);
    p.drawRoundedRect(body, s * 0.16, s * 0.16);

    // Antenna waves at the top right: three arcs (two at the smallest size).
    QPen wave(QColor(0xff, 0xd1, 0x4a), s * (size <= 16 ? 0.09 : 0.065), Qt::SolidLine,
              Qt::RoundCap);
    p.setPen(wave);
    p.setBrush(Qt::NoBrush);
    const QPointF origin(s * 0.30, s * 0.70);
    const int arcs = size <= 16 ? 2 : 3;
    for (int i = 0; i < arcs; ++i) {
        const double r = s * (0.22 + 0.15 * i);
        p.drawArc(QRectF(origin.x() - r, origin.y() - r, 2 * r, 2 * r), 5 * 16, 80 * 16);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xd1, 0x4a));
    p.drawEllipse(origin, s * 0.07, s * 0.07);

    // The upgrade arrow at the right, white.
    QPainterPath arrow;
    const double ax = s * 0.72;
    arrow.moveTo(ax, s * 0.18);
    arrow.lineTo(ax + s * 0.15, s * 0.38);
    arrow.lineTo(ax + s * 0.06, s * 0.38);
    arrow.lineTo(ax + s * 0.06, s * 0.80);
    arrow.lineTo(ax - s * 0.06, s * 0.80);
    arrow.lineTo(ax - s * 0.06, s * 0.38);
    arrow.lineTo(ax - s * 0.15, s * 0.38);
    arrow.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(arrow);
    p.end();
    return image;
}

QIcon AppIcon() {
    return AppIcon(kIconSizes);
}

QIcon AppIcon(std::span<const int> sizes) {
    InitIconResources();
    QIcon icon;
    for (const int size : sizes) {
        // Read with Qt's own PNG reader and nothing else: a reader that may find the format
        // itself asks every image format plugin installed (GIF, ICO, JPEG: three libraries and
        // libjpeg loaded before the window's first frame) before it tries its own PNG reader.
        QImageReader reader(QStringLiteral(":/icons/quillmere-%1.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        const QImage image = reader.read();
        if (!image.isNull()) {
            icon.addPixmap(QPixmap::fromImage(image));
        }
    }
    return icon;
}

QIcon WindowIcon() {
    const QIcon held = QGuiApplication::windowIcon();
    return held.isNull() ? AppIcon(kWindowIconSizes) : held;
}

}  // namespace quill
