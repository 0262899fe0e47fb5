/*
 * Writes small WAV files into a temporary directory, analyses them and checks the records,
 * failures and printed text that come back. The first tests hand analyze_file_worker one path at a
 * time; it returns a variant holding either FileCharacteristics or an AnalysisFailure. The later
 * ones run analyze_files over a list, where failed and unmeasurable files drop out and one common
 * target is derived from the rest. That stage reports through the output sink, so those tests put
 * a CaptureSink in place before calling it.
 */
#include "engine/file_analysis.h"

#include "base/output_sink.h"
#include "engine/ffmpeg_measurement.h"
#include "support/audio_fixtures.h"
#include "support/gain_reference.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <cmath>

using namespace tonvale;
using namespace tonvale::testing;

TEST(FileAnalysis, WorkerMeasuresAFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(write_sine_wav(path, {.peak_dbfs = -20.0, .seconds = 3, .sample_rate = 44100}));

    const AnalysisResult result = analyze_file_worker(path, 3);
    const auto* record = std::get_if<FileCharacteristics>(&result);
    // The message reads the variant's other alternative. GoogleTest evaluates it only when the
    // assertion fails, and then the result does hold an AnalysisFailure; on success std::get would
    // throw.
    ASSERT_NE(record, nullptr) << std::get<AnalysisFailure>(result).error.toStdString();
    EXPECT_EQ(record->index, 3);
    EXPECT_EQ(record->file_name, QStringLiteral("tone.wav"));
    EXPECT_EQ(record->sample_rate, 44100);
    EXPECT_NEAR(record->current_lufs, -20.0, 0.1);
    EXPECT_NEAR(record->current_true_peak_db, -20.0, 0.2);
    EXPECT_NEAR(record->rms_db, -20.0 - 3.0103, 0.01);  // a sine's RMS is 3 dB below its crest
}

TEST(FileAnalysis, WorkerKeepsTheMeanThatTheGainRoutineRemoves)
{
    // Measured as they are (one and two channels) and through a float copy
    // (three): the same means, to the last bit, as one sum over each channel.
    QTemporaryDir dir;
    for (const int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT}) {
        for (const int channels : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << "subtype " << subtype << ", channels " << channels);
            const QString path = dir.filePath(QStringLiteral("m%1_%2.wav").arg(subtype).arg(channels));
            std::vector<float> samples = sine_samples({.frequency = 311, .peak_dbfs = -9, .seconds = 0.7, .channels = channels});
            // The offset runs from 0.030 to 0.036 in steps of 0.001 and averages 0.033, so no
            // channel's mean is near zero. Seven steps share no factor with three interleaved
            // channels, so each channel meets every step. The sine peaks at about 0.355, which
            // leaves the sum near 0.39 and clear of clipping in the PCM formats.
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] += static_cast<float>(0.03 + 0.001 * static_cast<double>(i % 7));
            ASSERT_TRUE(write_samples_wav(path, samples, channels, 48000, subtype));

            const AnalysisResult result = analyze_file_worker(path, 0);
            const auto* record = std::get_if<FileCharacteristics>(&result);
            ASSERT_NE(record, nullptr) << std::get<AnalysisFailure>(result).error.toStdString();
            ASSERT_TRUE(record->sample_mean.has_value());
            // The expected means come from the file read back, not from the samples above: storing
            // as PCM rounds them, and the comparison is exact.
            EXPECT_EQ(record->sample_mean->values, channel_means(read_audio_float(path).audio->samples, channels));
            // The stamp ties the mean to the state of the file it was taken from. Nothing writes
            // the file after the analysis, so a stamp taken now must be the same.
            EXPECT_EQ(record->sample_mean->stamp, file_stamp(path));
        }
    }
}

TEST(FileAnalysis, WorkerReportsUnreadableFiles)
{
    QTemporaryDir dir;
    const QString garbage = dir.filePath(QStringLiteral("garbage.wav"));
    ASSERT_TRUE(write_bytes(garbage, QByteArray(4000, 'x')));

    // Two ways to fail: a file that exists but has no audio header, and a path with no file behind
    // it. Both must come back as an AnalysisFailure with the same prefix.
    for (const QString& path : {garbage, dir.filePath(QStringLiteral("missing.wav"))}) {
        const AnalysisResult result = analyze_file_worker(path, 0);
        const auto* failure = std::get_if<AnalysisFailure>(&result);
        ASSERT_NE(failure, nullptr) << path.toStdString();
        EXPECT_TRUE(failure->error.startsWith(QLatin1String("Analysis failed: "))) << failure->error.toStdString();
        EXPECT_FALSE(failure->success);
        EXPECT_EQ(failure->file_path, path);
    }
}

