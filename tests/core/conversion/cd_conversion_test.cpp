/*
 * Checks the pass that turns unified WAV files into 44.1 kHz, 16-bit copies in an "output_cd44"
 * folder. Some tests call the worker for one file and measure the sound it writes: level, pitch,
 * distortion, tags and agreement with a one-shot soxr run. Others call the whole pass, which
 * converts files in other formats, copies those that already fit, and prints a heading, a line per
 * file and a summary. The worker tests create the target folder themselves before the call, while
 * the pass does so only when there is work to do.
 */
#include "conversion/cd_conversion.h"

#include "base/audio_file.h"
#include "base/output_sink.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/riff_builder.h"
#include "support/tone_analysis.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cmath>
#include <filesystem>
#include <soxr.h>
#include <memory>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Used both to write the tags and as the expected value after conversion, so the two cannot drift
// apart. The cover is 200 bytes of filler and not a real picture; it only has to come through
// unchanged.
TrackMetadata song_tags()
{
    TrackMetadata metadata;
    metadata.texts = {{QStringLiteral("title"), QStringLiteral("Song")}, {QStringLiteral("tracknumber"), QStringLiteral("2/9")}};
    metadata.cover_art = CoverArt{QByteArray(200, '\x42'), QStringLiteral("image/png"), 3, QString()};
    return metadata;
}

// Level and pitch of the first channel: a resampler that gets the rate or
// the interleaving wrong changes one or the other.
struct ToneShape {
    // The starting values are far from any real tone, so a file that cannot be read fails the
    // level and pitch checks.
    double peak_db = -200;
    double crossings_per_second = 0;
};

ToneShape tone_shape(const QString& path)
{
    const auto audio = read_audio_float(path).audio;
    ToneShape shape;
    if (!audio || audio->frames < 2)
        return shape;
    float peak = 0;
    int crossings = 0;
    for (std::int64_t i = 0; i < audio->frames; ++i) {
        // Samples are interleaved, so the first channel of frame i is at i * channels: frame 3 of
        // a stereo file is sample 6.
        const float x = audio->samples[static_cast<size_t>(i * audio->channels)];
        peak = std::max(peak, std::fabs(x));
        // Counts changes of sign, with zero taken as positive. A tone changes sign twice per
        // cycle, so 1000 Hz gives about 2000 crossings per second.
        if (i > 0 && (x >= 0) != (audio->samples[static_cast<size_t>((i - 1) * audio->channels)] >= 0))
            ++crossings;
    }
    // Full scale is 0 dB; a peak of 0.5 gives about -6.02.
    shape.peak_db = 20 * std::log10(peak);
    // Divides by the length in seconds, which is frames / rate, so files of different rates can be
    // compared.
    shape.crossings_per_second = crossings * double(audio->sample_rate) / double(audio->frames);
    return shape;
}

class CdConversion : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        _scope = std::make_unique<ScopedOutputSink>(output);
    }

    // One second of tone with a peak of -6 dBFS. The length in frames equals the rate, which makes
    // the converted length easy to predict. Tags are added after the audio has been written.
    QString unified(const QString& name, int rate, int subtype, int channels = 2, bool tagged = true)
    {
        const QString path = _dir.filePath(name);
        EXPECT_TRUE(write_sine_wav(path, {.peak_dbfs = -6, .seconds = 1, .sample_rate = rate, .channels = channels},
                                   subtype));
        if (tagged) {
            EXPECT_TRUE(_write_id3v2_to_wav(path, song_tags()));
        }
        return path;
    }

    // Returns the path only. A test that wants to know whether the pass made the folder must not
    // create it first.
    QString cd_dir() const { return _dir.filePath(QStringLiteral("output_cd44")); }
    QStringList cd_entries() const { return QDir(cd_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }

    QTemporaryDir _dir;
    std::shared_ptr<CaptureSink> output = std::make_shared<CaptureSink>();
    // Declared last so that it is destroyed first: the redirection ends while the sink it points
    // to still exists.
    std::unique_ptr<ScopedOutputSink> _scope;
};

}  // namespace

