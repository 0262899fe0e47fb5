/*
 * Runs the whole engine on generated WAV files in temporary folders, mostly with the real FFmpeg,
 * and judges it by its printed text, its return value and the files it leaves. The Engine fixture
 * points the program folder at an empty directory and routes output into a capture that the tests
 * read, clear between runs and sometimes use to decide when to cancel. A typical test writes its
 * inputs, builds an engine, calls unify_lufs and then measures the written files again. Settings
 * files have to be in the program folder before the engine is built. An empty return value means
 * that the run ended before saving; a run that reached saving returns its list, even an empty one.
 */
#include "engine/tonvale.h"

#include "base/number_format.h"

#include "base/audio_file.h"
#include "base/ffmpeg_runner.h"
#include "base/output_sink.h"
#include "engine/ffmpeg_measurement.h"
#include "engine/worker_count.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/scoped_environment.h"
#include "trimming/silence_trimmer.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Returns the message of an FfmpegRequirementError, or an empty string if construction succeeds.
// Another type of exception is not caught, so it fails the calling test instead of passing for a
// missing FFmpeg.
std::string construction_error(const TonvaleOptions& options = {})
{
    try {
        Tonvale engine(options);
    } catch (const FfmpegRequirementError& error) {
        return error.what();
    }
    return {};
}

// An engine over the real FFmpeg, with an empty program folder.
class Engine : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the sink and the program directory override end
    // before the temporary folder they were set up with is removed.
    QTemporaryDir program_root;
    QTemporaryDir album;
    std::optional<ScopedProgramDirectory> program_dir;
    std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
    std::optional<ScopedOutputSink> sink;

    void SetUp() override
    {
        program_dir.emplace(program_root.path());
        sink.emplace(capture);
    }

    // Writes a two-second sine into the album folder and returns its path. A failed write is
    // recorded as a test failure, but the path is still returned.
    QString tone(const QString& name, double peak_dbfs)
    {
        const QString path = album.filePath(name);
        EXPECT_TRUE(write_sine_wav(path, {.peak_dbfs = peak_dbfs, .seconds = 2}));
        return path;
    }
};

}  // namespace

TEST(TonvaleConstruction, FailsWithoutFfmpeg)
{
    // This object has to stay alive while the engine is being constructed, so it is a named local
    // and not a temporary.
    NoFfmpegAnywhere nowhere;
    EXPECT_EQ(construction_error(),
              "FFmpeg requirement not met: FFmpeg not installed\nPlease install FFmpeg with ebur128 filter support.");
}

TEST(TonvaleConstruction, FailsOnAnFfmpegWithoutEbur128)
{
    QTemporaryDir dir;
    ScopedProgramDirectory program_dir(dir.path());
    write_script(dir.path(), QStringLiteral("ffmpeg"), QStringLiteral("[ \"$1\" = -filters ] && echo ' ... volume'\nexit 0"));
    EXPECT_EQ(construction_error(), "FFmpeg requirement not met: ebur128 filter not available in FFmpeg\n"
                                    "Please install FFmpeg with ebur128 filter support.");
}

TEST_F(Engine, TakesItsArgumentsAndDefaults)
{
    const Tonvale defaults;
    EXPECT_DOUBLE_EQ(defaults.target_tp_db, -0.5);
    EXPECT_EQ(defaults.max_iterations, 10);
    EXPECT_EQ(defaults.ambiguous_width, 1);
    EXPECT_EQ(defaults.max_workers, default_worker_count(QThread::idealThreadCount()));
    EXPECT_EQ(defaults.program_dir, program_root.path());
    // Stays empty until a run has looked at its input sizes; the test of the worker lines reads it
    // after a run and finds 2.
    EXPECT_FALSE(defaults.dynamic_workers.has_value());

    // A request for 1000 workers is cut to the number of hardware threads, while the other three
    // values are taken as given.
    const Tonvale custom({.target_tp_db = -1.0, .max_iterations = 3, .max_workers = 1000, .ambiguous_width = 2});
    EXPECT_DOUBLE_EQ(custom.target_tp_db, -1.0);
    EXPECT_EQ(custom.max_iterations, 3);
    EXPECT_EQ(custom.ambiguous_width, 2);
    EXPECT_EQ(custom.max_workers, QThread::idealThreadCount());
}

TEST_F(Engine, OutputAndIntermediateFolders)
{
    const QStringList inputs{QStringLiteral("/music/F/01.wav")};
    // Without a chosen output folder the result goes beside the input, in output_unified. The
    // intermediate folder is a sibling of the output folder and not a child: for /X/Y it is
    // /X/trimmed.
    EXPECT_EQ(resolve_output_dir(inputs, std::nullopt), QStringLiteral("/music/F/output_unified"));
    EXPECT_EQ(trimmed_dir_for(resolve_output_dir(inputs, std::nullopt)), QStringLiteral("/music/F/trimmed"));
    EXPECT_EQ(trimmed_dir_for(QStringLiteral("/X/Y")), QStringLiteral("/X/trimmed"));
}

TEST_F(Engine, RunStartsWithTheWorkerLinesAndSkipsTrimming)
{
    const QString a = tone(QStringLiteral("A.wav"), -6.0);
    const QString b = tone(QStringLiteral("B.wav"), -3.0);
    Tonvale engine({.max_workers = 2, .verbose = false});
    // The third argument turns trimming off; the second, when empty, leaves the output folder to
    // be derived from the inputs.
    const auto result = engine.unify_lufs({a, b}, std::nullopt, false);
    ASSERT_TRUE(result.has_value());

    EXPECT_EQ(engine.dynamic_workers, 2);
    const QString text = capture->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("MEMORY SAFE: File sizes - Avg: 0.5MB, Max: 0.5MB (small)\n"
                                               "MEMORY SAFE: Dynamic workers: 2 (from 2)\n"
                                               "MEMORY SAFE: Using 2 threads for all processing stages\n"
                                               "\n"
                                               "\n"
                                               "Silence trimming: Skipped\n"
                                               "\n"
                                               "【STEP 2】 LUFS Normalization...\n"
                                               "\n"
                                               "Analyzing audio files with FFmpeg ebur128... (Parallel: 2 threads)\n")))
        << text.toStdString();
    // B's ceiling: -3 LUFS + 2.5 dB of headroom = -0.5.
    EXPECT_TRUE(text.contains(QStringLiteral("Unified Target LUFS (T-LUFS): -0.5 dB"))) << text.toStdString();
    // A run without trimming must neither create the intermediate folder nor announce that it
    // cleaned one up.
    EXPECT_FALSE(QFileInfo::exists(album.filePath(QStringLiteral("trimmed"))));
    EXPECT_FALSE(text.contains(QStringLiteral("Cleaned up")));
}