// The meter's floor (-70 LUFS) and top (+10 LUFS) are no loudness: a file
// that reads one, or that is too short for one gating block, or that holds
// nothing but silence or an offset, is analysed but marked as such.
TEST(FileAnalysis, WorkerTellsAMeasurementFromTheMetersLimits)
{
    QTemporaryDir dir;
    const int rate = 48000;
    // Stereo noise at a given RMS level. The generator starts from a fixed state, so each run
    // gives the same samples; its unsigned arithmetic wraps modulo 2^32 by design.
    auto noise = [&](double rms_dbfs, double seconds) {
        std::vector<float> samples(static_cast<size_t>(seconds * rate) * 2);
        std::uint32_t state = 12345;
        // Uniform noise between -1 and 1 has an RMS of 1/sqrt(3), so the factor sqrt(3) brings it
        // to the level asked for. At -85 dBFS the scale is about 0.0000974, some 800 steps of
        // 24-bit PCM but only about 3 of 16-bit, hence the 24-bit file for the hiss.
        const double scale = std::pow(10.0, rms_dbfs / 20.0) * std::sqrt(3.0);
        for (float& x : samples) {
            state = state * 1664525u + 1013904223u;
            x = static_cast<float>(scale * (static_cast<double>(state) / 2147483648.0 - 1.0));
        }
        return samples;
    };
    // A peak of +23 dBFS is an amplitude of about 14, which integer PCM would clip; only the float
    // subtype keeps it, and with it a loudness above the meter's top.
    std::vector<float> loud_float = sine_samples({.peak_dbfs = 23.0, .seconds = 2, .sample_rate = rate});
    // An empty expectation means the file is measurable. The sting's 0.3 s is shorter than the 0.4
    // s gating block. Silence and a constant offset have no loudness above the gate either, yet
    // each must be given its own reason rather than BelowGate. Their vectors hold rate * 4 values,
    // which is 2 s of stereo.
    const struct {
        const char* name;
        std::vector<float> samples;
        int subtype;
        std::optional<NotMeasurable> expected;
    } cases[] = {
        {"tone", sine_samples({.frequency = 997, .peak_dbfs = -17.77, .seconds = 2, .sample_rate = rate}), SF_FORMAT_PCM_24,
         std::nullopt},
        {"sting", sine_samples({.peak_dbfs = -6, .seconds = 0.3, .sample_rate = rate}), SF_FORMAT_PCM_16,
         NotMeasurable::TooShort},
        {"silence", std::vector<float>(static_cast<size_t>(rate) * 4, 0.0f), SF_FORMAT_PCM_16,
         NotMeasurable::DigitalSilence},
        {"offset", std::vector<float>(static_cast<size_t>(rate) * 4, 0.5f), SF_FORMAT_FLOAT, NotMeasurable::OffsetOnly},
        {"hiss", noise(-85.0, 3), SF_FORMAT_PCM_24, NotMeasurable::BelowGate},
        {"beyond full scale", loud_float, SF_FORMAT_FLOAT, NotMeasurable::AboveRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".wav"));
        ASSERT_TRUE(write_samples_wav(path, c.samples, 2, rate, c.subtype));
        const AnalysisResult result = analyze_file_worker(path, 0);
        const auto* record = std::get_if<FileCharacteristics>(&result);
        // A file without a usable loudness is still a record, not a failure; the reason is kept in
        // not_measurable.
        ASSERT_NE(record, nullptr) << std::get<AnalysisFailure>(result).error.toStdString();
        EXPECT_EQ(record->not_measurable, c.expected);
        EXPECT_NEAR(record->duration_seconds, static_cast<double>(c.samples.size() / 2) / rate, 1e-9);
        if (!c.expected) {
            // To the meter's thousandth, not the summary's tenth: a stereo
            // sine's loudness is its crest level less 0.0 dB (two channels
            // of a sine's power), within the K-weighting's gain at 997 Hz.
            EXPECT_NEAR(record->current_lufs, -17.77, 0.02);
            // A loudness rounded to tenths would be whole after multiplying by ten. -17.77 gives
            // -177.7, which differs from its rounded value of -178.
            EXPECT_NE(std::round(record->current_lufs * 10.0), record->current_lufs * 10.0);
        }
    }
}

