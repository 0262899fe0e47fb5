// Draws the program's icon at build time: tonvale_gui.ico for the window and
// PNG pictures of the sizes desktop menus ask for. Bars of one height under a ceiling line:
// tracks brought to one loudness below a peak limit.
//
//   tonvale_icon_maker ICO_PATH SIZE:PNG_PATH...   (e.g. 48:icons/48/tonvale.png)

#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

QImage draw_icon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 64.0, size / 64.0);

    QPainterPath tile;
    tile.addRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    painter.fillPath(tile, QColor(0x1f, 0x3b, 0x5c));

    // Five tracks, one loudness.
    const QColor bar(0x7f, 0xd1, 0xc4);
    for (int i = 0; i < 5; ++i)
        painter.fillRect(QRectF(10 + i * 9.2, 24, 7, 30), bar);

    // The ceiling they stay under.
    painter.setPen(QPen(QColor(0xff, 0x8a, 0x65), 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(9, 17), QPointF(55, 17));
    painter.end();
    return image;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fputs("usage: tonvale_icon_maker ICO_PATH SIZE:PNG_PATH...\n", stderr);
        return 2;
    }
    QImageWriter ico(QString::fromLocal8Bit(argv[1]), "ico");
    if (!ico.write(draw_icon(64))) {
        std::fprintf(stderr, "tonvale_icon_maker: %s\n", ico.errorString().toLocal8Bit().constData());
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        bool ok = false;
        const int size = argument.section(QLatin1Char(':'), 0, 0).toInt(&ok);
        if (!ok || size < 16 || size > 1024) {
            std::fprintf(stderr, "tonvale_icon_maker: not SIZE:PNG_PATH: %s\n", argv[i]);
            return 2;
        }
        QImageWriter png(argument.section(QLatin1Char(':'), 1), "png");
        if (!png.write(draw_icon(size))) {
            std::fprintf(stderr, "tonvale_icon_maker: %s\n", png.errorString().toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
