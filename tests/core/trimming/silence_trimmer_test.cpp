/*
 * Builds WAV files from stretches of silence and tone, trims them with SilenceTrimmer and compares
 * what was written with the input. Signals are joined from small generators as interleaved floats,
 * written to a temporary folder, trimmed and read back, while the printed messages land in a
 * capturing sink that is emptied before a run whose text is checked. Expected cuts are mostly
 * written as multiples of the analysis hop, which is 2205 frames at 44100 Hz and 2400 at 48000 Hz
 * under the default settings. One shared check covers durations, format, kept samples and fades;
 * the level at a cut edge and the failures are tested apart from it.
 */
#include "trimming/silence_trimmer.h"

#include "base/audio_file.h"
#include "base/output_sink.h"
#include "base/sound_format_names.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <initializer_list>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// The frame count is truncated before it is multiplied by the channels, so the vector holds whole
// interleaved frames: 0.2 s at 44100 Hz in stereo is 8820 frames, 17640 samples.
std::vector<float> silence(double seconds, int rate, int channels)
{
    return std::vector<float>(static_cast<size_t>(seconds * rate) * static_cast<size_t>(channels), 0.0f);
}

// A peak of -6 dBFS is an amplitude of about 0.5, so an analysis frame only half covered by the
// tone still counts as sound. The expected cuts rely on this: the first sounding frame starts one
// hop before the tone does.
std::vector<float> loud_tone(double seconds, int rate, int channels)
{
    return sine_samples({.frequency = 1000, .peak_dbfs = -6, .seconds = seconds, .sample_rate = rate, .channels = channels});
}

// A constant signal has the same level in every frame that lies wholly inside it, which lets a
// case sit exactly on a threshold.
std::vector<float> level(float value, double seconds, int rate, int channels)
{
    return std::vector<float>(static_cast<size_t>(seconds * rate) * static_cast<size_t>(channels), value);
}