namespace {

// Lets a test show that a file's bytes are unchanged without keeping a copy of them. The result is
// empty if the file cannot be opened.
QByteArray file_digest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// A tone with an inter-sample peak: a sine at a quarter of the sample rate
// whose samples all fall 3 dB below its crest.
std::vector<float> tone_with_isp(double base_hz, double base_db, double isp_db, int rate, int channels)
{
    // Both tones need the same length, rate and channel count, because the mix adds interleaved
    // samples position by position.
    auto samples = sine_samples({.frequency = base_hz, .peak_dbfs = base_db, .seconds = 3, .sample_rate = rate,
                                 .channels = channels, .fade_seconds = 0.05});
    // At a quarter of the rate the sine advances 90 degrees per sample. Starting at 45 it is
    // sampled at 45, 135, 225 and 315 degrees, where its size is 0.707 of the crest. A crest at
    // -16 dBFS thus shows samples near -19 dBFS, and a peak read from samples alone would miss 3
    // dB.
    mix_into(samples, sine_samples({.frequency = rate / 4.0, .peak_dbfs = isp_db, .phase_deg = 45, .seconds = 3,
                                    .sample_rate = rate, .channels = channels, .fade_seconds = 0.05}));
    return samples;
}

// A wave that sits mostly above zero, with short deep dips: removing its
// mean (0.18) moves the dips from -0.42 to -0.6, so the true peak measured
// before the gain understates the one after it by about 3.1 dB. The offset
// is weaker than the wave, so the analysis measures the file as it is.
std::vector<float> offset_pulses(int rate)
{
    // Two seconds of one channel, which is why its caller writes it as mono.
    std::vector<float> samples(static_cast<size_t>(rate) * 2);
    // One tenth of each 480-sample period is the dip, so the wave without its offset averages 0.1
    // * -0.6 + 0.9 * 0.0667, about zero. That leaves 0.18 as the mean, and the rise of the dips
    // from 0.42 to 0.6 in size is 20 * log10(0.6 / 0.42) = 3.1 dB.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.18f + ((i % 480) < 48 ? -0.6f : 0.0667f);
    return samples;
}

// Two tones around an offset of 0.3, in stereo: the analysis sees a peak
// near full scale that DC removal takes away, so the first iteration's
// peaks fall short of the ceiling.
std::vector<float> tones_with_offset(int rate)
{
    // The tones have crests of 0.1 and 0.05, so on the offset of 0.3 the wave can reach 0.45. With
    // the offset gone it reaches 0.15 at most, about 9.5 dB lower.
    std::vector<float> samples = sine_samples({.frequency = 300, .peak_dbfs = -20, .seconds = 3, .sample_rate = rate});
    mix_into(samples, sine_samples({.frequency = 4100, .peak_dbfs = -26, .seconds = 3, .sample_rate = rate}));
    for (float& x : samples)
        x += 0.3f;
    return samples;
}

}  // namespace

