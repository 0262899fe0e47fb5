/*
 * Checks the loop that brings files to a loudness target under a true peak limit.
 * check_convergence decides whether the highest peak is acceptable,
 * adjust_target_lufs_for_tp_limit lowers the target when it is not, and process_iteration applies
 * each record's gain and measures the result. The iteration tests analyse real WAV files first,
 * because process_iteration works on the records that analyze_file_worker returns. Printed text is
 * captured and compared, so wording and line breaks are part of what is fixed here.
 */
#include "gain_iterations.h"

#include "file_analysis.h"
#include "output_sink.h"
#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Only after_tp is set, which is all these convergence and target checks supply to the code they
// call.
std::vector<IterationResult> with_peaks(std::initializer_list<double> peaks)
{
    std::vector<IterationResult> results;
    for (const double p : peaks) {
        IterationResult r;
        r.after_tp = p;
        results.push_back(r);
    }
    return results;
}

}  // namespace

TEST(Convergence, TestAndTargetLowering)
{
    // The limit is -0.5 dB throughout, and a peak passes up to the limit plus the margin. In the
    // last row -0.45 is below -0.4 and passes, though it prints as -0.5 because the text keeps one
    // decimal.
    const struct {
        std::initializer_list<double> peaks;
        double margin;
        bool converged;
        const char* printed;
    } cases[] = {
        {{-3.0, -0.5}, 0.01, true,
         "\nChecking results:\n  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]\n"},
        {{-0.4, -2.0}, 0.01, false,
         "\nChecking results:\n  Max True Peak: -0.4 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]\n"
         "  -> TP over limit, adjusting target LUFS...\n"},
        {{-0.45}, 0.1, true,
         "\nChecking results:\n  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]\n"},
    };
    for (const auto& c : cases) {
        // A new sink for each row lets the whole text be compared, with nothing left from the row
        // before.
        auto capture = std::make_shared<CaptureSink>();
        ScopedOutputSink scope(capture);
        const auto results = with_peaks(c.peaks);
        const auto [converged, peak] = check_convergence(results, -0.5, c.margin);
        EXPECT_EQ(converged, c.converged);
        EXPECT_DOUBLE_EQ(peak, std::max(c.peaks));
        EXPECT_EQ(capture->text(), QString::fromUtf8(c.printed));
    }

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    // The peak is 0.1 dB over the limit, so the target drops by just that much, from -14.0 to
    // -14.1. The margin of 0.01 is not taken off as well.
    EXPECT_NEAR(adjust_target_lufs_for_tp_limit(with_peaks({-0.4}), -14.0, -0.5, 0.01), -14.1, 1e-12);
    EXPECT_EQ(capture->text(), QStringLiteral("  TP excess: 0.10 dB\n  Adjusting target LUFS: -14.0 -> -14.1 dB\n"));
    capture->clear();
    // A peak exactly at the limit has no excess: the target comes back unchanged and nothing is
    // printed.
    EXPECT_DOUBLE_EQ(adjust_target_lufs_for_tp_limit(with_peaks({-0.5}), -14.0, -0.5, 0.01), -14.0);
    EXPECT_EQ(capture->text(), QString());
}

TEST(Iteration, AppliesTheFullGainToTheAnalysedFileAndMeasuresIt)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        int subtype;
        int rate;
        int channels;
    } files[] = {{"pcm16.wav", SF_FORMAT_PCM_16, 44100, 2}, {"pcm24.wav", SF_FORMAT_PCM_24, 96000, 2},
                 {"float.wav", SF_FORMAT_FLOAT, 48000, 1}};
    std::vector<FileCharacteristics> records;
    for (const auto& f : files) {
        const QString path = dir.filePath(QString::fromLatin1(f.name));
        ASSERT_TRUE(write_sine_wav(path, {.peak_dbfs = -20, .seconds = 2, .sample_rate = f.rate, .channels = f.channels},
                                   f.subtype));
        // Each file is analysed with index 7, so the check on r.index can tell a renumbered result
        // from one that kept its old index.
        auto analysed = analyze_file_worker(path, 7);
        ASSERT_TRUE(std::holds_alternative<FileCharacteristics>(analysed));
        auto record = std::get<FileCharacteristics>(analysed);
        // Target and gain are set by hand to agree on 6 dB. The peaks start at -20 dBFS and end
        // near -14, well clear of clipping.
        record.target_lufs = record.current_lufs + 6.0;
        record.required_gain = 6.0;
        records.push_back(record);
    }

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    // Run twice: gains never accumulate, both runs start from the analysed files.
    for (int iteration = 1; iteration <= 2; ++iteration) {
        // The same records go in both times. Had the second run started from the first one's
        // output, its levels would lie 12 dB above the analysed ones.
        const auto results = process_iteration(records, iteration, 2, IterationSettings{});
        ASSERT_TRUE(results.has_value());
        ASSERT_EQ(results->size(), 3u);
        for (size_t i = 0; i < results->size(); ++i) {
            const IterationResult& r = (*results)[i];
            EXPECT_EQ(r.index, static_cast<int>(i));  // renumbered from 7
            // Results must come back in the order of the records, even though two workers may
            // finish in a different one.
            EXPECT_EQ(r.file_path, records[i].file_path);
            EXPECT_NEAR(r.after_lufs, r.before_lufs + 6.0, 0.11) << r.file_name.toStdString();
            EXPECT_NEAR(r.after_tp, r.before_tp + 6.0, 0.11) << r.file_name.toStdString();
            // RMS must equal the sum almost to the last bit, whereas loudness and true peak above
            // are given a tolerance.
            EXPECT_DOUBLE_EQ(r.after_rms, r.before_rms + 6.0);
            EXPECT_EQ(r.sample_rate, files[i].rate);
        }
    }
    EXPECT_TRUE(capture->text().startsWith(QStringLiteral(
        "\n<<< Iteration 1 >>>\n\nAdjusting gain and re-measuring with FFmpeg ebur128... (Parallel: 2 threads)\n\n")));
}

TEST(Iteration, FailuresAreReportedAndLeftOutCancellationReturnsNothing)
{
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.wav"));
    ASSERT_TRUE(write_sine_wav(good, {.seconds = 1}));
    auto record = std::get<FileCharacteristics>(analyze_file_worker(good, 0));
    // A copy of a valid record with only its path and name changed, so the missing file is the one
    // thing that can fail.
    FileCharacteristics gone = record;
    gone.file_path = dir.filePath(QStringLiteral("gone.wav"));
    gone.file_name = QStringLiteral("gone.wav");
    std::vector<FileCharacteristics> records{gone, record};

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    // With one worker and the failing record first, the good file finishes second. Its line reads
    // 2/2, which shows that failures count towards progress.
    const auto results = process_iteration(records, 1, 1, IterationSettings{});
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    // The index is the position in the records, not in the shortened result list, so the survivor
    // keeps 1.
    EXPECT_EQ((*results)[0].index, 1);
    EXPECT_TRUE(capture->text().contains(QStringLiteral("  Error: gone.wav - Processing failed: ")));
    EXPECT_TRUE(capture->text().contains(QStringLiteral("  Completed (2/2): good.wav\n")));

    capture->clear();
    IterationSettings cancelling;
    // Cancelling yields no value at all, which callers can tell apart from a list that is empty
    // because every file failed.
    cancelling.cancel_callback = [] { return true; };
    EXPECT_FALSE(process_iteration(records, 1, 1, cancelling).has_value());
    EXPECT_TRUE(capture->text().endsWith(QStringLiteral("  Processing cancelled by user\n")));
}