// Samples are appended as they are, so all parts must share one rate and one channel count;
// nothing here checks it.
std::vector<float> join(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A threshold whose linear value the trimmer computes as exactly `linear`.
double threshold_db_for(double linear)
{
    // Rounding in log10 and pow can leave the way there and back a few steps away from `linear`.
    // The loop moves db by one representable double at a time, up when the result is too small and
    // down when it is too big. The targets 0.0 and -1000.0 only give the direction, so `linear`
    // must lie below 1. For 0.5 the search starts near -6.0206.
    double db = 20.0 * std::log10(linear);
    for (int i = 0; i < 64 && std::pow(10.0, db / 20.0) != linear; ++i)
        db = std::nextafter(db, std::pow(10.0, db / 20.0) < linear ? 0.0 : -1000.0);
    // After 64 steps the last attempt is returned even without an exact match, so a caller that
    // needs equality has to check it, as EdgesOfOneFile does.
    return db;
}

bool write_audio(const QString& path, const std::vector<float>& samples, int channels, int rate, int format)
{
    // write_sound_file answers with a text that is empty on success, turned here into a bool for
    // ASSERT_TRUE. `format` carries container and sample type together.
    return write_sound_file(path, SampleBlock{std::span<const float>(samples), channels}, rate, format).isEmpty();
}

class Trimming : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Members are built in the order they are declared, so `capture` has to stand before `sink`,
    // which is given it.
    std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
    ScopedOutputSink sink{capture};

    // Trims `input` and checks the written file: the input's own format,
    // rate and channels, holding exactly the input's positions head..tail,
    // but for the fade at each edge where something was cut, which only
    // ever takes a sample towards nothing.
    void expect_trimmed(const SilenceTrimmer& trimmer, const QString& input, std::int64_t head, std::int64_t tail)
    {
        // The ASSERT macros in here need a method that returns void, and a failed one leaves only
        // this method: the calling test goes on with its next statement. The output takes the
        // input's name with `out_` in front, and the album test opens out_track.wav again by that
        // name.
        const QString output = dir.filePath(QStringLiteral("out_") + QFileInfo(input).fileName());
        // The reference is what the file holds, not the generated floats, since writing them as
        // PCM rounds them.
        const auto before = read_audio_float(input).audio;
        ASSERT_TRUE(before.has_value());
        const auto info = trimmer.trim_silence(input, output);
        ASSERT_TRUE(info.has_value()) << capture->text().toStdString();

        const double rate = before->sample_rate;
        EXPECT_DOUBLE_EQ(info->original_duration, static_cast<double>(before->frames) / rate);
        EXPECT_DOUBLE_EQ(info->head_removed, static_cast<double>(head) / rate);
        EXPECT_DOUBLE_EQ(info->tail_removed, static_cast<double>(before->frames - tail) / rate);
        EXPECT_DOUBLE_EQ(info->new_duration, static_cast<double>(tail - head) / rate);
        EXPECT_DOUBLE_EQ(info->total_removed, info->head_removed + info->tail_removed);
        // The percentage is a share of the input's length: with 493920 of 705600 frames kept,
        // 211680 are gone, which is 30 %.
        EXPECT_NEAR(info->removal_percentage, 100.0 * static_cast<double>(before->frames - (tail - head))
                                                  / static_cast<double>(before->frames), 1e-9);

        const auto after = read_audio_float(output).audio;
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->format, before->format);
        EXPECT_EQ(after->sample_rate, before->sample_rate);
        EXPECT_EQ(after->channels, before->channels);
        // Fatal, because the ranges and indexes below are worked out from this length and would
        // run outside a shorter vector.
        ASSERT_EQ(after->frames, tail - head);
        // Positions count frames while the vectors hold interleaved samples, hence the factor C:
        // head 121275 of a stereo file is sample 242550.
        const auto C = static_cast<std::ptrdiff_t>(before->channels);
        // The fade is held to half the kept length, so that the two fades never overlap. At 48000
        // Hz, 20 ms are 960 frames, but a kept range of 1000 frames would fade over 500 at each
        // end.
        const std::int64_t fade = std::min<std::int64_t>(std::llround(EDGE_FADE_SECONDS * rate), (tail - head) / 2);
        // An edge at the file's own start or end was not cut, so its fade is zero and the exact
        // comparison below reaches right up to it.
        const std::int64_t fade_in = head > 0 ? fade : 0;
        const std::int64_t fade_out = tail < before->frames ? fade : 0;
        const auto kept = before->samples.begin() + head * C;
        EXPECT_TRUE(std::equal(after->samples.begin() + fade_in * C, after->samples.end() - fade_out * C, kept + fade_in * C))
            << "the kept range is not the input's own samples";
        // One step of the format's resolution: a faded sample is written
        // in it anew.
        const float step = (before->format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 1.0f / 32768.0f : 1e-6f;
        for (std::int64_t i = 0; i < (tail - head) * C; ++i) {
            const std::int64_t frame = i / C;
            if (frame >= fade_in && frame < tail - head - fade_out)
                continue;
            // Only the size of a faded sample is bounded; the curve of the fade is left open. This
            // suits silence that sits at zero. A fade towards an offset may raise a sample above
            // its old size, so CutEdgesFadeToWhereTheSilenceSits makes its own checks and does not
            // call this method.
            ASSERT_LE(std::fabs(after->samples[static_cast<size_t>(i)]), std::fabs(kept[i]) + step) << "at frame " << frame;
        }
    }
};

}  // namespace