TEST_F(Engine, AlbumEndsAtOneLoudnessUnderTheCeiling)
{
    // One input together with the properties its output must keep: rate, channel count and sample
    // format. The samples are interleaved, so channels has to match the count they were generated
    // with.
    struct Track {
        QString name;
        std::vector<float> samples;
        int channels;
        int rate;
        int subtype;
    };
    // The three tracks differ in rate, sample format and level, and one is mono. An engine that
    // settled on one format for the whole album would fail the checks below.
    const std::vector<Track> tracks{
        {QStringLiteral("01 Opening.wav"), tone_with_isp(220, -14, -16, 44100, 2), 2, 44100, SF_FORMAT_PCM_16},
        {QStringLiteral("02 Ballad.wav"), sine_samples({.frequency = 440, .peak_dbfs = -24, .seconds = 3, .sample_rate = 96000}), 2,
         96000, SF_FORMAT_PCM_24},
        {QStringLiteral("03 Mono.wav"), tone_with_isp(1000, -6, -8, 48000, 1), 1, 48000, SF_FORMAT_FLOAT},
    };
    QStringList inputs;
    std::vector<QByteArray> digests;
    for (const auto& t : tracks) {
        inputs << album.filePath(t.name);
        ASSERT_TRUE(write_samples_wav(inputs.last(), t.samples, t.channels, t.rate, t.subtype));
        TrackMetadata tags;
        // The title holds characters outside ASCII, so the later comparison also covers the text
        // encoding of the tags on the way in and out.
        tags.texts[QStringLiteral("title")] = t.name + QStringLiteral(" – タイトル");
        tags.texts[QStringLiteral("album")] = QStringLiteral("Generated");
        ASSERT_TRUE(_write_id3v2_to_wav(inputs.last(), tags));
        // Taken after the tags are written; a digest from before would differ because of the
        // tagging and not because of the engine.
        digests.push_back(file_digest(inputs.last()));
    }

    Tonvale engine({.max_workers = 2});
    const auto saved = engine.unify_lufs(inputs, std::nullopt, false);
    ASSERT_TRUE(saved.has_value()) << capture->text().toStdString();
    ASSERT_EQ(saved->size(), 3u);

    // Start values far outside the range of real loudness and peak figures, so the first track
    // replaces them.
    double lowest = 1e9;
    double highest = -1e9;
    double max_tp = -1e9;
    for (size_t i = 0; i < tracks.size(); ++i) {
        EXPECT_EQ(file_digest(inputs[i]), digests[i]) << "an input was changed";
        // The output name is the input's name without its last suffix, plus _unified.wav: "01
        // Opening.wav" becomes "01 Opening_unified.wav".
        const QString output = album.filePath(QStringLiteral("output_unified/")
                                              + QFileInfo(tracks[i].name).completeBaseName() + QStringLiteral("_unified.wav"));
        const auto info = read_sound_file_info(output).info;
        ASSERT_TRUE(info.has_value()) << output.toStdString();
        EXPECT_EQ(info->format, SF_FORMAT_WAV | tracks[i].subtype);
        EXPECT_EQ(info->sample_rate, tracks[i].rate);
        EXPECT_EQ(info->channels, tracks[i].channels);
        EXPECT_EQ(_read_wav_metadata(output).texts.value(QStringLiteral("title")),
                  tracks[i].name + QStringLiteral(" – タイトル"));

        // Measures the written file afresh, so the loudness and peak limits below are tested on
        // what is on disk and not on figures the engine reported about itself.
        const auto measured = analyze_file_worker(output, 0);
        ASSERT_TRUE(std::holds_alternative<FileCharacteristics>(measured));
        const auto& m = std::get<FileCharacteristics>(measured);
        lowest = std::min(lowest, m.current_lufs);
        highest = std::max(highest, m.current_lufs);
        max_tp = std::max(max_tp, m.current_true_peak_db);
    }
    // The spread may be a full tenth of a dB. The extra 1e-9 absorbs binary rounding when the
    // difference of two figures comes out a hair above 0.1.
    EXPECT_LE(highest - lowest, 0.1 + 1e-9);
    EXPECT_LE(max_tp, -0.5 + 0.01);

    const QString text = capture->text();
    for (const char* line : {"【Processing Report】", "Successfully saved: 3", "  -> Within limit: OK", "    [OK] Metadata copied successfully",
                             "Main LUFS processing completed successfully.", "  Save completed: 02 Ballad_unified.wav"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(line))) << line;
    EXPECT_TRUE(text.contains(QStringLiteral("Output files saved in: ") + album.filePath(QStringLiteral("output_unified"))));
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("  -> Converged in iteration \\d+!"))));

    // The spread is taken from the meter's figures to the thousandth, not
    // from the tenths its summary prints.
    ASSERT_TRUE(engine.last_summary.has_value());
    double low = 1e9;
    double high = -1e9;
    int finer_than_tenths = 0;
    for (const ReportRow& row : engine.last_summary->rows) {
        low = std::min(low, row.after_lufs);
        high = std::max(high, row.after_lufs);
        // Adds one for a row whose loudness does not sit on a whole tenth. For example -13.537 *
        // 10 = -135.37 is 0.37 away from the nearest integer and counts, while -13.5 gives -135
        // and does not.
        finer_than_tenths += std::fabs(row.after_lufs * 10.0 - std::round(row.after_lufs * 10.0)) > 1e-6;
    }
    // Two of the three rows are enough, since a figure with three decimals can fall on a whole
    // tenth by chance.
    EXPECT_GE(finer_than_tenths, 2);
    // The printed range has to match the one formed from the row values before rounding. Rounding
    // each row to tenths first could shift it by up to a tenth.
    EXPECT_TRUE(text.contains(cformat("  Range after processing: %.2f dB\n", high - low))) << text.toStdString();
}

TEST_F(Engine, TruePeakExcessLowersTheTargetUntilItConverges)
{
    const QString path = album.filePath(QStringLiteral("pulses.wav"));
    ASSERT_TRUE(write_samples_wav(path, offset_pulses(48000), 1, 48000, SF_FORMAT_FLOAT));

    // With one iteration the run finds the excess but has no pass left in which to correct it, so
    // it gives up and returns no list.
    Tonvale one_pass({.max_iterations = 1});
    EXPECT_FALSE(one_pass.unify_lufs({path}, std::nullopt, false).has_value());
    EXPECT_TRUE(capture->text().contains(QStringLiteral("  -> TP over limit, adjusting target LUFS...\n  TP excess: ")));
    EXPECT_TRUE(capture->text().endsWith(QStringLiteral("Processing was not completed.\n")));
    // Nothing at all, not even the unified file written ahead by the iteration.
    EXPECT_TRUE(QDir(album.filePath(QStringLiteral("output_unified")))
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());

    // Removes the first run's text, so that the lines looked for below must come from the second
    // engine.
    capture->clear();
    Tonvale patient;
    const auto saved = patient.unify_lufs({path}, std::nullopt, false);
    ASSERT_TRUE(saved.has_value()) << capture->text().toStdString();
    // The first pass overshoots by design of the input, so convergence in iteration 1 would be
    // wrong. One or two corrections are accepted, because how close the first lands depends on the
    // measured figures.
    EXPECT_TRUE(capture->text().contains(QStringLiteral("  -> Converged in iteration 2!")) ||
                capture->text().contains(QStringLiteral("  -> Converged in iteration 3!")))
        << capture->text().toStdString();
    EXPECT_TRUE(capture->text().contains(QStringLiteral("  -> Within limit: OK")));
}

