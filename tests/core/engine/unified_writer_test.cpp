/*
 * Checks saving of finished tracks end to end: real audio files are synthesised in a temporary
 * folder, saved with a gain through save_single_file or save_final_results, then read back from
 * disk. The naming rules of unified_output_name are tested on their own with made-up paths, since
 * they need no files. Where printed lines matter, a CaptureSink has to be installed through
 * ScopedOutputSink before the save, so that its text can be searched afterwards. Expected levels
 * follow from the input's peak plus the gain in dB, and sample errors are judged in quantiser
 * steps of the output's bit depth.
 */
#include "engine/unified_writer.h"

#include "base/audio_file.h"
#include "base/output_sink.h"
#include "conversion/cd_conversion.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/tone_analysis.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSet>
#include <QTemporaryDir>

#include <cmath>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Fills in just the three fields these tests depend on; everything else keeps its default. The
// path is not checked, so a result for a file that does not exist can be built as well.
IterationResult result_for(const QString& path, double gain)
{
    IterationResult r;
    r.file_path = path;
    r.file_name = QFileInfo(path).fileName();
    r.applied_gain = gain;
    return r;
}

// Reads interleaved samples as 16-bit integers, so that two files can be compared in exact steps
// without scaling to float. The buffer holds frames times channels because sf_readf_short counts
// whole frames: 44100 stereo frames need 88200 values.
std::vector<std::int16_t> read_shorts(const QString& path)
{
    SF_INFO info{};
    SndfileHandle file = open_sound_file(path, SFM_READ, &info);
    std::vector<std::int16_t> samples(static_cast<size_t>(info.frames * info.channels));
    if (file)
        sf_readf_short(file.get(), samples.data(), info.frames);
    return samples;
}

}  // namespace

