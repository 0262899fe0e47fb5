/*
 * Checks the exact text that shortest_number and cformat give for doubles and strings.
 */
#include "base/number_format.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tonvale;

TEST(NumberFormat, ShortestFormKeepsOneDecimalOnWholeValues)
{
    // 0.1 + 0.2 needs all 17 digits to read back as the same double, and negative zero keeps its
    // sign.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {-0.5, "-0.5"}, {1.0, "1.0"}, {-50.0, "-50.0"}, {0.2, "0.2"}, {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0.0"}, {0.0, "0.0"}, {1e-5, "1e-05"}, {123456.75, "123456.75"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortest_number(c.value), QString::fromLatin1(c.text)) << c.text;
}

TEST(NumberFormat, PrintfConversionsRoundCorrectly)
{
    EXPECT_EQ(cformat("%6.1f|%+7.1f|%+6.2f", -14.0, 0.5, -3.5), QStringLiteral(" -14.0|   +0.5| -3.50"));
    // 0.125 is exact in binary: round half to even; 0.15 is just below 0.15.
    EXPECT_EQ(cformat("%.2f %.1f", 0.125, 0.15), QStringLiteral("0.12 0.1"));
    // The argument holds multi-byte characters, so reading it one byte per character would fail
    // here.
    EXPECT_EQ(cformat("%s", "データ"), QStringLiteral("データ"));
}