// A track whose true peak lands between the ceiling and the next tenth of a
// dB after its gain (-0.46 prints as -0.5) must not pass a -0.5 ceiling.
// The ceiling is a ceiling: the written true peak, as the meter's finer
// figure reads it, is never over it, and lies within the convergence band
// under it after the first iteration, whichever ceiling is set.
TEST_F(Engine, TheWrittenTruePeakNeverPassesTheCeiling)
{
    // A slow sine peaking at -2.96 dBFS: the summary says -3.0, and a target
    // taken from that would lift it by 2.5 dB, to a true peak of about -0.46.
    const QString path = album.filePath(QStringLiteral("near.wav"));
    ASSERT_TRUE(write_sine_wav(path, {.frequency = 100, .peak_dbfs = -2.96, .seconds = 3, .sample_rate = 48000, .channels = 2},
                               SF_FORMAT_FLOAT));
    // Three of the ceilings lie on a tenth of a dB and -2.37 lies between two, so agreement with
    // the meter's printed tenths cannot carry the test. The same input is used for each and the
    // earlier output is already there when the next run writes.
    for (const double ceiling : {-0.5, -1.0, -0.1, -2.37}) {
        SCOPED_TRACE(ceiling);
        capture->clear();
        Tonvale engine({.target_tp_db = ceiling, .max_workers = 1});
        const auto saved = engine.unify_lufs({path}, std::nullopt, false);
        // The conditions are joined with && so that the list is looked into only after it is known
        // to exist and to hold one entry.
        ASSERT_TRUE(saved.has_value() && saved->size() == 1u && saved->front().success) << capture->text().toStdString();
        EXPECT_TRUE(capture->text().contains(QStringLiteral("  -> Converged in iteration 1!"))) << capture->text().toStdString();
        EXPECT_TRUE(capture->text().contains(QStringLiteral("  -> Within limit: OK")));

        // Reads the written file with FFmpeg directly, without going through the engine's own
        // analysis. The filter attaches running peaks as metadata, and one ametadata filter per
        // channel prints them to the log, since each takes a single key. framelog=verbose keeps
        // the usual frame lines below the default log level.
        const ProcessResult run =
            run_process(QStringLiteral("ffmpeg"),
                        {"-nostats", "-i", saved->front().output_path, "-af",
                         "ebur128=peak=true:metadata=1:framelog=verbose,ametadata=mode=print:key=lavfi.r128.true_peaks_ch0,"
                         "ametadata=mode=print:key=lavfi.r128.true_peaks_ch1",
                         "-f", "null", "-"},
                        60);
        // The channel count of 2 matches the two keys printed above; a channel without a figure
        // would make the result empty.
        const std::optional<double> peak = true_peak_bound_from_metadata(decode_output(run.standard_error), 2);
        ASSERT_TRUE(peak.has_value());
        // No tolerance is added here, since a peak over the ceiling by the smallest amount is a
        // failure.
        EXPECT_LE(*peak, ceiling);
        // The meter's figures move in linear steps of 0.001, which is about 0.009 dB near -0.5 dB
        // but 0.011 dB near -2.37. A fixed band of 0.01 dB can thus be narrower than one step, so
        // the lower of the two limits is used.
        EXPECT_GE(*peak, std::min(ceiling - 0.01, true_peak_step_under(true_peak_aim(ceiling))))
            << "the album is not left quieter than it needs to be";
    }
}

// The album's target is what its written tracks can reach: a track whose
// offset would make the analysis see a high peak (measured without it), a
// track that is only an offset, or one that cannot be written, does not keep
// the others quiet.
TEST_F(Engine, TheTargetIsWhatTheWrittenTracksCanReach)
{
    const int rate = 48000;
    auto loud = sine_samples({.frequency = 440, .peak_dbfs = -12, .seconds = 3, .sample_rate = rate});
    // Three seconds of two channels at a constant 0.5, which leaves silence once the mean is taken
    // away.
    auto dc_only = std::vector<float>(static_cast<size_t>(rate) * 3 * 2, 0.5f);
    // A crest far above its loudness: it pins the target low.
    auto spiky = sine_samples({.frequency = 440, .peak_dbfs = -30, .seconds = 3, .sample_rate = rate});
    // The index counts interleaved samples, so the burst starts at frame 24000, half a second in,
    // and lasts 20 frames. The parity picks the channel: the left one is held at -0.98 and the
    // right one at 0.98. Its length of 40 samples out of 288000 leaves the loudness almost
    // untouched.
    for (size_t i = rate; i < static_cast<size_t>(rate) + 40; ++i)
        spiky[i] = (i % 2 ? 0.98f : -0.98f);

    // One album with the line its run must print. The field saved is the number of files that have
    // to be written successfully, which is smaller than the number of tracks when an output is
    // blocked.
    struct Case {
        const char* name;
        std::vector<std::pair<QString, std::vector<float>>> tracks;
        const char* blocked;   // an output name taken by a folder
        const char* must_say;
        int saved;
    } cases[] = {
        {"offset removed", {{"offset.wav", tones_with_offset(rate)}, {"tone.wav", loud}}, nullptr,
         "  -> TP under limit, adjusting target LUFS...\n", 2},
        {"silent after DC removal", {{"dc.wav", dc_only}, {"tone.wav", loud}}, nullptr,
         "  dc.wav: a constant offset only (silence once its DC is removed); it takes the album's median gain\n", 2},
        {"cannot be written", {{"spiky.wav", spiky}, {"tone.wav", loud}}, "spiky_unified.wav",
         "Files that could not be written no longer hold the album's target down:\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for each case keeps the outputs and the blocking folder of one case
        // away from the next.
        QTemporaryDir dir;
        QStringList inputs;
        for (const auto& [name, samples] : c.tracks) {
            inputs << dir.filePath(name);
            ASSERT_TRUE(write_samples_wav(inputs.last(), samples, 2, rate, SF_FORMAT_FLOAT));
        }
        // A directory that already bears the output's name makes writing that file fail, while the
        // rest of output_unified stays writable.
        if (c.blocked) {
            ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("output_unified/")) + QString::fromLatin1(c.blocked)));
        }
        capture->clear();
        Tonvale engine({.max_workers = 2});
        const auto saved = engine.unify_lufs(inputs, std::nullopt, false);
        // One file that cannot be written does not end the run: the list is still returned, with
        // that entry marked as failed.
        ASSERT_TRUE(saved.has_value()) << capture->text().toStdString();
        EXPECT_TRUE(capture->text().contains(QString::fromLatin1(c.must_say))) << capture->text().toStdString();
        int written = 0;
        double loudest = -1e9;
        // Loudest is taken over the written files, because the claim is about what they reach
        // together. A quieter track may stay well under the ceiling as long as one of them touches
        // it.
        for (const SavedFile& file : *saved) {
            if (!file.success)
                continue;
            ++written;
            const AnalysisResult measured = analyze_file_worker(file.output_path, 0);
            ASSERT_TRUE(std::holds_alternative<FileCharacteristics>(measured));
            const auto& m = std::get<FileCharacteristics>(measured);
            // Prefers the finer bound and falls back to the summary's figure when there is none.
            loudest = std::max(loudest, m.true_peak_bound_db.value_or(m.current_true_peak_db));
        }
        EXPECT_EQ(written, c.saved);
        // As loud as the ceiling allows, and no louder: within the margin
        // under it, or one meter step under the aim.
        EXPECT_LE(loudest, -0.5);
        EXPECT_GE(loudest, true_peak_step_under(true_peak_aim(-0.5)));
    }
}