TEST(CdConversionNames, CdFileName)
{
    // "_cd" goes in before the ending only when the name ends in "_unified.wav"; "plain.wav" comes
    // back unchanged.
    const struct {
        const char* unified;
        const char* cd;
    } cases[] = {
        {"Song_unified.wav", "Song_unified_cd.wav"},
        {"Song_2_unified.wav", "Song_2_unified_cd.wav"},
        {"mix_temp_unified.wav", "mix_temp_unified_cd.wav"},
        {"plain.wav", "plain.wav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cd_file_name(QString::fromUtf8(c.unified)), QString::fromUtf8(c.cd)) << c.unified;
}

TEST_F(CdConversion, WorkerResamplesRequantisesAndTags)
{
    // The cases cover a new rate with a new sample width, a float file already at 44.1 kHz that
    // needs only new samples, and a mono 16-bit file that needs only a new rate.
    const struct {
        const char* name;
        int rate;
        int subtype;
        int channels;
        const char* subtype_name;
    } cases[] = {
        {"hires_unified.wav", 96000, SF_FORMAT_PCM_24, 2, "PCM_24"},
        {"float_unified.wav", 44100, SF_FORMAT_FLOAT, 2, "FLOAT"},
        {"mono_unified.wav", 48000, SF_FORMAT_PCM_16, 1, "PCM_16"},
    };
    ASSERT_TRUE(QDir().mkpath(cd_dir()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = unified(QString::fromLatin1(c.name), c.rate, c.subtype, c.channels);
        const QString target = QDir(cd_dir()).filePath(cd_file_name(QString::fromLatin1(c.name)));

        const CdConversionResult result = _convert_single_cd_file_worker(source, QFileInfo(target).fileName(), target);

        ASSERT_TRUE(result.success) << result.error.toStdString();
        EXPECT_TRUE(result.converted);
        EXPECT_EQ(result.source_sr, c.rate);
        EXPECT_EQ(result.source_subtype, QString::fromLatin1(c.subtype_name));
        EXPECT_TRUE(result.metadata_copied);

        const auto info = read_sound_file_info(target).info;
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(info->sample_rate, 44100);
        EXPECT_EQ(info->channels, c.channels);
        // For example, 96000 frames at 96 kHz last one second and must become exactly 44100, with
        // no samples missing at the end.
        EXPECT_EQ(info->frames, 44100);  // one second at any source rate
        const ToneShape shape = tone_shape(target);
        // Level and pitch together show that neither rate nor channel layout was mixed up: a file
        // played at the wrong speed would change the crossings, for instance.
        EXPECT_NEAR(shape.peak_db, -6.0, 0.1);
        EXPECT_NEAR(shape.crossings_per_second, 2000.0, 4.0);
        EXPECT_EQ(_read_wav_metadata(target), song_tags());
    }
    // Hidden files are listed too, so a staging file left behind would raise the count.
    EXPECT_EQ(cd_entries().size(), 3);
}

// A 48 kHz float tone at -70 dBFS comes out of the CD pass with its level and
// shape: the 16-bit steps are rounded after the dither, not truncated.
TEST_F(CdConversion, QuietToneKeepsItsLevelAndShape)
{
    const QString source = _dir.filePath(QStringLiteral("quiet_unified.wav"));
    // -70 dBFS is an amplitude of about 0.000316, or some 10 steps of a 16-bit sample. At that
    // level the error of a single step is large enough to measure.
    ASSERT_TRUE(write_sine_wav(source, {.frequency = 1000, .peak_dbfs = -70, .seconds = 2, .sample_rate = 48000, .channels = 1},
                               SF_FORMAT_FLOAT));
    ASSERT_TRUE(QDir().mkpath(cd_dir()));
    const QString target = QDir(cd_dir()).filePath(QStringLiteral("quiet_unified_cd.wav"));
    const CdConversionResult result = _convert_single_cd_file_worker(source, QFileInfo(target).fileName(), target);
    ASSERT_TRUE(result.success) << result.error.toStdString();
    int rate = 0;
    const std::vector<double> out = read_channel(target, 0, &rate);
    ASSERT_EQ(rate, 44100);
    const double fundamental = component_amplitude(out, 1000.0, rate);
    EXPECT_NEAR(to_db(fundamental), -70.0, 0.1);
    // 3000 Hz is the third harmonic, where plain rounding without dither would put distortion. It
    // has to stay 55 dB below the tone itself.
    EXPECT_LT(to_db(component_amplitude(out, 3000.0, rate) / fundamental), -55.0);
}

TEST_F(CdConversion, ConvertsOrCopiesEachFileAndCounts)
{
    const QString hires = unified(QStringLiteral("Song_unified.wav"), 96000, SF_FORMAT_PCM_24);
    const QString cd = unified(QStringLiteral("Ready_unified.wav"), 44100, SF_FORMAT_PCM_16);
    // Sets the source's time 400 days back, so a copy that got the current time instead of the
    // source's would be noticed.
    const auto old_time = std::filesystem::last_write_time(cd.toStdString()) - std::chrono::hours(24 * 400);
    std::filesystem::last_write_time(cd.toStdString(), old_time);
    // Its path names a file that does not exist. The pass must skip the record without trying to
    // open it, so nothing about "broken" may be printed.
    SavedFile failed;
    failed.file_name = QStringLiteral("broken.wav");
    failed.error = QStringLiteral("Audio processing failed: whatever");
    failed.output_path = _dir.filePath(QStringLiteral("never_written_unified.wav"));

    convert_to_cd_format({saved_unified_file(hires), failed, saved_unified_file(cd)}, _dir.path(), 8, {});

    const QString text = output->text();
    // Three entries, the failed one included, bound the eight workers.
    EXPECT_TRUE(text.startsWith(QStringLiteral("\nConverting to CD format... (Parallel: 3 threads)\n"
                                               "Resampling method: soxr HQ (high quality)\n"
                                               "Dithering: TPDF triangular (16-bit conversion)\n"
                                               "Output directory: %1\n\n")
                                    .arg(cd_dir())))
        << text.toStdString();
    // The two files may finish in either order, so their lines are looked for separately.
    EXPECT_TRUE(text.contains(
        QStringLiteral("  [CONVERT] Song_unified_cd.wav (96000Hz/PCM_24 -> 44.1kHz/16bit)\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("  [COPY] Ready_unified_cd.wav\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\nCD format conversion completed\n  Converted: 1 file(s)\n"
                                             "  Copied: 1 file(s)\n  Output: %1\n\n")
                                  .arg(cd_dir())));
    EXPECT_FALSE(text.contains(QStringLiteral("broken")));
    // Six line ends in the heading, one for each of the two files and six in the summary make 14,
    // so no further line can have slipped in.
    EXPECT_EQ(text.count(QLatin1Char('\n')), 14);

    const QString copy = QDir(cd_dir()).filePath(QStringLiteral("Ready_unified_cd.wav"));
    // A file already in CD format is copied byte for byte, which keeps its samples free of a
    // second dither and its tags as they were.
    EXPECT_EQ(read_whole_file(copy), read_whole_file(cd));
    EXPECT_EQ(std::filesystem::last_write_time(copy.toStdString()), old_time);
    const auto converted = read_sound_file_info(QDir(cd_dir()).filePath(QStringLiteral("Song_unified_cd.wav"))).info;
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(converted->sample_rate, 44100);
    EXPECT_EQ(converted->subtype(), SF_FORMAT_PCM_16);
    EXPECT_EQ(cd_entries(), (QStringList{QStringLiteral("Ready_unified_cd.wav"), QStringLiteral("Song_unified_cd.wav")}));
}

TEST_F(CdConversion, NothingToDoWhenEverythingIsCdFormat)
{
    // The second file is mono and has no tags; neither makes it need conversion. Only rate and
    // sample format decide.
    const QString a = unified(QStringLiteral("a_unified.wav"), 44100, SF_FORMAT_PCM_16);
    const QString b = unified(QStringLiteral("b_unified.wav"), 44100, SF_FORMAT_PCM_16, 1, false);
    convert_to_cd_format({saved_unified_file(a), saved_unified_file(b)}, _dir.path(), 2, {});
    EXPECT_EQ(output->text(), QString());
    EXPECT_FALSE(QFileInfo::exists(cd_dir()));
}

TEST_F(CdConversion, FailedFilesLeaveNothingUnderTheirNames)
{
    const QString good = unified(QStringLiteral("good_unified.wav"), 48000, SF_FORMAT_PCM_24);
    const QString corrupt = _dir.filePath(QStringLiteral("corrupt_unified.wav"));
    // The length is given because the header holds zero bytes, at which a plain string would end.
    // The 16 bytes are a RIFF/WAVE header followed by "junk", with no format or data chunk.
    ASSERT_TRUE(write_bytes(corrupt, QByteArray("RIFF\x04\0\0\0WAVEjunk", 16)));
    // The second task's target name is taken by a folder: its file is fully
    // written, then cannot be moved into place.
    const QString blocked = unified(QStringLiteral("blocked_unified.wav"), 96000, SF_FORMAT_PCM_24);
    // Made before the pass runs, so the pass also has to cope with a target folder that already
    // exists.
    ASSERT_TRUE(QDir().mkpath(QDir(cd_dir()).filePath(QStringLiteral("blocked_unified_cd.wav"))));

    convert_to_cd_format({saved_unified_file(good), saved_unified_file(corrupt), saved_unified_file(blocked)}, _dir.path(), 1, {});

    const QString text = output->text();
    // Formats are checked before the heading is printed, so the warning comes first. The file is
    // still tried afterwards and then gets its own error line.
    EXPECT_TRUE(text.startsWith(QStringLiteral("  Warning: Cannot check format for corrupt_unified.wav: ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("  [ERROR] corrupt_unified_cd.wav: ")));
    EXPECT_TRUE(text.contains(QStringLiteral("  [ERROR] blocked_unified_cd.wav: ")));
    // Only the good file is counted, and neither failure stops the others from being worked on.
    EXPECT_TRUE(text.contains(QStringLiteral("  Converted: 1 file(s)\n  Copied: 0 file(s)\n")));
    // Only the good file and the folder that was there: no partial file, no
    // staging file left behind.
    EXPECT_EQ(cd_entries(), (QStringList{QStringLiteral("blocked_unified_cd.wav"), QStringLiteral("good_unified_cd.wav")}));
    EXPECT_TRUE(QFileInfo(QDir(cd_dir()).filePath(QStringLiteral("blocked_unified_cd.wav"))).isDir());
}

TEST_F(CdConversion, CancelStopsBeforeTheSummary)
{
    const QString a = unified(QStringLiteral("a_unified.wav"), 48000, SF_FORMAT_PCM_24);
    const QString b = unified(QStringLiteral("b_unified.wav"), 48000, SF_FORMAT_PCM_24);
    // With one worker and a callback that asks to cancel at once, even a conversion that has
    // finished gets no line of its own.
    convert_to_cd_format({saved_unified_file(a), saved_unified_file(b)}, _dir.path(), 1, [] { return true; });
    const QString text = output->text();
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n\n  CD format conversion cancelled by user\n"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("[CONVERT]")));
    EXPECT_FALSE(text.contains(QStringLiteral("completed")));
}

TEST_F(CdConversion, LongFilesMatchTheWholeSignalResampledAtOnce)
{
    // Several blocks at a high rate, and a low rate whose every block makes
    // more output than the converter takes at a time.
    const struct {
        int rate;
        int subtype;
        int channels;
        double seconds;
    } cases[] = {{96000, SF_FORMAT_PCM_24, 2, 3.0}, {4000, SF_FORMAT_PCM_16, 1, 30.0}};
    ASSERT_TRUE(QDir().mkpath(cd_dir()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // The rate in the name keeps the sources and targets of the two cases apart.
        const QString source = _dir.filePath(QStringLiteral("long%1_unified.wav").arg(c.rate));
        ASSERT_TRUE(write_sine_wav(source, {.frequency = 440, .peak_dbfs = -6, .seconds = c.seconds, .sample_rate = c.rate,
                                            .channels = c.channels},
                                   c.subtype));
        const QString target = QDir(cd_dir()).filePath(cd_file_name(QFileInfo(source).fileName()));
        const CdConversionResult result = _convert_single_cd_file_worker(source, QFileInfo(target).fileName(), target);
        ASSERT_TRUE(result.success) << result.error.toStdString();

        const auto in = read_audio_float(source).audio;
        ASSERT_TRUE(in.has_value());
        // soxr is told below to expect interleaved 64-bit samples, so the float samples are
        // widened first.
        const std::vector<double> signal(in->samples.begin(), in->samples.end());
        // The reference buffer has exactly the expected length: 3.0 s * 44100 = 132300 frames,
        // times the channels for its samples.
        const auto expected_frames = static_cast<size_t>(std::llround(c.seconds * 44100));
        std::vector<double> whole(expected_frames * static_cast<size_t>(c.channels));
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        size_t produced = 0;
        // The reference resamples the whole signal in one call with the HQ recipe. A null return
        // means no error.
        ASSERT_EQ(soxr_oneshot(c.rate, 44100, static_cast<unsigned>(c.channels), signal.data(),
                               static_cast<size_t>(in->frames), nullptr, whole.data(), expected_frames, &produced, &io,
                               &quality, nullptr),
                  nullptr);
        ASSERT_EQ(produced, expected_frames);

        const auto out = read_audio_float(target).audio;
        ASSERT_TRUE(out.has_value());
        // An exact match is required: a converter that is not drained at the end of the input
        // would come out short.
        ASSERT_EQ(out->frames, static_cast<std::int64_t>(expected_frames));
        double worst = 0;
        // Both sides are brought to 16-bit steps. Reading divides by 32768, so multiplying by it
        // restores the stored integer, while the reference is scaled with 32767 as full scale.
        // Triangular dither shifts a sample by up to one step and rounding by half a step more, so
        // 1.5 steps fit under the limit of 2, but a click at a block border would not.
        for (size_t i = 0; i < whole.size(); ++i)
            worst = std::max(worst, std::fabs(out->samples[i] * 32768.0 - whole[i] * 32767.0));
        EXPECT_LE(worst, 2.0);  // the dither alone
    }
}
