/*
 * Calls report_lines with hand-built results and save records and compares the text it returns,
 * either as a whole list or by chosen lines. No audio is read and no engine runs, so the expected
 * figures can be worked out by hand from the numbers in each test. Rows, statistics, peak verdict
 * and failed saves are pinned to exact wording and spacing, so a change of layout has to be made
 * here too.
 */
#include "engine/processing_report.h"

#include <gtest/gtest.h>

using namespace tonvale;

namespace {

// Derives after_rms as before_rms plus the gain: -20.0 with a gain of -0.4 gives the -20.4 of the
// row. The path under /album/trimmed/ is what an original name is looked up by. after_tp_bound is
// not set here; the test that needs it fills it in afterwards.
IterationResult result(const char* name, double gain, double before_rms, double before_lufs, double after_lufs,
                       double before_tp, double after_tp)
{
    IterationResult r;
    r.file_name = QString::fromUtf8(name);
    r.file_path = QStringLiteral("/album/trimmed/") + r.file_name;
    r.applied_gain = gain;
    r.before_rms = before_rms;
    r.after_rms = before_rms + gain;
    r.before_lufs = before_lufs;
    r.after_lufs = after_lufs;
    r.before_tp = before_tp;
    r.after_tp = after_tp;
    return r;
}

// A failed save keeps its output name and path empty. Leaving out the error text as well makes the
// report say "Unknown error".
SavedFile saved(const char* name, bool success, const char* error = "")
{
    SavedFile s;
    s.file_name = QString::fromUtf8(name);
    s.success = success;
    s.error = QString::fromUtf8(error);
    if (success) {
        s.output_filename = s.file_name;
        s.output_path = QStringLiteral("/album/output_unified/") + s.file_name;
    }
    return s;
}

const ReportSettings SETTINGS{-0.5, 1};

// Nine lines come before the first row, so that row has index 9 in the returned list.
QStringList head()
{
    return {
        QString(),
        QStringLiteral("Audio Quality Enhancement Applied:"),
        QStringLiteral("  - DC component removal for accurate peak measurement"),
        QStringLiteral("  - Float64 precision calculation for minimal cumulative error"),
        QStringLiteral("  - Triangular dithering (16-bit integer output only)"),
        QString(),
        QStringLiteral("【Processing Report】"),
        QStringLiteral("File Name                               AG     RMS Change       LUFS Change       TP Change"),
        QString(94, QLatin1Char('-')),
    };
}

}  // namespace

TEST(ProcessingReport, ThreeFilesWithStatisticsAndAFailedSave)
{
    // The deviations divide by the number of files: the loudness before is -13.1, -16.4 and -9.8
    // with mean -13.1, so sqrt((0 + 10.89 + 10.89) / 3) = 2.69. The improvement uses the unrounded
    // values, 1 - 0.0471 / 2.6944 = 98.3%; the printed 0.05 and 2.69 would give 98.1%.
    const std::vector<IterationResult> results{
        result("b.wav", -0.4, -20.0, -13.1, -13.5, -1.0, -1.4),
        result("a.wav", 2.9, -23.0, -16.4, -13.5, -3.0, -0.5),
        result("c.wav", -3.7, -16.0, -9.8, -13.6, 0.5, -3.2),
    };
    // The saves are listed in another order than the results, and c.wav fails. It still counts in
    // the statistics: the range of 0.10 dB exists because of its -13.6.
    const std::vector<SavedFile> saves{saved("a.wav", true), saved("c.wav", false, "Audio processing failed: disk full"),
                                       saved("b.wav", true)};
    // b.wav came from the input "Track B.wav" through trimming.
    const OriginalFilenames names{{QStringLiteral("/album/trimmed/b.wav"), QStringLiteral("Track B.wav")}};

    // In the run's order, the results' own.
    QStringList expected = head();
    expected << QStringLiteral("Track B.wav                           -0.40  -20.0 -> -20.4   -13.1 -> -13.5    -1.0 -> -1.4")
             << QStringLiteral("a.wav                                 +2.90  -23.0 -> -20.1   -16.4 -> -13.5    -3.0 -> -0.5")
             << QStringLiteral("c.wav                                 -3.70  -16.0 -> -19.7    -9.8 -> -13.6     0.5 -> -3.2")
             << QString(94, QLatin1Char('-')) << QString()
             << QStringLiteral("Processed files: 3") << QStringLiteral("Successfully saved: 2")
             << QStringLiteral("Processing time: 12.3 seconds") << QString()
             << QStringLiteral("LUFS Unification Results:") << QStringLiteral("  Target LUFS: -13.5 dB")
             << QStringLiteral("  Standard deviation before: 2.69 dB") << QStringLiteral("  Standard deviation after: 0.05 dB")
             << QStringLiteral("  Range after processing: 0.10 dB") << QStringLiteral("  Unification improvement: 98.3%")
             << QString() << QStringLiteral("True Peak Control Results:")
             << QStringLiteral("  Max True Peak: -0.5 dB (Limit: -0.5 dB)") << QStringLiteral("  -> Within limit: OK")
             << QString() << QStringLiteral("Save failed files: 1")
             << QStringLiteral("  c.wav: Audio processing failed: disk full") << QString();
    EXPECT_EQ(report_lines(results, saves, -13.5, 12.34, names, SETTINGS), expected);
}