TEST(TruePeakMetadata, HighestChannelRoundedUp)
{
    // Holds two readings per channel, with the highest, 0.944, in channel 0 and on neither the
    // first nor the last line.
    const QString log = QStringLiteral(
        "[Parsed_ametadata_1 @ 0x1] lavfi.r128.true_peaks_ch0=0.500\n"
        "[Parsed_ametadata_2 @ 0x2] lavfi.r128.true_peaks_ch1=0.700\n"
        "[Parsed_ametadata_1 @ 0x1] lavfi.r128.true_peaks_ch0=0.944\n"
        "[Parsed_ametadata_2 @ 0x2] lavfi.r128.true_peaks_ch1=0.702\n");
    // A figure with three decimals can stand for a value up to 0.0005 higher, so 0.944 is taken as
    // 0.9445. That matters at a ceiling of -0.5 dB: 0.944 is -0.5006 dB and would pass, while
    // 0.9445 is -0.496 dB and does not.
    EXPECT_NEAR(*true_peak_bound_from_metadata(log, 2), 20 * std::log10(0.9445), 1e-12);
    EXPECT_NEAR(*true_peak_bound_from_metadata(log, 1), 20 * std::log10(0.9445), 1e-12);
    // A figure is needed from each requested channel. With channel 2 absent from the log there is
    // no result, rather than a peak that leaves a channel out.
    EXPECT_EQ(true_peak_bound_from_metadata(log, 3), std::nullopt);
    // The summary's wording is not accepted in place of the metadata, so a caller can tell that
    // the finer figure is missing.
    EXPECT_EQ(true_peak_bound_from_metadata(QStringLiteral("Peak: -0.5 dBFS"), 1), std::nullopt);
}

TEST_F(Engine, CancellationAtEachCheckPoint)
{
    // Calls of the cancel check: 1-2 analysis, 3 before iteration 1, 4-5 iteration 1.
    const struct {
        int cancel_at_call;
        const char* last_lines;
    } cases[] = {
        {1, "  File analysis cancelled by user\nProcessing cancelled by user.\n"},
        {3, "  LUFS normalization cancelled by user\n"},
        {4, "  Processing cancelled by user\n  Processing cancelled by user\n"},
    };
    // Two inputs account for the two checks made in analysis; adding a third would shift the call
    // numbers in the table.
    const QStringList inputs{tone(QStringLiteral("x.wav"), -10), tone(QStringLiteral("y.wav"), -20)};
    for (const auto& c : cases) {
        capture->clear();
        int calls = 0;
        // The comparison is >= and not ==, so the check keeps answering yes once it has tripped,
        // as a pressed cancel button would.
        Tonvale engine({.max_workers = 2, .cancel_callback = [&] { return ++calls >= c.cancel_at_call; }});
        EXPECT_FALSE(engine.unify_lufs(inputs, std::nullopt, false).has_value());
        EXPECT_TRUE(capture->text().endsWith(QString::fromUtf8(c.last_lines))) << capture->text().toStdString();
        // Whichever check stops the run, it must not have gone on to the saving stage.
        EXPECT_FALSE(capture->text().contains(QStringLiteral("Saving files")));
    }

    // During saving the run still reports and returns what it collected.
    capture->clear();
    // Cancels by what was printed instead of by a count: the check turns true once the saving
    // stage has announced itself, so analysis and the iterations run to their end first.
    Tonvale engine({.max_workers = 1, .cancel_callback = [&] { return capture->text().contains(QStringLiteral("Saving files")); }});
    const auto saved = engine.unify_lufs(inputs, std::nullopt, false);
    ASSERT_TRUE(saved.has_value());
    // The list exists but is empty, which sets this run apart from the ones above that return
    // nothing. The report and the closing line are still printed.
    EXPECT_TRUE(saved->empty());
    const QString text = capture->text();
    EXPECT_TRUE(text.contains(QStringLiteral("  File saving cancelled by user\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("Successfully saved: 0\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("Main LUFS processing completed successfully.\n")));
}

TEST_F(Engine, NothingProcessableAndCancelledRunsEndEarly)
{
    const QString silent = album.filePath(QStringLiteral("silent.wav"));
    ASSERT_TRUE(write_silence_wav(silent, 1.0));
    // Neither elsewhere nor out exists yet, so the engine has to create the parent folder as well.
    const QString out = album.filePath(QStringLiteral("elsewhere/out"));
    Tonvale engine;
    EXPECT_FALSE(engine.unify_lufs({silent}, out, false).has_value());
    EXPECT_TRUE(QFileInfo(out).isDir()) << "the output folder is made even when nothing is written";
    EXPECT_TRUE(capture->text().endsWith(QStringLiteral("No processable files available.\n")));

    capture->clear();
    // Answers yes from the first call, so the run stops in analysis although the file itself could
    // be processed.
    Tonvale cancelled({.cancel_callback = [] { return true; }});
    EXPECT_FALSE(cancelled.unify_lufs({tone(QStringLiteral("t.wav"), -10)}, std::nullopt, false).has_value());
    EXPECT_TRUE(capture->text().endsWith(QStringLiteral("  File analysis cancelled by user\nProcessing cancelled by user.\n")))
        << capture->text().toStdString();
}

TEST_F(Engine, AnOutputFolderThatCannotBeMadeIsAnError)
{
    // An ordinary file stands where a parent folder is needed, so the output folder cannot be made
    // below it. This is thrown as an error and not returned as an empty result, unlike a run that
    // was cancelled or had nothing to process.
    const QString blocker = album.filePath(QStringLiteral("file"));
    ASSERT_TRUE(write_bytes(blocker, "x"));
    Tonvale engine;
    EXPECT_THROW(engine.unify_lufs({tone(QStringLiteral("t.wav"), -10)}, blocker + QStringLiteral("/out"), false),
                 std::runtime_error);
}

TEST_F(Engine, LargeInputsShrinkThePerRunWorkerCount)
{
    // Sparse files: the size classes look at sizes only.
    QStringList paths;
    // The largest file decides the class in the printed line: 250 MB is "very large", although the
    // average is far lower. resize gives the files their length without writing audio, so nothing
    // here can depend on their content.
    for (const auto& [name, mib] : {std::pair{"a.wav", 10}, {"b.wav", 20}, {"c.wav", 250}}) {
        QFile file(album.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(mib) * 1048576));
        paths << file.fileName();
    }
    // A missing file is left out of the average: (10 + 20 + 250) / 3 = 93.3, whereas counting it
    // as zero among four would give 70.0.
    paths << album.filePath(QStringLiteral("does-not-exist.wav"));
    const Tonvale engine({.max_workers = 2, .verbose = false});
    EXPECT_EQ(engine.get_dynamic_workers_for_files(paths), 1);
    EXPECT_EQ(capture->text(), QStringLiteral("MEMORY SAFE: File sizes - Avg: 93.3MB, Max: 250.0MB (very large)\n"
                                              "MEMORY SAFE: Dynamic workers: 1 (from 2)\n"));
    capture->clear();
    // With no files there is nothing to classify, so the configured count comes back and no line
    // is printed.
    EXPECT_EQ(engine.get_dynamic_workers_for_files({}), 2);
    EXPECT_EQ(capture->text(), QString());
}