// The path argument is left empty here, although the map is keyed by full paths. The original name
// must therefore be found through the file name alone: Song_temp_trimmed.wav matches the entry
// ending in that name, whose original Song.flac gives the stem Song.
TEST(UnifiedWriter, OutputNames)
{
    const OriginalFilenames trimmed{{QStringLiteral("/a/trimmed/Song_temp_trimmed.wav"), QStringLiteral("Song.flac")},
                                    {QStringLiteral("/a/trimmed/Intro_trimmed.wav"), QStringLiteral("Intro.wav")}};
    const struct {
        const char* file_name;
        // A null map stands for no known originals and is passed on as an empty one. Then the stem
        // comes from the file name itself, and suffixes such as _temp are not stripped.
        const OriginalFilenames* map;
        const char* output;
    } cases[] = {
        {"Song_temp_trimmed.wav", &trimmed, "Song_unified.wav"},
        {"Intro_trimmed.wav", &trimmed, "Intro_unified.wav"},
        // A name of the input's own keeps every part of its stem.
        {"mix_temp.wav", nullptr, "mix_temp_unified.wav"},
        {"01. Intro.wav", nullptr, "01. Intro_unified.wav"},
        {"Take.final.wav", nullptr, "Take.final_unified.wav"},
        {"unmapped.wav", &trimmed, "unmapped_unified.wav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unified_output_name(QString(), QString::fromUtf8(c.file_name), c.map ? *c.map : OriginalFilenames{}),
                  QString::fromUtf8(c.output))
            << c.file_name;
}

// Inputs that share a stem (song.wav, song.flac, Song.m4a; one name in two
// folders) get names of their own in the inputs' order; names too long for
// the file system are shortened, keeping the suffix, and stay distinct.
TEST(UnifiedWriter, OutputNamesAreDistinctAndFit)
{
    // Adding the 12 bytes of _unified.wav would give 264 bytes, more than the 255 that common file
    // systems allow for a name, so both long inputs have to be shortened and then still told
    // apart.
    const QString long_stem = QString::fromUtf8("曲").repeated(84);  // 252 bytes
    // The entry song_2.wav is there to collide with a generated name: song.flac has already taken
    // song_2, so this input has to move on to song_2_2. Song.m4a gets number 3 because its stem
    // counts as equal to song despite the capital.
    const OriginalFilenames inputs{
        {QStringLiteral("/a/song.wav"), QStringLiteral("song.wav")},
        {QStringLiteral("/t/song_temp.wav"), QStringLiteral("song.flac")},
        {QStringLiteral("/t/Song_temp.wav"), QStringLiteral("Song.m4a")},
        {QStringLiteral("/a/cd1/track.wav"), QStringLiteral("track.wav")},
        {QStringLiteral("/a/cd2/track.wav"), QStringLiteral("track.wav")},
        {QStringLiteral("/a/song_2.wav"), QStringLiteral("song_2.wav")},
        {QStringLiteral("/a/long1.wav"), long_stem + QStringLiteral(".wav")},
        {QStringLiteral("/a/long2.flac"), long_stem + QStringLiteral(".flac")},
    };
    QStringList names;
    // Each call receives the whole list along with one path, so a name depends on the input's
    // place among the others. Changing the order of the list changes who gets the plain name.
    for (const auto& [path, name] : inputs)
        names << unified_output_name(path, QFileInfo(path).fileName(), inputs);
    EXPECT_EQ(names.mid(0, 6), (QStringList{"song_unified.wav", "song_2_unified.wav", "Song_3_unified.wav",
                                            "track_unified.wav", "track_2_unified.wav", "song_2_2_unified.wav"}));
    for (const QString& name : names.mid(6)) {
        // The limit counts UTF-8 bytes, not characters: one 曲 takes three. The 3 added bytes mean
        // the unified name itself may use at most 252.
        EXPECT_LE(name.toUtf8().size() + 3, 255) << "room for the CD copy's suffix";
        EXPECT_TRUE(name.startsWith(QString::fromUtf8("曲曲曲"))) << name.toStdString();
    }
    // A whole character directly before the suffix shows that the shortening cuts the stem's end
    // and leaves the suffix intact. The second long name also has to fit its number in, so it may
    // lose more of the stem.
    EXPECT_TRUE(names[6].endsWith(QStringLiteral("曲_unified.wav")));
    EXPECT_TRUE(names[7].endsWith(QStringLiteral("曲_2_unified.wav")));
    // Names are compared case-folded because on a case-insensitive file system Song_unified.wav
    // and song_unified.wav would be one file, and the later save would replace the earlier.
    QSet<QString> folded;
    for (const QString& name : names)
        folded.insert(name.toCaseFolded());
    EXPECT_EQ(folded.size(), names.size());

    // FLAC for the FLAC inputs: the same stems, so that the copies named
    // after them stay apart too, and the longer names still fit.
    QStringList same;
    // With OutputFormat::Same the extension follows the original name, not the working file:
    // /t/song_temp.wav came from song.flac and becomes .flac, while the m4a input falls back to
    // .wav.
    for (const auto& [path, name] : inputs)
        same << unified_output_name(path, QFileInfo(path).fileName(), inputs, OutputFormat::Same);
    EXPECT_EQ(same.mid(0, 3), (QStringList{"song_unified.wav", "song_2_unified.flac", "Song_3_unified.wav"}));
    EXPECT_TRUE(same[7].endsWith(QStringLiteral("曲_2_unified.flac")));
    // A .flac ending is one byte longer than .wav, so the limit is checked again, this time on the
    // finished CD name.
    for (const QString& name : same)
        EXPECT_LE(cd_file_name(name).toUtf8().size(), 255) << name.toStdString();
}

// Runs four sample formats through both output formats. Input names repeat between the WAV and
// FLAC rows, but the outputs differ in extension, so all eight remain side by side in the folder.
TEST(UnifiedWriter, KeepsContainerSubtypeAndRate)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    QDir().mkpath(out);
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);

    // FLAC keeps 16 and 24 bits and holds wider samples in 24.
    const struct {
        const char* name;
        int subtype;
        int rate;
        int channels;
        OutputFormat output;
        // Container and subtype combined in one value, as libsndfile reports them, so a single
        // comparison covers both.
        int written;
    } cases[] = {{"s16.wav", SF_FORMAT_PCM_16, 44100, 2, OutputFormat::Wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                 {"s24.wav", SF_FORMAT_PCM_24, 96000, 2, OutputFormat::Wav, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                 {"f32.wav", SF_FORMAT_FLOAT, 48000, 1, OutputFormat::Wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                 {"s32.wav", SF_FORMAT_PCM_32, 48000, 2, OutputFormat::Wav, SF_FORMAT_WAV | SF_FORMAT_PCM_32},
                 {"s16.wav", SF_FORMAT_PCM_16, 44100, 2, OutputFormat::Flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                 {"s24.wav", SF_FORMAT_PCM_24, 96000, 2, OutputFormat::Flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                 {"f32.wav", SF_FORMAT_FLOAT, 48000, 1, OutputFormat::Flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                 {"s32.wav", SF_FORMAT_PCM_32, 48000, 2, OutputFormat::Flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_24}};
    for (const auto& c : cases) {
        const QString input = dir.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(write_sine_wav(input, {.peak_dbfs = -12, .seconds = 1, .sample_rate = c.rate, .channels = c.channels},
                                   c.subtype));
        // The empty name map makes the output stem come from the input path.
        const SavedFile saved = save_single_file(result_for(input, -6.0), out, {}, RunContext::standalone(), c.output);
        ASSERT_TRUE(saved.success) << saved.error.toStdString();
        EXPECT_EQ(saved.output_filename, QFileInfo(input).completeBaseName()
                                             + (c.output == OutputFormat::Flac ? QStringLiteral("_unified.flac")
                                                                               : QStringLiteral("_unified.wav")));
        EXPECT_EQ(saved.output_path, QDir(out).filePath(saved.output_filename));

        const auto info = read_sound_file_info(saved.output_path).info;
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->format, c.written) << c.name;
        EXPECT_EQ(info->sample_rate, c.rate);
        EXPECT_EQ(info->channels, c.channels);
        // The tone lasts one second, so the frame count equals the sample rate. Any resampling,
        // padding or lost tail would show up here.
        EXPECT_EQ(info->frames, c.rate);

        const auto audio = read_audio_float(saved.output_path).audio;
        ASSERT_TRUE(audio.has_value());
        float peak = 0;
        for (float s : audio->samples)
            peak = std::max(peak, std::fabs(s));
        // The input peaks at -12 dBFS and the gain is -6 dB, so the output has to peak at -18
        // dBFS, about 0.126 of full scale.
        EXPECT_NEAR(20 * std::log10(peak), -18.0, 0.05) << c.name;
    }
    // Nothing but the outputs is left in the output folder.
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden).size(), 8);

}

// FLAC names one speaker layout per channel count: a track whose speakers
// it cannot name, or with more channels than it holds, stays WAV and says
// so; a surround pair on the side is FLAC's surround pair.
TEST(UnifiedWriter, SpeakersFlacCannotNameStayInWav)
{
    QTemporaryDir dir;
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    const struct {
        const char* name;
        std::vector<int> speakers;  // empty: 10 unnamed channels
        const char* written;
        // The notice expected in the captured output, or null where the track is expected to
        // become FLAC.
        const char* line;
    } cases[] = {
        {"two_one.wav", {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_LFE}, "two_one_unified.wav",
         "    [FLAC] 2.1 layout kept in WAV: FLAC holds no such layout"},
        {"ten.wav", {}, "ten_unified.wav", "    [FLAC] 10 channels kept in WAV: FLAC holds at most 8"},
        {"side.wav",
         {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_SIDE_LEFT,
          SF_CHANNEL_MAP_SIDE_RIGHT},
         "side_unified.flac", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty speaker list selects the ten-channel case; otherwise the list has one entry per
        // channel and its length is the channel count.
        const int channels = c.speakers.empty() ? 10 : static_cast<int>(c.speakers.size());
        const QString input = dir.filePath(QString::fromLatin1(c.name));
        const std::vector<float> samples = sine_samples({.seconds = 0.5, .channels = channels});
        QString error;
        // WAVEX is needed because its header has a field for the speaker positions, which a plain
        // WAV header lacks.
        auto writer = SoundFileWriter::create(input, 48000, channels, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, PeakChunk::Omit,
                                              &error, c.speakers);
        ASSERT_TRUE(writer) << error.toStdString();
        ASSERT_EQ(writer->write(SampleBlock{std::span<const float>(samples), channels}), QString());
        // Closing has to come before the save, which opens the same path: only then is the file
        // complete on disk. An empty string from write or close means success.
        ASSERT_EQ(writer->close(), QString());

        // Without clearing, a notice from an earlier row could satisfy the search for this one.
        capture->clear();
        const SavedFile saved = save_single_file(result_for(input, -3.0), dir.path(), {}, RunContext::standalone(), OutputFormat::Flac);
        ASSERT_TRUE(saved.success) << saved.error.toStdString();
        EXPECT_EQ(saved.output_filename, QString::fromLatin1(c.written));
        const auto info = read_sound_file_info(saved.output_path).info;
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->channels, channels);
        if (c.line) {
            EXPECT_TRUE(capture->text().contains(QString::fromLatin1(c.line) + QLatin1Char('\n'))) << capture->text().toStdString();
            // For the ten-channel file the expected map is empty, so this also checks that no
            // speakers are invented for unnamed channels.
            EXPECT_EQ(info->channel_map, c.speakers) << "the WAV file keeps its speakers";
        } else {
            EXPECT_EQ(info->format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
            EXPECT_EQ(info->channel_map, flac_channel_map(6)) << "read back as FLAC's 5.1";
        }
    }
}

// Saves one input twice with the same gain. The results must differ, which shows the dither noise
// is not repeated, yet stay so close that nothing but the noise can account for it.
TEST(UnifiedWriter, SixteenBitOutputsGetFreshDitherOnly)
{
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("in.wav"));
    ASSERT_TRUE(write_sine_wav(input, {.peak_dbfs = -20, .seconds = 1, .sample_rate = 44100}, SF_FORMAT_PCM_16));
    // Both saves produce the same file name, so each needs its own folder or the second would
    // replace the first.
    QDir().mkpath(dir.filePath(QStringLiteral("a")));
    QDir().mkpath(dir.filePath(QStringLiteral("b")));
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    const SavedFile a = save_single_file(result_for(input, 3.0), dir.filePath(QStringLiteral("a")), {});
    const SavedFile b = save_single_file(result_for(input, 3.0), dir.filePath(QStringLiteral("b")), {});
    ASSERT_TRUE(a.success && b.success);

    const auto sa = read_shorts(a.output_path);
    const auto sb = read_shorts(b.output_path);
    ASSERT_EQ(sa.size(), sb.size());
    int max_difference = 0;
    size_t differing = 0;
    for (size_t i = 0; i < sa.size(); ++i) {
        // The shorts are promoted to int before the subtraction, so even opposite extremes cannot
        // overflow.
        max_difference = std::max(max_difference, std::abs(sa[i] - sb[i]));
        differing += sa[i] != sb[i];
    }
    EXPECT_GT(differing, 0u);
    // If each save adds noise of less than one step to the same exact value, the two sums lie less
    // than two steps apart and cannot round to values more than two steps apart.
    EXPECT_LE(max_difference, 2);
}

// The written files round to the nearest step: a 16-bit tone taken far below
// one step keeps its level and shape (truncation: 0.6 dB low, third harmonic
// at -33 dBc); 24-bit outputs are not half a step low on average.
TEST(UnifiedWriter, QuantisingRoundsToTheNearestStep)
{
    QTemporaryDir dir;
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);

    const QString tone16 = dir.filePath(QStringLiteral("tone16.wav"));
    ASSERT_TRUE(write_sine_wav(tone16, {.frequency = 1000, .peak_dbfs = -20, .seconds = 2, .sample_rate = 48000, .channels = 1},
                               SF_FORMAT_PCM_16));
    // The tone peaks at -20 dBFS, so -50 dB of gain leaves it at -70 dBFS: an amplitude of
    // 0.000316, or about 10 steps of 1/32768. At that size rounding errors are large enough to
    // measure.
    const SavedFile quiet = save_single_file(result_for(tone16, -50.0), dir.path(), {});
    ASSERT_TRUE(quiet.success) << quiet.error.toStdString();
    int rate = 0;
    const std::vector<double> out = read_channel(quiet.output_path, 0, &rate);
    const double fundamental = component_amplitude(out, 1000.0, rate);
    EXPECT_NEAR(to_db(fundamental), -70.0, 0.1);
    // 3000 Hz is the third harmonic of the 1000 Hz tone, where distortion from truncating would
    // gather. The bound lies 22 dB below the level given above for truncation.
    EXPECT_LT(to_db(component_amplitude(out, 3000.0, rate) / fundamental), -55.0);

    // A 24-bit ramp through every fraction of a step: rounded, the errors
    // average out and stay within half a step.
    const QString ramp24 = dir.filePath(QStringLiteral("ramp24.wav"));
    std::vector<float> ramp(96000);
    // Each sample is a whole multiple of 1/8388608, one 24-bit step, so the input is stored
    // exactly and the errors come from the save alone. The values run from -1776000 to 1775963
    // steps, well inside full scale.
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>((static_cast<double>(i) - 48000.0) * 37.0 / 8388608.0);
    ASSERT_TRUE(write_samples_wav(ramp24, ramp, 1, 48000, SF_FORMAT_PCM_24));
    // This gain is a factor of about 0.8675, so neighbouring samples end up about 32.1 steps
    // apart. The odd tenth moves the fraction on from sample to sample, which is how the ramp
    // visits every part of a step.
    const double gain_db = -1.2345;
    const SavedFile lower = save_single_file(result_for(ramp24, gain_db), dir.path(), {});
    ASSERT_TRUE(lower.success) << lower.error.toStdString();
    const std::vector<double> written = read_channel(lower.output_path);
    ASSERT_EQ(written.size(), ramp.size());
    // The saved file is expected to have the input's mean taken out. The ramp is centred half a
    // sample off zero, so its mean is -18.5 steps; without this term every error would be shifted
    // by about 16 steps after the gain.
    double mean = 0.0;
    for (float x : ramp)
        mean += x;
    mean /= static_cast<double>(ramp.size());
    const double gain = std::pow(10.0, gain_db / 20.0);
    double error_sum = 0.0;
    double worst = 0.0;
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        // Multiplying by 8388608 expresses the error in 24-bit steps, the unit of both limits
        // below.
        const double error = (written[i] - (ramp[i] - mean) * gain) * 8388608.0;
        error_sum += error;
        worst = std::max(worst, std::fabs(error));
    }
    // Always rounding downwards would put this average near -0.5.
    EXPECT_NEAR(error_sum / static_cast<double>(ramp.size()), 0.0, 0.02);
    // Rounding to nearest errs by at most 0.5 step; the extra 0.01 allows for floating-point
    // arithmetic.
    EXPECT_LE(worst, 0.51);
}