TEST_F(Trimming, AlbumTrackBetweenThreeSecondsOfSilence)
{
    const int rate = 44100;
    // The parts make 705600 frames, with the tone from frame 132300 up to 573300.
    const auto samples = join({silence(3, rate, 2), loud_tone(10, rate, 2), silence(3, rate, 2)});
    const QString input = dir.filePath(QStringLiteral("track.wav"));
    ASSERT_TRUE(write_samples_wav(input, samples, 2, rate, SF_FORMAT_PCM_16));
    TrackMetadata tags;
    tags.texts[QStringLiteral("title")] = QStringLiteral("Between Silences");
    ASSERT_TRUE(_write_id3v2_to_wav(input, tags));

    const SilenceTrimmer trimmer({}, true);
    const SilenceFrames frames = trimmer.detect_silence_boundaries(samples, 2, rate);
    EXPECT_EQ(frames.hop, 2205);
    // Frames are 4410 long and start every 2205, so (705600 - 4410) / 2205 + 1 = 319 of them fit.
    ASSERT_EQ(frames.silent.size(), 319u);
    // Frame 59 covers 130095 to 134505 and so reaches into the tone. From the other end, the
    // reverse search passes 59 silent frames, 318 down to 260, before it meets frame 259.
    const auto first_sound = std::find(frames.silent.begin(), frames.silent.end(), false) - frames.silent.begin();
    const auto last_sound = std::find(frames.silent.rbegin(), frames.silent.rend(), false) - frames.silent.rbegin();
    EXPECT_EQ(first_sound, 59) << "the first sounding frame starts at 2.95 s";
    EXPECT_EQ(318 - last_sound, 259) << "the last sounding frame starts at 12.95 s";

    // The whole text is compared below, so whatever the earlier steps printed has to be dropped
    // first.
    capture->clear();
    // 121275 is 55 hops: four hops, 0.2 s, are kept before frame 59. 615195 is 279 hops, twenty
    // hops or 1.0 s past the start of frame 259. That leaves 493920 frames, the 11.20 s of the
    // printed text.
    expect_trimmed(trimmer, input, 121275, 615195);
    const QString output = dir.filePath(QStringLiteral("out_track.wav"));
    EXPECT_EQ(capture->text(), QStringLiteral("    Preserved format: WAV, PCM_16, 44100 Hz\n"
                                              "    [METADATA] Copied 1 tags (ID3v2.3)\n"
                                              "    Original file format: WAV, PCM_16\n"
                                              "    Sample rate: 44100 Hz\n"
                                              "    Original duration: 16.00s\n"
                                              "    New duration: 11.20s\n"
                                              "    Removed: Head 2.75s + Tail 2.05s = 4.80s\n"
                                              "    Removal rate: 30.0%\n"));
    EXPECT_EQ(_read_wav_metadata(output).texts.value(QStringLiteral("title")), QStringLiteral("Between Silences"));
}

