/*
 * Checks the loop that brings a set of files to one loudness under a true peak ceiling. The
 * convergence tests feed hand-made peaks to the functions that judge an iteration and move the
 * target or a track's own gain. The iteration tests run process_iteration on real files that
 * analyze_file_worker has measured first, since it starts from those records. With an output
 * folder set, an iteration also leaves staged files there, which belong to its results:
 * save_final_results or save_single_file can move them into place, and those left over go when the
 * results do.
 */
#include "engine/gain_iterations.h"

#include "base/output_sink.h"
#include "engine/ffmpeg_measurement.h"
#include "engine/file_analysis.h"
#include "engine/unified_writer.h"
#include "support/audio_fixtures.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cmath>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Builds results that carry nothing but a written true peak. The other fields keep their defaults,
// so a test that needs a path, a name or a not_measurable reason sets it afterwards.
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

// The meter's finer figure comes in thousandths of full scale plus half a
// thousandth; the aim is the highest such figure at or under the ceiling.
TEST(Convergence, TheAimIsTheMetersHighestFigureUnderTheCeiling)
{
    // 20 * log10(0.9445) lies exactly on one of the meter's figures, so there the aim must equal
    // the ceiling instead of dropping a step below it.
    for (const double ceiling : {-0.5, -1.0, -3.0, -6.0, -0.1, 0.0, 20.0 * std::log10(0.9445), -20.0}) {
        SCOPED_TRACE(ceiling);
        const double aim = true_peak_aim(ceiling);
        const double linear = std::pow(10.0, aim / 20.0);
        EXPECT_LE(aim, ceiling);
        // A figure of the meter turns into a whole number here: 0.9435 * 1000 - 0.5 is 943.
        EXPECT_NEAR(linear * 1000.0 - 0.5, std::round(linear * 1000.0 - 0.5), 1e-6) << "not a figure the meter gives";
        EXPECT_GT(std::pow(10.0, ceiling / 20.0) - linear, -1e-12);
        // Together with the check above, this keeps the gap to the ceiling below one step, so no
        // higher figure would fit. For -0.5 dB the ceiling is about 0.94406 and the aim 0.9435, a
        // gap of about 0.00056. The tiny tolerances absorb floating-point error where ceiling and
        // figure coincide.
        EXPECT_LT(std::pow(10.0, ceiling / 20.0) - linear, 0.001 + 1e-12);
        // A step is a thousandth of full scale, not a fixed number of decibels: below 0.9435 comes
        // 0.9425, or -0.505 dB and then -0.514 dB.
        EXPECT_NEAR(std::pow(10.0, true_peak_step_under(aim) / 20.0), linear - 0.001, 1e-12);
    }
    EXPECT_NEAR(true_peak_aim(-0.5), 20.0 * std::log10(0.9435), 1e-12);
    EXPECT_NEAR(true_peak_aim(20.0 * std::log10(0.9445)), 20.0 * std::log10(0.9445), 1e-12);
}

