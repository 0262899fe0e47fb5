/*
 * Measures, cuts and pads text by the console columns it fills rather than by its length, and
 * orders texts by code point. Measuring and cutting share one width per character, taken from
 * ICU's East Asian Width property, so the two agree.
 */
#include "base/display_width.h"

#include <QList>

#include <algorithm>

#include <unicode/uchar.h>

namespace tonvale {

namespace {

int char_width(char32_t c, int ambiguous_width)
{
    switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH)) {
    case U_EA_FULLWIDTH:
    case U_EA_WIDE:
        return 2;
    case U_EA_AMBIGUOUS:
        return ambiguous_width;
    default:
        return 1;
    }
}

}  // namespace

int get_display_width(const QString& text, int ambiguous_width)
{
    int width = 0;
    // Taken as UTF-32, so that a surrogate pair counts as one character.
    for (const char32_t c : text.toUcs4())
        width += char_width(c, ambiguous_width);
    return width;
}

QString truncate_filename_display(const QString& filename, int max_width, int ambiguous_width)
{
    if (get_display_width(filename, ambiguous_width) <= max_width)
        return filename;

    QString kept;
    int width = 0;
    for (const char32_t c : filename.toUcs4()) {
        const int w = char_width(c, ambiguous_width);
        // Three columns are held back for the dots. With a limit of 10, a wide character that
        // starts after 6 columns is dropped whole, leaving 9.
        if (width + w > max_width - 3)
            break;
        width += w;
        kept += QString::fromUcs4(&c, 1);
    }
    return kept + QStringLiteral("...");
}

QString pad_to_display_width(const QString& text, int columns, int ambiguous_width)
{
    const int width = get_display_width(text, ambiguous_width);
    return width >= columns ? text : text + QString(columns - width, QLatin1Char(' '));
}

bool code_point_less(const QString& a, const QString& b)
{
    const auto ua = a.toUcs4();
    const auto ub = b.toUcs4();
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

}  // namespace tonvale
