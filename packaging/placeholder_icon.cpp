// Writes the application icon at one size as a PNG, for builds whose app/icons/ holds no image
// of that size. With a source image it scales that image; without one it draws a plain
// placeholder (a rounded tile with a chip and an upward arrow). No text is drawn, so no font and
// no QGuiApplication are needed.
//
// Usage: quillmere-placeholder-icon OUT.png SIZE [SOURCE.png]
// Exit status: 0 written, 1 bad arguments, 2 the source could not be read, 3 OUT not written.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <cstdio>
#include <cstdlib>

namespace {

QImage DrawPlaceholder(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);  // draw on a 64 x 64 grid

    QPainterPath tile;
    tile.addRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    p.fillPath(tile, QColor(0x1f, 0x5f, 0x8b));

    // The reader's chip.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xe8, 0xf1, 0xf8));
    p.drawRoundedRect(QRectF(14, 30, 36, 22), 3, 3);
    p.setBrush(QColor(0x1f, 0x5f, 0x8b));
    for (int i = 0; i < 4; ++i) {
        p.drawRect(QRectF(18 + i * 8, 36, 4, 10));
    }

    // Upward arrow: new firmware going in.
    QPainterPath arrow;
    arrow.moveTo(32, 8);
    arrow.lineTo(46, 22);
    arrow.lineTo(37, 22);
    arrow.lineTo(37, 27);
    arrow.lineTo(27, 27);
    arrow.lineTo(27, 22);
    arrow.lineTo(18, 22);
    arrow.closeSubpath();
    p.fillPath(arrow, QColor(0xf2, 0xa9, 0x00));
    p.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s OUT.png SIZE [SOURCE.png]\n", argv[0]);
        return 1;
    }
    char* end = nullptr;
    const long size = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || size < 1 || size > 1024) {
        std::fprintf(stderr, "%s: bad size '%s'\n", argv[0], argv[2]);
        return 1;
    }
    const int side = static_cast<int>(size);
    QImage image;
    if (argc == 4) {
        QImage source(QString::fromLocal8Bit(argv[3]));
        if (source.isNull()) {
            std::fprintf(stderr, "%s: cannot read '%s'\n", argv[0], argv[3]);
            return 2;
        }
        image = source.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else {
        image = DrawPlaceholder(side);
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write '%s'\n", argv[0], argv[1]);
        return 3;
    }
    return 0;
}