// Converged only with no peak over the ceiling, not even within the margin;
// over it, the target comes down to the aim; under the band (more than the
// margin and more than one meter step under the aim), it goes up to it.
TEST(Convergence, TheWrittenPeaksConvergeIntoTheBandUnderTheCeiling)
{
    const double aim = true_peak_aim(-0.5);
    // The aim for -0.5 dB is about -0.505 dB, and the target moves by the distance to it, while
    // the printed excess or shortfall is taken from the ceiling. A peak of -0.4 prints an excess
    // of 0.10 but lowers the target by 0.105. A peak of -0.52 is 0.015 under the aim, past both
    // the margin of 0.01 and the step at -0.514, so the target rises by 0.015. A peak of -0.6 with
    // a margin of 0.2 stays where it is.
    const struct {
        std::initializer_list<double> peaks;
        double margin;
        bool converged;
        double new_target;  // from -14.0
        const char* printed;
    } cases[] = {
        {{-3.0, -0.5}, 0.01, true, -14.0,
         "\nChecking results:\n  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]\n"},
        {{-0.4, -2.0}, 0.01, false, -14.0 - (-0.4 - aim),
         "\nChecking results:\n  Max True Peak: -0.4 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]\n"
         "  -> TP over limit, adjusting target LUFS...\n  TP excess: 0.10 dB\n  Adjusting target LUFS: -14.0 -> -14.1 dB\n"},
        // Within the margin over the ceiling is over it.
        {{-0.496}, 0.01, false, -14.0 - (-0.496 - aim),
         "\nChecking results:\n  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]\n"
         "  -> TP over limit, adjusting target LUFS...\n  TP excess: 0.00 dB\n  Adjusting target LUFS: -14.0 -> -14.0 dB\n"},
        {{-0.45}, 0.1, false, -14.0 - (-0.45 - aim),
         "\nChecking results:\n  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]\n"
         "  -> TP over limit, adjusting target LUFS...\n  TP excess: 0.05 dB\n  Adjusting target LUFS: -14.0 -> -14.1 dB\n"},
        // One meter step under the aim is in the band; further is not.
        {{-0.512}, 0.01, true, -14.0,
         "\nChecking results:\n  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]\n"},
        {{-0.52}, 0.01, true, -14.0 + (aim + 0.52),
         "\nChecking results:\n  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]\n"
         "  -> TP under limit, adjusting target LUFS...\n  TP shortfall: 0.02 dB\n  Adjusting target LUFS: -14.0 -> -14.0 dB\n"},
        {{-0.6}, 0.2, true, -14.0,
         "\nChecking results:\n  Max True Peak: -0.6 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::max(c.peaks));
        auto capture = std::make_shared<CaptureSink>();
        ScopedOutputSink scope(capture);
        const auto results = with_peaks(c.peaks);
        // The pair holds the verdict and the highest peak of the results. No margin is passed in:
        // a peak over the ceiling fails however wide the case's margin is.
        const auto [converged, peak] = check_convergence(results, -0.5);
        EXPECT_EQ(converged, c.converged);
        EXPECT_DOUBLE_EQ(peak, std::max(c.peaks));
        // The verdict decides which function may move the target: raising is for results that
        // passed, lowering for those that did not. Raising returns the target unchanged when the
        // peak is already in the band.
        const double target = converged ? raise_target_lufs_for_tp_shortfall(results, -14.0, -0.5, c.margin)
                                        : adjust_target_lufs_for_tp_limit(results, -14.0, -0.5);
        EXPECT_NEAR(target, c.new_target, 1e-12);
        // The whole text is compared and the sink is new for each case, so a case that leaves its
        // target alone must print nothing after the peak line.
        EXPECT_EQ(capture->text(), QString::fromUtf8(c.printed));
    }
}

// A track without a loudness of its own answers for its own peak only: over
// the ceiling, its own gain is lowered and the album's target stays; it is
// left out of the album's convergence test.
TEST(Convergence, TracksWithoutALoudnessAreHeldUnderTheCeilingOnTheirOwn)
{
    // Only the first track has a loudness. The other two are over the -0.5 dB ceiling, and the
    // test for convergence must pass in spite of them.
    auto results = with_peaks({-3.0, -0.2, -0.3});
    results[1].not_measurable = NotMeasurable::TooShort;
    results[2].not_measurable = NotMeasurable::DigitalSilence;  // written unchanged: never lowered
    std::vector<FileCharacteristics> records(3);
    for (int i = 0; i < 3; ++i) {
        // Record and result get the same path and position, so that each lowered gain can be
        // checked on the track it belongs to.
        results[i].file_path = records[i].file_path = QStringLiteral("/%1.wav").arg(i);
        results[i].file_name = QStringLiteral("%1.wav").arg(i);
    }
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    EXPECT_TRUE(check_convergence(results, -0.5).first);
    // Returns true because a gain was lowered, which means another iteration has something to
    // change.
    EXPECT_TRUE(lower_gains_over_ceiling(records, results, -0.5));
    // The reduction goes down to the aim, not just to the ceiling: -0.2 + 0.505 is about 0.305,
    // printed as 0.31, while the excess over the limit is printed as 0.30.
    EXPECT_NEAR(records[1].own_gain_reduction, -0.2 - true_peak_aim(-0.5), 1e-12);
    EXPECT_EQ(records[0].own_gain_reduction, 0.0);
    EXPECT_EQ(records[2].own_gain_reduction, 0.0);
    EXPECT_TRUE(capture->text().endsWith(
        QStringLiteral("  1.wav: true peak 0.30 dB over the limit; its gain is lowered by 0.31 dB\n")))
        << capture->text().toStdString();
    EXPECT_FALSE(lower_gains_over_ceiling(records, with_peaks({-0.2}), -0.5));  // a measured track: the target's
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
        // The index 7 is a deliberate misfit: the iteration has to number its results by their
        // place in the records, starting from 0.
        auto analysed = analyze_file_worker(path, 7);
        ASSERT_TRUE(std::holds_alternative<FileCharacteristics>(analysed));
        auto record = std::get<FileCharacteristics>(analysed);
        // Sets by hand what the analysis stage would derive. A gain of 6 dB takes the -20 dBFS
        // tones to about -14, far from clipping, so loudness and peak must both move by the full
        // amount.
        record.target_lufs = record.current_lufs + 6.0;
        record.required_gain = 6.0;
        records.push_back(record);
    }

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    // Run twice: gains never accumulate, both runs start from the analysed files.
    for (int iteration = 1; iteration <= 2; ++iteration) {
        const auto results = process_iteration(records, iteration, 2, IterationSettings{});
        ASSERT_TRUE(results.has_value());
        ASSERT_EQ(results->size(), 3u);
        for (size_t i = 0; i < results->size(); ++i) {
            const IterationResult& r = (*results)[i];
            EXPECT_EQ(r.index, static_cast<int>(i));  // renumbered from 7
            EXPECT_EQ(r.file_path, records[i].file_path);
            EXPECT_NEAR(r.after_lufs, r.before_lufs + 6.0, 0.11) << r.file_name.toStdString();
            EXPECT_NEAR(r.after_tp, r.before_tp + 6.0, 0.11) << r.file_name.toStdString();
            // Compared almost to the last bit, unlike the two above: the new RMS has to be the old
            // one plus the gain, without the rounding that a measurement brings.
            EXPECT_DOUBLE_EQ(r.after_rms, r.before_rms + 6.0);
            EXPECT_EQ(r.sample_rate, files[i].rate);
        }
    }
    // The sink holds the text of both runs, so only the heading of the first can be checked at the
    // start.
    EXPECT_TRUE(capture->text().startsWith(QStringLiteral(
        "\n<<< Iteration 1 >>>\n\nAdjusting gain and re-measuring with FFmpeg ebur128... (Parallel: 2 threads)\n\n")));
}