TEST(ProcessingReport, OneResultHasNoImprovementLine)
{
    // With one file the deviation before is zero, which leaves nothing to divide an improvement
    // by.
    const std::vector<IterationResult> results{result("only.wav", 1.0, -20.0, -14.0, -13.0, -1.6, -0.4)};
    const QStringList lines = report_lines(results, {saved("only.wav", true)}, -13.0, 0.04, {}, SETTINGS);
    EXPECT_TRUE(lines.contains(QStringLiteral("  Standard deviation before: 0.00 dB")));
    EXPECT_TRUE(lines.contains(QStringLiteral("  Standard deviation after: 0.00 dB")));
    EXPECT_TRUE(lines.contains(QStringLiteral("  Range after processing: 0.00 dB")));
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("Unification improvement")));
    EXPECT_TRUE(lines.contains(QStringLiteral("  -> Exceeds limit: NG")));
}

// The ceiling is a ceiling: a meter figure of -0.496 dB is over -0.5, even
// though it prints as -0.5 and lies within the convergence margin.
TEST(ProcessingReport, APeakOverTheCeilingByAnyAmountExceedsIt)
{
    // A peak equal to the ceiling passes, and so does one just below it. The three peaks print
    // alike, so the verdict line is what tells them apart.
    const struct {
        double peak;
        const char* verdict;
    } cases[] = {{-0.496, "  -> Exceeds limit: NG"}, {-0.5, "  -> Within limit: OK"}, {-0.5052, "  -> Within limit: OK"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peak);
        IterationResult r = result("only.wav", 1.0, -20.0, -14.0, -13.0, -1.6, -0.5);
        // The bound takes precedence over after_tp, which is -0.5 here and would pass by itself in
        // the first case.
        r.after_tp_bound = c.peak;
        const QStringList lines = report_lines({r}, {saved("only.wav", true)}, -13.0, 0.04, {}, SETTINGS);
        EXPECT_TRUE(lines.contains(QStringLiteral("  Max True Peak: -0.5 dB (Limit: -0.5 dB)")));
        EXPECT_TRUE(lines.contains(QString::fromLatin1(c.verdict)));
    }
}

TEST(ProcessingReport, EverySaveFailedAndNoResultsAtAll)
{
    const std::vector<IterationResult> results{result("x.wav", 0.0, -20, -14, -14, -1, -1)};
    const QStringList lines = report_lines(results, {saved("x.wav", false)}, -14.0, 1.0, {}, SETTINGS);
    EXPECT_TRUE(lines.contains(QStringLiteral("Successfully saved: 0")));
    EXPECT_TRUE(lines.contains(QStringLiteral("  Max True Peak: -1.0 dB (Limit: -0.5 dB)")));
    EXPECT_EQ(lines.mid(lines.size() - 4),
              (QStringList{QString(), QStringLiteral("Save failed files: 1"), QStringLiteral("  x.wav: Unknown error"), QString()}));

    // Without results the report stops after the head and one empty line, with no totals and no
    // statistics.
    QStringList expected = head();
    expected << QString();
    EXPECT_EQ(report_lines({}, {}, -14.0, 1.0, {}, SETTINGS), expected);
}

TEST(ProcessingReport, LongNamesAreCutToThirtyColumns)
{
    // The full name has 35 characters, so 27 of them and three dots fill the 30 columns.
    const QString name = QString(31, QLatin1Char('n'));
    const std::string utf8 = name.toStdString() + ".wav";
    const std::vector<IterationResult> results{result(utf8.c_str(), 0.0, -20, -14, -14, -1, -1)};
    const QStringList lines = report_lines(results, {}, -14.0, 1.0, {}, SETTINGS);
    EXPECT_EQ(lines[9], QString(27, QLatin1Char('n')) + QStringLiteral("...") + QString(8, QLatin1Char(' '))
                            + QStringLiteral("+0.00  -20.0 -> -20.0   -14.0 -> -14.0    -1.0 -> -1.0"));
}