// A peak of -1 dBFS raised by 6 dB would reach +5 dBFS, about 1.78 times full scale, so the crests
// cannot be stored and have to be held at the limit.
TEST(UnifiedWriter, SamplesBeyondFullScaleClipInsteadOfWrapping)
{
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("loud24.wav"));
    ASSERT_TRUE(write_sine_wav(input, {.peak_dbfs = -1, .seconds = 1}, SF_FORMAT_PCM_24));
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    const SavedFile saved = save_single_file(result_for(input, 6.0), dir.path(), {});
    ASSERT_TRUE(saved.success);

    // The input sine is positive in its first quarter period; a wrapped
    // sample would turn the crest negative.
    const auto input_samples = read_audio_float(input).audio->samples;
    const auto output_samples = read_audio_float(saved.output_path).audio->samples;
    ASSERT_EQ(input_samples.size(), output_samples.size());
    for (size_t i = 0; i < input_samples.size(); ++i) {
        // Samples close to zero are skipped, since a tiny offset or rounding could change their
        // sign without any wrapping.
        if (std::fabs(input_samples[i]) > 0.05f) {
            ASSERT_EQ(std::signbit(input_samples[i]), std::signbit(output_samples[i])) << "sample " << i;
        }
    }
    const float highest = *std::max_element(output_samples.begin(), output_samples.end());
    // The largest positive 24-bit value is one step below 1.0, so the check asks for nearly full
    // scale. It also rules out passing by turning the whole signal down.
    EXPECT_GT(highest, 0.999f);
}