TEST(FileAnalysis, StageLeavesOutFailuresAndDerivesTheTargetFromTheRest)
{
    QTemporaryDir dir;
    // Quiet has 11 dB of headroom, loud only 1: the target is loud's ceiling.
    const QString quiet = dir.filePath(QStringLiteral("b_quiet.wav"));
    const QString loud = dir.filePath(QStringLiteral("a_loud.wav"));
    const QString broken = dir.filePath(QStringLiteral("broken.wav"));
    ASSERT_TRUE(write_sine_wav(quiet, {.peak_dbfs = -12.0, .seconds = 2}));
    ASSERT_TRUE(write_sine_wav(loud, {.peak_dbfs = -1.5, .seconds = 2}));
    // The bytes carry the RIFF and WAVE tags but no format or data chunk, so the file looks like a
    // WAV only at its very start.
    ASSERT_TRUE(write_bytes(broken, QByteArray("RIFF0000WAVEnot really")));

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    // The broken file sits between the two good ones, and the good ones are given against their
    // alphabetical order, so neither a gap nor a sort by name can pass unnoticed.
    const auto outcome = analyze_files({quiet, broken, loud}, 2, AnalysisSettings{});
    ASSERT_TRUE(outcome.has_value()) << capture->text().toStdString();

    ASSERT_EQ(outcome->records.size(), 2u);
    EXPECT_EQ(outcome->records[0].file_path, quiet);  // input order
    EXPECT_EQ(outcome->records[1].file_path, loud);
    // The index is the position in the input list: the broken file used up 1, so loud keeps 2
    // although it is the second record.
    EXPECT_EQ(outcome->records[1].index, 2);
    const auto& l = outcome->records[1];
    // The lowest per-file ceiling, on the meter's finer true peaks, which lie
    // within 0.05 dB of the printed ones.
    double lowest_ceiling = 1e9;
    for (const auto& r : outcome->records) {
        ASSERT_TRUE(r.true_peak_bound_db.has_value());
        EXPECT_NEAR(*r.true_peak_bound_db, r.current_true_peak_db, 0.05 + 0.02);
        // A file's ceiling is its loudness plus the gain that lifts its peak to the aim. For a
        // peak near -1.5 dB and an aim of about -0.505 dB that gain is about 1 dB. The lowest
        // ceiling wins, as a higher target would push that file's peak over the limit.
        lowest_ceiling = std::min(lowest_ceiling, r.current_lufs + (true_peak_aim(-0.5) - *r.true_peak_bound_db));
    }
    EXPECT_DOUBLE_EQ(outcome->target_lufs, lowest_ceiling);
    EXPECT_NEAR(outcome->target_lufs, l.current_lufs + (-0.5 - l.current_true_peak_db), 0.05 + 0.02);
    for (const auto& r : outcome->records) {
        EXPECT_DOUBLE_EQ(r.target_lufs, outcome->target_lufs);
        EXPECT_DOUBLE_EQ(r.required_gain, outcome->target_lufs - r.current_lufs);
    }

    const QString text = capture->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Analyzing audio files with FFmpeg ebur128... (Parallel: 2 threads)\n\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("  Completed (1/3): b_quiet.wav\n")));
    // The numbers follow the place in the input, not in the records: the failed file takes 2 and
    // still counts in the total of 3.
    EXPECT_TRUE(text.contains(QStringLiteral("  Completed (3/3): a_loud.wav\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("  Error: broken.wav - Analysis failed: ")));
    // section(..., 1) returns the text after the heading, which cuts off the progress lines where
    // the broken file is rightly named.
    EXPECT_FALSE(text.section(QStringLiteral("Calculating target LUFS..."), 1).contains(QStringLiteral("broken.wav")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nUnified Target LUFS (T-LUFS): ")));
    // Rows in the run's order: b_quiet before a_loud in both tables.
    const QString tables = text.section(QStringLiteral("Calculating target LUFS..."), 1);
    // indexOf finds the first mention of each name and lastIndexOf the last, which covers the
    // first and the last table.
    EXPECT_LT(tables.indexOf(QStringLiteral("b_quiet.wav")), tables.indexOf(QStringLiteral("a_loud.wav")));
    EXPECT_LT(tables.lastIndexOf(QStringLiteral("b_quiet.wav")), tables.lastIndexOf(QStringLiteral("a_loud.wav")));
}

TEST(FileAnalysis, NothingMeasurableOrCancelledGivesNothing)
{
    QTemporaryDir dir;
    const QString silent = dir.filePath(QStringLiteral("silent.wav"));
    ASSERT_TRUE(write_silence_wav(silent, 1.0));
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);

    // With its only file unmeasurable the stage returns nothing, and it stops before the target
    // calculation is announced.
    EXPECT_FALSE(analyze_files({silent}, 1, AnalysisSettings{}).has_value());
    EXPECT_FALSE(capture->text().contains(QStringLiteral("Calculating target LUFS")));
    EXPECT_TRUE(capture->text().contains(QStringLiteral("\nNot measurable, left out of the target:\n"
                                                        "  silent.wav: digital silence\n\n"
                                                        "No file has a loudness the meter can measure: there is nothing to unify, and no file is written.\n")))
        << capture->text().toStdString();

    QStringList tones;
    for (int i = 0; i < 6; ++i) {
        tones << dir.filePath(QStringLiteral("t%1.wav").arg(i));
        ASSERT_TRUE(write_sine_wav(tones.last(), {.seconds = 1}));
    }
    // Drops the text of the silent run, so that the checks below see only the cancelled one.
    capture->clear();
    int checks = 0;
    AnalysisSettings settings;
    settings.cancel_callback = [&] { return ++checks >= 1; };
    EXPECT_FALSE(analyze_files(tones, 2, settings).has_value());
    // The first answer is already yes, and the callback must not be asked again after it. With six
    // files on two threads there is still work waiting at that point.
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(capture->text().contains(QStringLiteral("  File analysis cancelled by user\n")));
    EXPECT_FALSE(capture->text().contains(QStringLiteral("Completed")));
}
