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
    for (const QString& family : QFontDatabase::families()) {
        if (!QFontDatabase::isFixedPitch(family))
            continue;
        QFont candidate(family);
        candidate.setPointSizeF(desktop.pointSizeF());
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