// Mixes three inputs that must fail, each in its own way, with one that must succeed, to show that
// a failure neither stops the stage nor leaves a file behind.
TEST(UnifiedWriter, FailuresAndTheStage)
{
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("ok.wav"));
    ASSERT_TRUE(write_sine_wav(input, {.seconds = 1}));
    const QString garbage = dir.filePath(QStringLiteral("garbage.wav"));
    // The file exists but has no audio header, so it gets past the check for a missing source and
    // fails when it is read.
    ASSERT_TRUE(write_bytes(garbage, QByteArray(100, 'g')));
    const QString out = dir.filePath(QStringLiteral("out"));
    QDir().mkpath(out);

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    IterationResult no_path;
    no_path.file_name = QStringLiteral("nopath.wav");
    const std::vector<IterationResult> results{result_for(dir.filePath(QStringLiteral("gone.wav")), 0), no_path,
                                               result_for(garbage, 0), result_for(input, 0)};
    const auto saved = save_final_results(results, out, {}, 2, {});
    // Failed saves are returned too, one entry per input, so the count says nothing about success.
    ASSERT_EQ(saved.size(), 4u);
    const QString text = capture->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("\nSaving files... (Parallel: 2 threads)\n\n")));
    // Two threads may finish in any order, so after the heading the lines are searched for rather
    // than compared in sequence.
    EXPECT_TRUE(text.contains(QStringLiteral("  Save error: gone.wav - Source file not found: ") + dir.filePath(QStringLiteral("gone.wav"))));
    EXPECT_TRUE(text.contains(QStringLiteral("  Save error: nopath.wav - Source file not found: Unknown\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("  Save error: garbage.wav - Audio processing failed: ")));
    EXPECT_TRUE(text.contains(QStringLiteral("  Save completed: ok_unified.wav\n")));
    // An input without tags has nothing to carry over: no failure.
    EXPECT_TRUE(text.contains(QStringLiteral("    [METADATA] No metadata found in source\n"
                                             "    [NO TAGS] The input has no tags to carry over\n")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("[FAILED]")));
    // Listing hidden files as well makes sure that no partial or temporary output is left over
    // from the failed saves.
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("ok_unified.wav")});

    // Cancelled at the first finished save: nothing is collected (a task
    // that was already running may still finish and print its tag lines).
    capture->clear();
    // The callback asks for cancellation every time it is called. One thread and two tasks mean
    // that work is still outstanding when the first save finishes.
    const auto cancelled = save_final_results({result_for(input, 0), result_for(input, 1)}, out, {}, 1, [] { return true; });
    EXPECT_TRUE(cancelled.empty());
    EXPECT_TRUE(capture->text().contains(QStringLiteral("  File saving cancelled by user\n")));
    EXPECT_FALSE(capture->text().contains(QStringLiteral("Save completed")));
}