TEST_F(Trimming, EdgesOfOneFile)
{
    // Half a second of silence is ten hops, so frame 10 is the first to hold nothing but the level
    // 0.5. When it counts as sound, the head is cut four hops earlier, at 6 * 2205; if equality
    // meant silence, the file would be silent throughout and kept from 0.
    const double at_threshold_db = threshold_db_for(0.5);
    ASSERT_EQ(std::pow(10.0, at_threshold_db / 20.0), 0.5);
    const int wavex_24 = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    // In each row `head` and `tail` bound the kept range in frames; they go unused when `error` is
    // set. An all-silent file is kept whole, while one too short for a single analysis frame keeps
    // nothing, 0 to 0.
    const struct {
        const char* name;
        std::vector<float> samples;
        int channels;
        int rate;
        int format;
        TrimSettings settings;
        std::int64_t head;
        std::int64_t tail;
        const char* error;  // the whole printed line when the file must fail
    } cases[] = {
        // A tail cut that reaches the last whole frame keeps the stretch
        // after it: a track that ends in sound ends where it ended.
        {"no silence", loud_tone(1, 44100, 2), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}, 0, 44100, nullptr},
        {"sound to the end after silence", join({silence(1, 44100, 2), loud_tone(1.03, 44100, 2)}), 2, 44100,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}, 15 * 2205, 89523, nullptr},
        {"all silent", silence(1, 44100, 2), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}, 0, 44100, nullptr},
        {"shorter than a frame", loud_tone(0.05, 44100, 2), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}, 0, 0, nullptr},
        // Sound from frame 10 on only when a level equal to the threshold counts as sound.
        {"level at the threshold", join({silence(0.5, 44100, 1), level(0.5f, 0.5, 44100, 1)}), 1, 44100,
         SF_FORMAT_WAV | SF_FORMAT_FLOAT, {.silence_threshold_db = at_threshold_db}, 6 * 2205, 44100, nullptr},
        // The tone in the sixth channel alone decides the cut of all six.
        {"six channels", [] {
             // The tone lies between 1 s and 2 s in channel index 5 alone. Its last sounding frame
             // is 39, and twenty hops further is 59, past the last whole frame, 58, so the tail is
             // the file's end.
             auto samples = silence(3, 48000, 6);
             const auto tone = loud_tone(1, 48000, 1);
             for (size_t i = 0; i < tone.size(); ++i)
                 samples[(48000 + i) * 6 + 5] = tone[i];
             return samples;
         }(), 6, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, {}, 15 * 2400, 3 * 48000, nullptr},
        {"24-bit", join({silence(0.5, 48000, 2), loud_tone(1, 48000, 2), silence(2, 48000, 2)}), 2, 48000,
         SF_FORMAT_WAV | SF_FORMAT_PCM_24, {}, 5 * 2400, 49 * 2400, nullptr},
        {"float", join({silence(0.5, 48000, 1), loud_tone(1, 48000, 1), silence(2, 48000, 1)}), 1, 48000,
         SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, 5 * 2400, 49 * 2400, nullptr},
        {"extensible 24-bit", join({silence(0.5, 48000, 2), loud_tone(1, 48000, 2), silence(2, 48000, 2)}), 2, 48000,
         wavex_24, {}, 5 * 2400, 49 * 2400, nullptr},
        // Three silent frames at each end: shorter than a four-frame minimum
        // they count as sound, and with no protection the cuts show it.
        {"short silences ignored", join({silence(0.2, 44100, 2), loud_tone(1, 44100, 2), silence(0.2, 44100, 2)}), 2,
         44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         {.min_silence_duration = 0.2, .head_keep_duration = 0, .tail_keep_duration = 0}, 0, 26 * 2205, nullptr},
        {"short silences kept", join({silence(0.2, 44100, 2), loud_tone(1, 44100, 2), silence(0.2, 44100, 2)}), 2,
         44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {.head_keep_duration = 0, .tail_keep_duration = 0}, 3 * 2205,
         23 * 2205, nullptr},
        {"hop overlap of one", loud_tone(1, 44100, 2), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {.hop_overlap = 1.0}, 0,
         0, "    Error: Silence trimming failed - Analysis hop is below one sample (frame of 4410 samples, hop overlap 1.0)"},
        {"frame length of zero", loud_tone(1, 44100, 2), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         {.frame_length = 0}, 0, 0,
         "    Error: Silence trimming failed - Analysis frame is below one sample (frame length 0.0s at 44100 Hz)"},
        // Two negative factors would make a positive hop over a negative frame.
        {"negative frame", loud_tone(1, 44100, 2), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         {.frame_length = -0.1, .hop_overlap = 2.0}, 0, 0,
         "    Error: Silence trimming failed - Analysis frame is below one sample (frame length -0.1s at 44100 Hz)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->clear();
        const QString input = dir.filePath(QString::fromUtf8(c.name) + QStringLiteral(".wav"));
        ASSERT_TRUE(write_audio(input, c.samples, c.channels, c.rate, c.format));
        const SilenceTrimmer trimmer(c.settings);
        if (c.error) {
            // Unusable settings are turned down by trim_silence, not by the constructor, which has
            // already run. The error line is printed even by a trimmer that is otherwise quiet.
            EXPECT_FALSE(trimmer.trim_silence(input, dir.filePath(QStringLiteral("failed.wav"))).has_value());
            EXPECT_EQ(capture->text(), QString::fromUtf8(c.error) + QLatin1Char('\n'));
            continue;
        }
        expect_trimmed(trimmer, input, c.head, c.tail);
        EXPECT_EQ(capture->text(), QString()) << "a quiet trimmer printed";
    }
}