TEST(Iteration, FailuresAreReportedAndLeftOutCancellationReturnsNothing)
{
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.wav"));
    ASSERT_TRUE(write_sine_wav(good, {.seconds = 1}));
    auto record = std::get<FileCharacteristics>(analyze_file_worker(good, 0));
    // A copy of a valid record whose path leads nowhere: the analysis had succeeded, and the
    // failure comes only when the iteration opens the file.
    FileCharacteristics gone = record;
    gone.file_path = dir.filePath(QStringLiteral("gone.wav"));
    gone.file_name = QStringLiteral("gone.wav");
    std::vector<FileCharacteristics> records{gone, record};

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    const auto results = process_iteration(records, 1, 1, IterationSettings{});
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    // The remaining result keeps its position in the records, 1, although it is now the first
    // element.
    EXPECT_EQ((*results)[0].index, 1);
    EXPECT_TRUE(capture->text().contains(QStringLiteral("  Error: gone.wav - Processing failed: ")));
    EXPECT_TRUE(capture->text().contains(QStringLiteral("  Completed (2/2): good.wav\n")));

    capture->clear();
    IterationSettings cancelling;
    cancelling.cancel_callback = [] { return true; };
    // A cancelled run gives no value at all, which sets it apart from a run whose files failed:
    // that one returns a list without them.
    EXPECT_FALSE(process_iteration(records, 1, 1, cancelling).has_value());
    EXPECT_TRUE(capture->text().endsWith(QStringLiteral("  Processing cancelled by user\n")));
}