// With an empty name map nothing tells the two inputs apart, so both threads aim at
// track_unified.wav at once. The last one may win, but the file must come from one input entirely.
TEST(UnifiedWriter, SameNameFromTwoFoldersNeverInterleaves)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("x")));
    QDir().mkpath(dir.filePath(QStringLiteral("y")));
    const QString x = dir.filePath(QStringLiteral("x/track.wav"));
    const QString y = dir.filePath(QStringLiteral("y/track.wav"));
    ASSERT_TRUE(write_sine_wav(x, {.frequency = 440, .seconds = 4}, SF_FORMAT_FLOAT));
    ASSERT_TRUE(write_sine_wav(y, {.frequency = 880, .seconds = 4}, SF_FORMAT_FLOAT));
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);

    // The outcome depends on thread timing, so a few rounds give a mix-up more chances to appear.
    for (int round = 0; round < 3; ++round) {
        const auto saved = save_final_results({result_for(x, 0), result_for(y, 0)}, dir.path(), {}, 2, {});
        ASSERT_EQ(saved.size(), 2u);
        // Whichever finished last stands, whole.
        const auto written = read_audio_float(dir.filePath(QStringLiteral("track_unified.wav"))).audio->samples;
        const auto from_x = read_audio_float(x).audio->samples;
        const auto from_y = read_audio_float(y).audio->samples;
        // The comparisons below take only the start of the second range, so equal lengths are
        // required to keep them from reading past its end. Both inputs last four seconds and are
        // equally long.
        ASSERT_EQ(written.size(), from_x.size());
        // Float files saved at 0 dB keep their values to within the tolerance, and the 440 Hz and
        // 880 Hz tones differ widely, so a file made of pieces of both matches neither.
        const bool is_x = std::equal(written.begin(), written.end(), from_x.begin(),
                                     [](float a, float b) { return std::fabs(a - b) < 1e-6f; });
        const bool is_y = std::equal(written.begin(), written.end(), from_y.begin(),
                                     [](float a, float b) { return std::fabs(a - b) < 1e-6f; });
        EXPECT_TRUE(is_x || is_y);
    }
}

