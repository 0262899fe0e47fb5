/*
 * Runs tables of file names through the column counter and the truncating function, which both
 * measure text in display columns, not characters. The second test feeds each shortened name back
 * into the counter, so its limit check relies on the counting pinned down by the first.
 */
#include "base/display_width.h"

#include <gtest/gtest.h>

using namespace tonvale;

TEST(DisplayWidth, CountsColumnsByEastAsianWidth)
{
    const struct {
        QString text;
        int ambiguous_width;
        int width;
    } cases[] = {
        {QStringLiteral("track01.wav"), 1, 11},
        {QStringLiteral("日本語.wav"), 1, 10},          // Wide
        {QStringLiteral("ＡＢ"), 1, 4},                 // Fullwidth
        {QStringLiteral("ｱｲ"), 1, 2},                   // Halfwidth
        {QStringLiteral("90°"), 1, 3},                  // degree sign is Ambiguous
        {QStringLiteral("90°"), 2, 4},
        {QStringLiteral("e\u0301"), 1, 2},              // combining mark counts one
        {QString::fromUcs4(U"\U0001F600"), 1, 2},       // outside the BMP, Wide
        {QString(), 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_display_width(c.text, c.ambiguous_width), c.width) << c.text.toStdString();
}

TEST(DisplayWidth, TruncatesToTheColumnLimit)
{
    const QString wide20 = QString(20, QChar(0x6F22));  // twenty Wide characters, width 40
    // This is 37 + 4 = 41 columns, one over the limit of 40, so the dots take three columns and
    // exactly the 37 leading letters stay.
    const QString name41 = QString(37, QLatin1Char('a')) + QStringLiteral("bcde");
    const struct {
        QString text;
        int max_width;
        QString expected;
    } cases[] = {
        {name41, 40, QString(37, QLatin1Char('a')) + QStringLiteral("...")},
        {QString(40, QLatin1Char('x')), 40, QString(40, QLatin1Char('x'))},
        {wide20, 40, wide20},
        {wide20, 34, QString(15, QChar(0x6F22)) + QStringLiteral("...")},
        // A Wide character that would pass the limit is left out whole.
        {QStringLiteral("ab漢字字字"), 6, QStringLiteral("ab...")},
        {QStringLiteral("ab漢字字字"), 7, QStringLiteral("ab漢...")},
    };
    for (const auto& c : cases) {
        const QString cut = truncate_filename_display(c.text, c.max_width);
        EXPECT_EQ(cut, c.expected) << c.text.toStdString();
        EXPECT_LE(get_display_width(cut), c.max_width);
    }
    // The dots leave 34 - 3 = 31 columns. Fifteen Wide characters fill 30 and a sixteenth would
    // need 32, so the result is 30 + 3 = 33.
    EXPECT_EQ(get_display_width(truncate_filename_display(wide20, 34)), 33);
}