namespace {

// Lists a folder by name, hidden entries included. Staged files start with a dot, and without
// QDir::Hidden they would not be listed on Unix-like systems.
QStringList everything_in(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

TEST(Iteration, WritesTheUnifiedFilesAheadForTheSavingStage)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(out) && QDir().mkpath(elsewhere));
    std::vector<FileCharacteristics> records;
    for (const int subtype : {SF_FORMAT_PCM_24, SF_FORMAT_PCM_16}) {
        // The subtype's number goes into the name. In libsndfile PCM_24 is 3 and PCM_16 is 2, so
        // the first record is in3.wav and the second in2.wav.
        const QString path = dir.filePath(QStringLiteral("in%1.wav").arg(subtype));
        ASSERT_TRUE(write_sine_wav(path, {.peak_dbfs = -20, .seconds = 1}, subtype));
        auto record = std::get<FileCharacteristics>(analyze_file_worker(path, 0));
        ASSERT_TRUE(record.sample_mean.has_value());
        record.required_gain = 6.0;
        records.push_back(record);
    }

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    IterationSettings settings;
    settings.unified_output_dir = out;
    auto results = process_iteration(records, 1, 2, settings);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ(everything_in(out).size(), 2u);  // staged under hidden names, nothing under a final one
    for (const QString& name : everything_in(out))
        EXPECT_TRUE(name.startsWith(QLatin1Char('.'))) << name.toStdString();

    // An iteration that does not converge takes its files with it.
    auto dropped = process_iteration(records, 2, 1, settings);
    // The second run adds its own two staged files beside those of the first, whose results are
    // still held.
    EXPECT_EQ(everything_in(out).size(), 4u);
    // Destroying the results removes their staged files, with no separate clean-up call. The files
    // of the first run must remain, since the save below uses them.
    dropped.reset();
    EXPECT_EQ(everything_in(out).size(), 2u);

    // The 16-bit source changes after its iteration: its file is written afresh from it.
    const QString changed = (*results)[1].file_path;
    // The new content is half as long, so a file saved from the outdated staged copy could be told
    // from one written afresh by its length.
    ASSERT_TRUE(write_sine_wav(changed, {.peak_dbfs = -20, .seconds = 0.5}, SF_FORMAT_PCM_16));

    // The paths are noted before the save, because the staged files may have been moved by the
    // time they are checked.
    const QString staged_24 = (*results)[0].staged_output->path();
    const QString staged_16 = (*results)[1].staged_output->path();
    const auto saved = save_final_results(*results, out, {}, 2, {});
    ASSERT_EQ(saved.size(), 2u);
    for (const auto& s : saved)
        ASSERT_TRUE(s.success) << s.error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(staged_24));  // moved into place
    EXPECT_TRUE(QFileInfo::exists(staged_16));   // left for the results to remove
    // Half a second at 48000 Hz is 24000 frames. The staged file, made from the one-second source,
    // would have had 48000.
    EXPECT_EQ(read_sound_file_info(QDir(out).filePath(QStringLiteral("in2_unified.wav"))).info->frames, 24000);

    // The file written ahead is the file the saving stage writes on its own.
    std::vector<IterationResult> plain{(*results)[0]};
    // Without a staged file the save has to render from the source. The first result's source has
    // not changed, so both routes must give the same samples.
    plain[0].staged_output.reset();
    ASSERT_TRUE(save_final_results(plain, elsewhere, {}, 1, {})[0].success);
    const auto ahead = read_audio_float(QDir(out).filePath(QStringLiteral("in3_unified.wav")));
    const auto again = read_audio_float(QDir(elsewhere).filePath(QStringLiteral("in3_unified.wav")));
    ASSERT_TRUE(ahead.audio && again.audio);
    EXPECT_EQ(ahead.audio->format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(ahead.audio->samples, again.audio->samples);

    // The stale file goes with the results.
    plain.clear();
    // The stale 16-bit file is still held by these results, and giving them up removes it. What
    // stays is the two final files, in name order.
    results.reset();
    EXPECT_EQ(everything_in(out), (QStringList{QStringLiteral("in2_unified.wav"), QStringLiteral("in3_unified.wav")}));
}