TEST(UnifiedWriter, TagsComeFromTheFileItselfWhenNamesRepeat)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("a")));
    QDir().mkpath(dir.filePath(QStringLiteral("b")));
    const QString a = dir.filePath(QStringLiteral("a/Song.wav"));
    const QString b = dir.filePath(QStringLiteral("b/Song.wav"));
    for (const QString& path : {a, b}) {
        ASSERT_TRUE(write_sine_wav(path, {.seconds = 1}));
        TrackMetadata tags;
        // The title is the name of the parent folder: the second-last part of .../b/Song.wav is b.
        // That makes the two equally named files distinguishable by their tags.
        tags.texts[QStringLiteral("title")] = path.section(QLatin1Char('/'), -2, -2);
        // Tags go in after the audio, because they are added to a WAV file that already exists.
        ASSERT_TRUE(_write_id3v2_to_wav(path, tags));
    }
    const OriginalFilenames names{{a, QStringLiteral("Song.wav")}, {b, QStringLiteral("Song.wav")}};
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    // Saves the second of the two entries on purpose: a search by name alone could stop at the
    // first and bring back the title a.
    const SavedFile saved = save_single_file(result_for(b, 0), dir.path(), names);
    ASSERT_TRUE(saved.success);
    EXPECT_EQ(_read_wav_metadata(saved.output_path).texts.value(QStringLiteral("title")), QStringLiteral("b"));
}
