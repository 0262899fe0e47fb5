#include "log_font.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QStringList>

namespace tonvale {

bool keeps_columns(const QFont& font)
{
    if (!QFontInfo(font).fixedPitch())
        return false;
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance(QLatin1Char(' '));
    for (char c = '!'; c <= '~'; ++c)
        if (metrics.horizontalAdvance(QLatin1Char(c)) != width)
            return false;
    return width > 0;
}

QFont log_pane_font()
{
    const QFont desktop = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (keeps_columns(desktop))
        return desktop;
    // The usual fixed-width families of the desktops first, then any other
    // the system has (some are bitmap fonts of a single size).
    QStringList families{QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                         QStringLiteral("Noto Sans Mono"), QStringLiteral("Ubuntu Mono"),
                         QStringLiteral("Consolas"), QStringLiteral("Menlo"), QStringLiteral("Courier New")};
    for (const QString& family : QFontDatabase::families())
        if (!families.contains(family))
            families << family;
    for (const QString& family : families) {
        if (!QFontDatabase::isFixedPitch(family))
            continue;
        QFont candidate(family);
        if (desktop.pointSizeF() > 0)
            candidate.setPointSizeF(desktop.pointSizeF());
        else
            candidate.setPixelSize(desktop.pixelSize());
        candidate.setStyleHint(QFont::TypeWriter);
        if (keeps_columns(candidate))
            return candidate;
    }
    // None to be found: the nearest the system has.
    QFont nearest = desktop;
    nearest.setStyleHint(QFont::TypeWriter);
    nearest.setFixedPitch(true);
    return nearest;
}

}  // namespace tonvale