namespace {

// Silence, a tone, silence: enough for the trimmer to cut at both ends.
QString padded_track(const QString& path, double lead, double peak_dbfs, int rate, int subtype)
{
    // The cast to whole frames comes before the doubling for two channels. Doubling first could
    // give an odd number of samples and swap left and right for the rest of the track. For 0.5 s
    // at 44100 Hz this is 22050 frames, or 44100 samples.
    std::vector<float> samples(static_cast<size_t>(lead * rate) * 2, 0.0f);
    const auto tone = sine_samples({.frequency = 440, .peak_dbfs = peak_dbfs, .seconds = 2, .sample_rate = rate});
    samples.insert(samples.end(), tone.begin(), tone.end());
    // The closing silence has the same length as the opening one; lead sets both.
    samples.resize(samples.size() + static_cast<size_t>(lead * rate) * 2, 0.0f);
    EXPECT_TRUE(write_samples_wav(path, samples, 2, rate, subtype));
    return path;
}

// Sorted by name and including hidden entries, so a whole listing can be compared at once and a
// leftover hidden temporary file would show up.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

TEST_F(Engine, TrimmingRunUnifiesTheTrimmedFilesUnderTheInputNames)
{
    // The second round has a folder named trimmed in place before the run, with a file whose name
    // the trimmer would use. The engine must then work elsewhere and leave that folder alone.
    for (const bool user_has_trimmed_folder : {false, true}) {
        SCOPED_TRACE(user_has_trimmed_folder ? "beside a trimmed folder of the user" : "alone");
        const QString folder = album.filePath(user_has_trimmed_folder ? QStringLiteral("busy") : QStringLiteral("alone"));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QStringList inputs{
            padded_track(folder + QStringLiteral("/01 Intro.wav"), 0.5, -10, 44100, SF_FORMAT_PCM_16),
            padded_track(folder + QStringLiteral("/02 Song.wav"), 1.0, -20, 48000, SF_FORMAT_PCM_24)};
        // The tag is put on the input, not on a trimmed file, so finding it in the output shows
        // that the metadata reached the end of a run that went through an intermediate file.
        TrackMetadata tags;
        tags.texts[QStringLiteral("title")] = QStringLiteral("Intro Title");
        ASSERT_TRUE(_write_id3v2_to_wav(inputs[0], tags));
        // A file of the user's that bears the very name of a trimmed file.
        const QString users_folder = folder + QStringLiteral("/trimmed");
        if (user_has_trimmed_folder) {
            ASSERT_TRUE(QDir().mkpath(users_folder));
            ASSERT_TRUE(write_bytes(users_folder + QStringLiteral("/01 Intro_trimmed.wav"), "the user's own"));
        }

        capture->clear();
        Tonvale engine({.max_workers = 2, .verbose = false});
        // Leaves the remaining arguments at their defaults, which turns trimming on and derives
        // the output folder from the inputs.
        const auto saved = engine.unify_lufs(inputs);
        const QString text = capture->text();
        ASSERT_TRUE(saved.has_value()) << text.toStdString();
        ASSERT_EQ(saved->size(), 2u);

        for (const QString& input : inputs) {
            // Built from the input's name, so an output called "01 Intro_trimmed_unified.wav"
            // would not be found.
            const QString output = folder + QStringLiteral("/output_unified/") + QFileInfo(input).completeBaseName()
                                   + QStringLiteral("_unified.wav");
            const auto audio = read_audio_float(input).audio;
            ASSERT_TRUE(audio.has_value());
            // Works out the expected cut by running a default trimmer on the input itself. The
            // tail is one past the last kept frame, so tail - head is the length. The engine uses
            // matching settings because the program folder holds no settings file.
            const TrimPoints cut = SilenceTrimmer().find_trim_points(audio->samples, audio->channels, audio->sample_rate);
            const auto info = read_sound_file_info(output).info;
            ASSERT_TRUE(info.has_value()) << output.toStdString();
            EXPECT_EQ(info->frames, cut.tail - cut.head) << "the unified file is not made from the trimmed one";
            EXPECT_EQ(info->format, audio->format);
        }
        EXPECT_EQ(_read_wav_metadata(folder + QStringLiteral("/output_unified/01 Intro_unified.wav"))
                      .texts.value(QStringLiteral("title")),
                  QStringLiteral("Intro Title"));

        EXPECT_TRUE(text.contains(QStringLiteral("\n【STEP 1】 Silence trimming...\n\nSettings: Threshold -50.0dB, "
                                                 "Head protection 0.2s, Tail protection 1.0s\n\n")));
        // The intermediate folder's name is read from the log, as it is not fixed when the user
        // already has a trimmed folder. The dot does not match a line break, so the capture ends
        // with that line.
        const auto match = QRegularExpression(QStringLiteral("\nSilence trimming completed: 2 files\n"
                                                             "Intermediate files saved: (.*)\n"))
                               .match(text);
        ASSERT_TRUE(match.hasMatch()) << text.toStdString();
        const QString intermediate = match.captured(1);
        // Beside the user's folder the name must begin with "trimmed_" followed by something the
        // run chooses; otherwise it is exactly trimmed.
        if (user_has_trimmed_folder)
            EXPECT_TRUE(intermediate.startsWith(users_folder + QLatin1Char('_'))) << intermediate.toStdString();
        else
            EXPECT_EQ(intermediate, users_folder);
        EXPECT_TRUE(text.endsWith(QStringLiteral("Cleaned up intermediate files: ") + intermediate + QLatin1Char('\n')));

        // Compared against the whole folder, so an intermediate folder left behind under whatever
        // name would fail the check. The entries are in name order, which is why trimmed can
        // simply be appended at the end.
        QStringList expected{QStringLiteral("01 Intro.wav"), QStringLiteral("02 Song.wav"), QStringLiteral("output_unified")};
        if (user_has_trimmed_folder) {
            expected << QStringLiteral("trimmed");
            EXPECT_EQ(entries(users_folder), QStringList{QStringLiteral("01 Intro_trimmed.wav")});
            QFile users_file(users_folder + QStringLiteral("/01 Intro_trimmed.wav"));
            ASSERT_TRUE(users_file.open(QIODevice::ReadOnly));
            // The content is compared as well as the name, since a trimmed file written over the
            // user's would leave the listing unchanged.
            EXPECT_EQ(users_file.readAll(), QByteArray("the user's own"));
        }
        EXPECT_EQ(entries(folder), expected);
    }
}

// Runs through the ways a trimming run can end without saving: every input failing, nothing to
// process, a cancel and an exception. In each the intermediate folder must be removed and its
// clean-up line must be the last thing printed.
TEST_F(Engine, IntermediateFolderIsGoneAfterEveryWayOut)
{
    enum class Input { garbage, tone, silence };
    const struct {
        const char* name;
        Input input;
        void (*tweak)(Tonvale&); // engine values no settings file can give, or none
        const char* stop_when;  // cancel once this text was printed, or none
        bool throw_instead;     // the cancel check fails instead of cancelling
        const char* per_file;   // a line printed once for each input, or none
        const char* last_lines; // before the clean-up line
    } cases[] = {
        {"every input fails trimming", Input::garbage, nullptr, nullptr, false,
         "    Error: Silence trimming failed - Error opening '",
         "Error: No files remaining after silence trimming process\n"},
        // Values that would leave the frame walk without a step fail every file.
        {"hop overlap of one", Input::tone, [](Tonvale& e) { e.silence_hop_overlap = 1.0; }, nullptr, false,
         "    Error: Silence trimming failed - Analysis hop is below one sample (frame of 4410 samples, hop overlap 1.0)\n",
         "Error: No files remaining after silence trimming process\n"},
        {"negative frame", Input::tone,
         [](Tonvale& e) {
             // Two out-of-range values that can hide each other: if the hop is the frame times one
             // minus the overlap, then -0.1 * (1 - 2.0) gives 0.1 s, which looks usable. The
             // expected message shows that the frame length is tested for itself.
             e.silence_frame_length = -0.1;
             e.silence_hop_overlap = 2.0;
         },
         nullptr, false,
         "    Error: Silence trimming failed - Analysis frame is below one sample (frame length -0.1s at 44100 Hz)\n",
         "Error: No files remaining after silence trimming process\n"},
        {"nothing processable", Input::silence, nullptr, nullptr, false, nullptr, "No processable files available.\n"},
        {"cancelled in analysis", Input::tone, nullptr, "【STEP 2】", false, nullptr,
         "  File analysis cancelled by user\nProcessing cancelled by user.\n"},
        {"error in analysis", Input::tone, nullptr, "【STEP 2】", true, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is named after the case, so the final listing contains nothing from an
        // earlier one.
        const QString folder = album.filePath(QString::fromUtf8(c.name));
        ASSERT_TRUE(QDir().mkpath(folder));
        QStringList inputs;
        for (const char* name : {"x.wav", "y.wav"}) {
            const QString path = folder + QLatin1Char('/') + QString::fromLatin1(name);
            // A hundred bytes of x have no sound file header, so opening them fails for both
            // inputs during trimming.
            if (c.input == Input::garbage)
                ASSERT_TRUE(write_bytes(path, QByteArray(100, 'x')));
            else if (c.input == Input::silence)
                ASSERT_TRUE(write_silence_wav(path, 1.0));
            else
                padded_track(path, 0.5, -10, 44100, SF_FORMAT_PCM_16);
            inputs << path;
        }
        // Has to come before the run: the cancel check below searches this text, and a STEP 2 line
        // from an earlier case would trip it too early.
        capture->clear();
        Tonvale engine({.max_workers = 2,
                        .verbose = false,
                        .cancel_callback = [&] {
                            // Answers no until the chosen text has been printed. Waiting for STEP
                            // 2 lets trimming finish first, so there are intermediate files to
                            // clean up when the run is stopped.
                            if (!c.stop_when || !capture->text().contains(QString::fromUtf8(c.stop_when)))
                                return false;
                            if (c.throw_instead)
                                throw std::runtime_error("cancel check failed");
                            return true;
                        }});
        // Applied to the finished engine, since the constructor's options are not the way these
        // values are set here.
        if (c.tweak)
            c.tweak(engine);
        // An exception from the cancel check must reach the caller, and the folder still has to be
        // cleaned up on the way out.
        if (c.throw_instead)
            EXPECT_THROW(engine.unify_lufs(inputs), std::runtime_error);
        else
            EXPECT_FALSE(engine.unify_lufs(inputs).has_value());

        const QString cleaned = QStringLiteral("Cleaned up intermediate files: ") + folder + QStringLiteral("/trimmed\n");
        if (c.per_file) {
            // Once for each of the two inputs: the first failure does not stop the trimming of the
            // second.
            EXPECT_EQ(capture->text().count(QString::fromUtf8(c.per_file)), 2) << capture->text().toStdString();
        }
        EXPECT_TRUE(capture->text().endsWith(QString::fromUtf8(c.last_lines) + cleaned)) << capture->text().toStdString();
        // The output folder remains although nothing was saved, because it is made early in the
        // run; trimmed is gone.
        EXPECT_EQ(entries(folder), (QStringList{QStringLiteral("output_unified"), QStringLiteral("x.wav"),
                                                QStringLiteral("y.wav")}));
    }
}

// A settings file keeps what it does not name: the caller's ceiling and
// iteration limit stand beside a file that sets only a trimming value, and
// the written file reaches that ceiling.
TEST_F(Engine, SettingsFileKeepsTheValuesItDoesNotName)
{
    // Written before the engine is constructed, because the values are read then: the checks right
    // after construction already see the new threshold.
    write_bytes(QDir(program_root.path()).filePath(QStringLiteral("tonvale.yaml")),
                "silence_trimming:\n  threshold_db: -30.0\n");
    const QString path = album.filePath(QStringLiteral("slow.wav"));
    ASSERT_TRUE(write_sine_wav(path, {.frequency = 100, .peak_dbfs = -12, .seconds = 2}, SF_FORMAT_FLOAT));
    Tonvale engine({.target_tp_db = -3.0, .max_iterations = 4, .verbose = false});
    EXPECT_EQ(engine.target_tp_db, -3.0);
    EXPECT_EQ(engine.max_iterations, 4);
    // Despite its name this is a value of the engine object, and the settings file replaces it.
    EXPECT_EQ(engine.DEFAULT_SILENCE_THRESHOLD, -30.0);
    // Trimming is off, so the file's threshold has no part in the result; what is tested on disk
    // is the caller's ceiling of -3.0.
    const auto saved = engine.unify_lufs({path}, std::nullopt, false);
    ASSERT_TRUE(saved.has_value() && saved->size() == 1u && saved->front().success) << capture->text().toStdString();
    const AnalysisResult written = analyze_file_worker(saved->front().output_path, 0);
    ASSERT_TRUE(std::holds_alternative<FileCharacteristics>(written));
    EXPECT_NEAR(std::get<FileCharacteristics>(written).true_peak_for_limits(), -3.0, 0.05);
}

TEST_F(Engine, SettingsFileValuesChangeWhatARunDoes)
{
    // A quiet bed at -40 dBFS around the music: sound for the built-in
    // threshold (-50 dB), silence for the file's -30 dB.
    const int rate = 48000;
    auto bed = [&](double seconds) {
        return sine_samples({.frequency = 100, .peak_dbfs = -40, .seconds = seconds, .sample_rate = rate});
    };
    // One second of bed, two of music and one of bed make four seconds. A trimmer that took the
    // bed for sound would keep them all, so the length of the output shows which threshold was in
    // force.
    std::vector<float> samples = bed(1.0);
    const auto music = sine_samples({.frequency = 440, .peak_dbfs = -12, .seconds = 2, .sample_rate = rate});
    samples.insert(samples.end(), music.begin(), music.end());
    const auto tail = bed(1.0);
    samples.insert(samples.end(), tail.begin(), tail.end());
    const QString song = album.filePath(QStringLiteral("song.wav"));
    ASSERT_TRUE(write_samples_wav(song, samples, 2, rate, SF_FORMAT_FLOAT));
    // Short of the ceiling after the first iteration: raised in a second one
    // under the built-in 0.01 dB margin, within a margin of 10 dB.
    const QString pulses = album.filePath(QStringLiteral("pulses.wav"));
    ASSERT_TRUE(write_samples_wav(pulses, tones_with_offset(rate), 2, rate, SF_FORMAT_FLOAT));

    // Each trimming value differs from what the run would otherwise use or print, so a key that
    // was ignored would show in the settings line or in the output's length.
    write_bytes(QDir(program_root.path()).filePath(QStringLiteral("tonvale.yaml")),
                "processing:\n"
                "  tp_convergence_margin: 10.0\n"
                "silence_trimming:\n"
                "  threshold_db: -30.0\n"
                "  head_keep_duration: 0.5\n"
                "  tail_keep_duration: 0.25\n"
                "  frame_length: 0.05\n"
                "  hop_overlap: 0.0\n");
    Tonvale engine({.verbose = false});
    const auto saved = engine.unify_lufs({song, pulses});
    ASSERT_TRUE(saved.has_value()) << capture->text().toStdString();

    const QString text = capture->text();
    EXPECT_TRUE(text.contains(QStringLiteral("Settings: Threshold -30.0dB, Head protection 0.5s, Tail protection 0.25s\n")));
    // The wide margin from the file lets the first iteration count as converged, although the
    // peaks are still short of the ceiling.
    EXPECT_TRUE(text.contains(QStringLiteral("  -> Converged in iteration 1!")));
    // Reads the song's output, not that of the pulses, since its music has edges at known times.
    const auto info = read_sound_file_info(album.filePath(QStringLiteral("output_unified/song_unified.wav"))).info;
    ASSERT_TRUE(info.has_value());
    // 0.5 s kept before the music, 2 s of music, 0.25 s after, to the frame.
    EXPECT_NEAR(static_cast<double>(info->frames) / rate, 2.75, 0.06);
}