TEST(Iteration, AFileWrittenAheadServesOnlyTheSaveItWasWrittenFor)
{
    // The staged file is taken when it holds the result's own output for the
    // folder saved to; any other save writes the file from the source. Every
    // save ends with the audio of a plain save at the result's gain.
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString reference_dir = dir.filePath(QStringLiteral("reference"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(out) && QDir().mkpath(reference_dir) && QDir().mkpath(elsewhere));
    const QString source = dir.filePath(QStringLiteral("song.wav"));
    ASSERT_TRUE(write_sine_wav(source, {.peak_dbfs = -20, .seconds = 0.5}, SF_FORMAT_PCM_24));
    auto record = std::get<FileCharacteristics>(analyze_file_worker(source, 0));
    record.required_gain = 4.0;

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    // Takes the result by value, so that dropping the staged file here leaves the caller's copy as
    // it is. Each call writes to the same name, and the samples are read before the next one
    // replaces them. The check is an EXPECT because an ASSERT returns without a value, which does
    // not compile in a lambda that returns samples.
    auto audio_of_plain_save = [&](IterationResult result) {
        result.staged_output.reset();
        EXPECT_TRUE(save_single_file(result, reference_dir, {}).success);
        return read_audio_float(QDir(reference_dir).filePath(QStringLiteral("song_unified.wav"))).audio->samples;
    };

    // Each row after the first changes one condition of the plain case, so a mismatch points to
    // the condition that was missed.
    const struct {
        const char* name;
        bool save_twice;
        bool remove_staged;
        double gain_change;
        bool other_folder;
    } cases[] = {
        {"taken", false, false, 0.0, false},
        {"second save to the same folder", true, false, 0.0, false},
        {"staged file removed", false, true, 0.0, false},
        {"other gain", false, false, 1.0, false},
        {"other folder", false, false, 0.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FileCharacteristics> records{record};
        IterationSettings settings;
        settings.unified_output_dir = out;
        // Every case needs an iteration of its own, since a save can move the staged file away and
        // leave nothing for the next case.
        auto results = process_iteration(records, 1, 1, settings);
        ASSERT_TRUE(results && results->size() == 1u);
        IterationResult result = (*results)[0];
        ASSERT_TRUE(result.staged_output);
        if (c.remove_staged) {
            ASSERT_TRUE(QFile::remove(result.staged_output->path()));
        }
        // The staged file was written with 4 dB. In the other gain case the result now asks for 5
        // dB, so its audio no longer fits and must be rendered again.
        result.applied_gain += c.gain_change;
        const QString folder = c.other_folder ? elsewhere : out;

        // The first save may use up the staged file by moving it, so a second one with the same
        // result finds it gone and has to fall back on the source.
        SavedFile saved = save_single_file(result, folder, {});
        if (c.save_twice)
            saved = save_single_file(result, folder, {});
        ASSERT_TRUE(saved.success) << saved.error.toStdString();
        const auto written = read_audio_float(saved.output_path).audio;
        ASSERT_TRUE(written.has_value());
        // The reference is made from the same result, changed gain included, so the comparison
        // holds whether the staged file was taken or not.
        EXPECT_EQ(written->samples, audio_of_plain_save(result));
    }
}

TEST(Iteration, FilesWrittenAheadGoWhenTheirIterationFails)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    const QString source = dir.filePath(QStringLiteral("song.wav"));
    ASSERT_TRUE(write_sine_wav(source, {.peak_dbfs = -20, .seconds = 0.5}, SF_FORMAT_PCM_16));
    // Analysed once, before any case starts, because the measurement needs FFmpeg and one of the
    // cases takes it away.
    const auto record = std::get<FileCharacteristics>(analyze_file_worker(source, 0));
    FileCharacteristics missing = record;
    missing.file_path = dir.filePath(QStringLiteral("missing.wav"));

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    const struct {
        const char* name;
        bool cancel;
        bool without_ffmpeg;
        bool source_missing;
    } cases[] = {
        {"cancelled", true, false, false},
        {"measurement failed", false, true, false},
        {"source missing", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FileCharacteristics> records{c.source_missing ? missing : record};
        IterationSettings settings;
        settings.unified_output_dir = out;
        if (c.cancel)
            settings.cancel_callback = [] { return true; };
        // Created only for the case that needs it, but declared outside the condition so that it
        // lasts through process_iteration. It ends with the loop body, and the next case finds
        // FFmpeg again.
        std::optional<NoFfmpegAnywhere> no_ffmpeg;
        if (c.without_ffmpeg)
            no_ffmpeg.emplace();
        const auto results = process_iteration(records, 1, 1, settings);
        // Cancellation returns no value, while a failed file gives an empty list; either will do
        // here.
        EXPECT_TRUE(!results || results->empty());
        // No result is left to own a staged file, so the iteration itself must have removed what
        // it wrote. The listing includes hidden names, so a leftover would show.
        EXPECT_EQ(everything_in(out), QStringList());
    }
}
