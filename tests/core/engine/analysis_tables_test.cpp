/*
 * Checks the plain text tables that show how far each file may be raised under a true peak
 * ceiling, and the single loudness target drawn from them. Records are built by hand, so no audio
 * is read: unified_target picks the target, the test turns it into gains as target minus loudness,
 * and the two table functions turn the records into lines. The expected lines are spelled out to
 * the column, so a change of width, sign or rounding shows up here.
 */
#include "engine/analysis_tables.h"

#include "engine/ffmpeg_measurement.h"

#include <gtest/gtest.h>

using namespace tonvale;

namespace {

// Fills in just what a measurement would give. target_lufs and required_gain are left for the test
// to set before it asks for the gains table.
FileCharacteristics record(int index, const QString& name, double lufs, double tp)
{
    FileCharacteristics r;
    r.index = index;
    r.file_name = name;
    r.file_path = QStringLiteral("/album/") + name;
    r.current_lufs = lufs;
    r.current_true_peak_db = tp;
    return r;
}

}  // namespace

TEST(AnalysisTables, TwoFileExampleByteForByte)
{
    // Listed B first: the tables go in the run's order, as the list does.
    std::vector<FileCharacteristics> records{record(0, QStringLiteral("B.wav"), -10.0, -0.2),
                                             record(1, QStringLiteral("A.wav"), -14.0, -1.0)};
    // Aimed at the meter's highest figure under the ceiling, 0.005 dB under it.
    const double target = unified_target(records, -0.5);
    // The file with the least headroom sets the target. Aiming at -0.505 dB, B could go to -10 -
    // 0.305 = -10.305 LUFS and A to -14 + 0.495 = -13.505, so the lower one, -13.505, holds for
    // both.
    EXPECT_DOUBLE_EQ(target, -13.5 - (-0.5 - true_peak_aim(-0.5)));
    for (auto& r : records) {
        r.target_lufs = target;
        r.required_gain = target - r.current_lufs;
    }

    const QString rule(73, QLatin1Char('-'));
    const QStringList expected_first{
        QStringLiteral("File Name                                     LUFS    TP Margin  Max LUFS"),
        rule,
        QStringLiteral("B.wav                                         -10.0      -0.3    -10.3"),
        QStringLiteral("A.wav                                         -14.0      +0.5    -13.5"),
        rule,
    };
    EXPECT_EQ(ceiling_table_lines(records, -0.5, 1), expected_first);

    // The gains keep the 0.005 dB that the one-decimal target hides: B gets -13.505 + 10 = -3.505,
    // printed as -3.51, and A gets +0.495, printed as +0.49.
    const QStringList expected_second{
        QString(),
        QStringLiteral("Unified Target LUFS (T-LUFS): -13.5 dB"),
        QString(),
        QStringLiteral("File Name                              T-LUFS    LUFS    Applied Gain (AG)"),
        rule,
        QStringLiteral("B.wav                                   -13.5   -10.0         -3.51"),
        QStringLiteral("A.wav                                   -13.5   -14.0         +0.49"),
        rule,
    };
    EXPECT_EQ(target_table_lines(records, target, 1), expected_second);
    EXPECT_EQ(expected_first[0].size(), 73);
    // The gains header is one column wider than the rule of 73 dashes drawn under it.
    EXPECT_EQ(expected_second[3].size(), 74);
}

TEST(AnalysisTables, LongAndWideNamesKeepTheColumns)
{
    const QString name41 = QString(36, QLatin1Char('n')) + QStringLiteral(".wave");  // width 41
    const QString wide = QString(20, QChar(0x97F3));                                  // width 40
    std::vector<FileCharacteristics> records{record(0, name41, -9.0, -1.0), record(1, wide, -9.0, -1.0)};
    for (auto& r : records)
        r.required_gain = 0.0;

    // Names are cut by display width, not by character count. The 41-column name keeps 37 columns,
    // the last being its own dot, and gains three dots to make 40; the twenty double-width
    // characters fill exactly 40 and stay whole.
    const QStringList first = ceiling_table_lines(records, -0.5, 1);
    EXPECT_EQ(first[2], QString(36, QLatin1Char('n')) + QStringLiteral("....") + QString(5, QLatin1Char(' '))
                            + QStringLiteral("  -9.0      +0.5     -8.5"));
    EXPECT_EQ(first[3], wide + QString(5, QLatin1Char(' ')) + QStringLiteral("  -9.0      +0.5     -8.5"));

    // The name column is narrower in this table, so the 40-column name is cut too: fifteen whole
    // characters, 30 columns, and three dots.
    const QStringList second = target_table_lines(records, -8.5, 1);
    EXPECT_EQ(second[6], QString(15, QChar(0x97F3)) + QStringLiteral("...") + QString(6, QLatin1Char(' '))
                             + QStringLiteral("  -8.5    -9.0         +0.00"));
}

// "10.wav" after "2.wav", as the list and the run have them, whatever the
// names would sort as.
TEST(AnalysisTables, TablesFollowTheRunsOrder)
{
    std::vector<FileCharacteristics> records{record(2, QStringLiteral("10.wav"), -9, -1),
                                             record(0, QStringLiteral("1.wav"), -9, -1),
                                             record(1, QStringLiteral("2.wav"), -9, -1)};
    QStringList order;
    for (const auto* r : in_run_order(records))
        order << r->file_name;
    EXPECT_EQ(order, (QStringList{"1.wav", "2.wav", "10.wav"}));
    const QStringList table = ceiling_table_lines(records, -0.5, 1);
    EXPECT_TRUE(table[2].startsWith("1.wav ") && table[3].startsWith("2.wav ") && table[4].startsWith("10.wav "));
}

// A file without a loudness of its own (the meter's floor, read as -70)
// neither sets the target nor has a row in the ceiling table; in the gains
// table it shows no loudness.
TEST(AnalysisTables, FilesWithoutALoudnessStayOutOfTheTarget)
{
    std::vector<FileCharacteristics> records{record(0, QStringLiteral("A.wav"), -14.0, -1.0),
                                             record(1, QStringLiteral("Sting.wav"), -70.0, -6.0)};
    records[1].not_measurable = NotMeasurable::TooShort;
    // Had the sting counted, its -70 LUFS with 5.495 dB of headroom would have pulled the target
    // down to -64.505. Only A decides, at -13.505.
    EXPECT_DOUBLE_EQ(unified_target(records, -0.5), -14.0 + (true_peak_aim(-0.5) - -1.0));
    const QStringList ceilings = ceiling_table_lines(records, -0.5, 1);
    // Header, rule, A's row and the closing rule.
    EXPECT_EQ(ceilings.size(), 4);
    EXPECT_FALSE(ceilings.join(QLatin1Char('\n')).contains(QStringLiteral("Sting.wav")));
    records[1].required_gain = 0.5;
    EXPECT_TRUE(target_table_lines(records, -13.5, 1)
                    .contains(QStringLiteral("Sting.wav") + QString(31, QLatin1Char(' ')) + QStringLiteral("-13.5")
                              + QString(7, QLatin1Char(' ')) + QStringLiteral("-") + QString(9, QLatin1Char(' '))
                              + QStringLiteral("+0.50")));
}