// FFmpeg writes 24-bit and float WAV files with the extensible header; the
// trimmed file keeps it.
TEST_F(Trimming, FileReadInBlocksIsCutWhereTheWholeSignalIs)
{
    // Overlaps that leave part of a hop in every frame, on files read in many
    // blocks: the cuts and the kept samples are those of the whole signal.
    const struct {
        int rate;
        int channels;
        TrimSettings settings;
    } cases[] = {
        {44100, 2, {.hop_overlap = 0.3}},
        {48000, 1, {.head_keep_duration = 0.01, .tail_keep_duration = 0.02, .frame_length = 0.0731, .hop_overlap = 0.45}},
    };
    // With an overlap of 0.3 a frame spans about 1.43 hops, with 0.45 about 1.82; the default
    // overlap gives exactly 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto samples = join({silence(1.3, c.rate, c.channels), loud_tone(2, c.rate, c.channels),
                                   silence(1.7, c.rate, c.channels)});
        const QString input = dir.filePath(QStringLiteral("partial%1.wav").arg(c.rate));
        ASSERT_TRUE(write_samples_wav(input, samples, c.channels, c.rate, SF_FORMAT_PCM_24));
        const SilenceTrimmer trimmer(c.settings);
        // The whole-signal answer is taken from the samples read back, because 24-bit storage
        // rounds the generated ones and the trimmer works on the rounded values.
        const auto read = read_audio_float(input).audio;
        ASSERT_TRUE(read.has_value());
        const TrimPoints whole = trimmer.find_trim_points(read->samples, c.channels, c.rate);
        // Both ends must really be cut, or the comparison would pass without testing a position.
        ASSERT_GT(whole.head, 0);
        ASSERT_LT(whole.tail, read->frames);
        expect_trimmed(trimmer, input, whole.head, whole.tail);
    }
}

TEST_F(Trimming, KeepsTheExtensibleHeaderThatFfmpegWrites)
{
    const QString source = dir.filePath(QStringLiteral("source.wav"));
    ASSERT_TRUE(write_samples_wav(source, join({silence(0.5, 48000, 2), loud_tone(1, 48000, 2), silence(2, 48000, 2)}),
                                  2, 48000, SF_FORMAT_FLOAT));
    // Each pair names an FFmpeg encoder and the sample type expected in the printed line.
    for (const auto& [codec, subtype] : {std::pair{"pcm_s24le", "PCM_24"}, std::pair{"pcm_f32le", "FLOAT"}}) {
        SCOPED_TRACE(codec);
        const QString input = dir.filePath(QString::fromLatin1(codec) + QStringLiteral(".wav"));
        ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-i"), source, QStringLiteral("-c:a"), QString::fromLatin1(codec), input}),
                  QString());
        capture->clear();
        // Sound starts at hop 10, so frame 9 is the first to sound and 9 - 4 = 5; it ends at hop
        // 30, so frame 29 is the last and 29 + 20 = 49. The printing trimmer is needed for the
        // text checked next.
        expect_trimmed(SilenceTrimmer({}, true), input, 5 * 2400, 49 * 2400);
        EXPECT_TRUE(capture->text().startsWith(QStringLiteral("    Preserved format: WAVEX, %1, 48000 Hz\n")
                                                   .arg(QString::fromLatin1(subtype))))
            << capture->text().toStdString();
    }
}

TEST_F(Trimming, FailuresPrintOneLineAndYieldNothing)
{
    const QString garbage = dir.filePath(QStringLiteral("garbage.wav"));
    // 64 equal letters carry no WAV header, so this case fails on opening the input.
    ASSERT_TRUE(write_bytes(garbage, QByteArray(64, 'x')));
    const QString good = dir.filePath(QStringLiteral("good.wav"));
    ASSERT_TRUE(write_samples_wav(good, loud_tone(1, 44100, 2), 2, 44100, SF_FORMAT_PCM_16));
    // The second output lies in a folder that is never created, so its input opens and the failure
    // comes on writing. Only the start of each line is fixed, since paths differ from run to run.
    const struct {
        QString input;
        QString output;
        const char* line_start;
    } cases[] = {
        {garbage, dir.filePath(QStringLiteral("a.wav")), "    Error: Silence trimming failed - Error opening '"},
        {good, dir.filePath(QStringLiteral("missing/b.wav")),
         "    Error: Silence trimming failed - File save failed: Error opening the trimmed copy in "},
    };
    for (const auto& c : cases) {
        capture->clear();
        EXPECT_FALSE(SilenceTrimmer({}, true).trim_silence(c.input, c.output).has_value());
        const QString text = capture->text();
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.line_start))) << text.toStdString();
        EXPECT_EQ(text.count(QLatin1Char('\n')), 1) << text.toStdString();
    }
}

// One code holds container and sample type, and each function names only its own part. A part
// without a name comes out as lower-case hex: 0x7F0000 | 0x00EE gives 0x7f0000 and 0xee.
TEST(SoundFormatNames, ShortNamesOfLibsndfileCodes)
{
    const struct {
        int format;
        const char* container;
        const char* subtype;
    } cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "WAV", "PCM_16"},   {SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, "WAVEX", "PCM_24"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_32, "WAV", "PCM_32"},   {SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, "WAVEX", "FLOAT"},
        {SF_FORMAT_RF64 | SF_FORMAT_DOUBLE, "RF64", "DOUBLE"}, {SF_FORMAT_AIFF | SF_FORMAT_PCM_U8, "AIFF", "PCM_U8"},
        {0x7F0000 | 0x00EE, "0x7f0000", "0xee"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sound_format_name(c.format), QString::fromLatin1(c.container));
        EXPECT_EQ(sound_subtype_name(c.format), QString::fromLatin1(c.subtype));
    }
}

// Each edge where something was cut fades, over 20 ms, to the level the
// silence sits at (its offset, which the gain stage removes later), not to
// zero: a cut inside a tone ends at nothing, a cut in an offset stays on it.
// A file's own start and end are left as they are.
TEST_F(Trimming, CutEdgesFadeToWhereTheSilenceSits)
{
    const int rate = 48000;
    const float offset = 0.002f;  // under the threshold, as silence on an offset is
    // The tone gets the offset too, so the signal does not step where silence and sound meet.
    auto tone_on = [&](float dc, double seconds) {
        auto samples = loud_tone(seconds, rate, 1);
        for (float& x : samples)
            x += dc;
        return samples;
    };
    // Silence as it sits on an offset, with a faint hum on it.
    auto humming = [&](double seconds) {
        // The hum peaks at 0.001 around the offset of 0.002. An unfaded edge could miss the offset
        // by up to ten times the tolerance of 1e-4 used below, which is how a faded edge is told
        // from a bare cut.
        auto samples = sine_samples({.frequency = 1234.5, .peak_dbfs = -60, .seconds = seconds, .sample_rate = rate, .channels = 1});
        for (float& x : samples)
            x += offset;
        return samples;
    };
    const struct {
        const char* name;
        std::vector<float> samples;
        TrimSettings settings;
        float head_edge;  // the first sample written, when the head was cut
        float tail_edge;  // the last one, when the tail was cut
    } cases[] = {
        {"cut inside the tone", join({silence(1, rate, 1), loud_tone(1, rate, 1)}),
         {.head_keep_duration = 0, .tail_keep_duration = 0.5}, 0.0f, 0.0f},
        {"silence on an offset", join({humming(1), tone_on(offset, 1), humming(2)}), {}, offset, offset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".wav"));
        const QString output = dir.filePath(QStringLiteral("faded.wav"));
        ASSERT_TRUE(write_audio(input, c.samples, 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
        const SilenceTrimmer trimmer(c.settings);
        // With one channel, frame positions and sample indexes are the same numbers, so `points`
        // can index the samples directly.
        const TrimPoints points = trimmer.find_trim_points(c.samples, 1, rate);
        ASSERT_GT(points.head, 0);
        ASSERT_TRUE(trimmer.trim_silence(input, output).has_value());
        const auto written = read_audio_float(output).audio;
        ASSERT_TRUE(written.has_value());
        EXPECT_NEAR(written->samples.front(), c.head_edge, 1e-4);
        // In the first case the tone runs to the file's end, so no tail is cut and the last sample
        // must match exactly. In the second the tail falls at 2.95 s of 4 s, and the last sample
        // has to sit on the offset.
        if (points.tail < static_cast<std::int64_t>(c.samples.size())) {
            EXPECT_NEAR(written->samples.back(), c.tail_edge, 1e-4);
        } else {
            EXPECT_EQ(written->samples.back(), c.samples.back()) << "the file's own end";
        }
        // 20 ms in, the signal is as it was.
        const std::size_t in = static_cast<std::size_t>(EDGE_FADE_SECONDS * rate);
        // Index 960 is the first one past a fade over 0 to 959. In the offset case the head is at
        // 36000, so written sample 960 must equal input sample 36960; the float format makes an
        // exact match possible.
        EXPECT_EQ(written->samples[in], c.samples[static_cast<std::size_t>(points.head) + in]);
    }
}
