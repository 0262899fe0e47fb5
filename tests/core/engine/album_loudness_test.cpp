#include "engine/album_loudness.h"

#include "base/ffmpeg_runner.h"
#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <optional>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// The integrated loudness FFmpeg's meter gives the signal that the filter
// graph `graph` makes of `inputs` (its output labelled [out]), to 0.001 LU:
// the last running figure the meter hands on, which at the end is the
// whole signal's.
std::optional<double> ffmpeg_lufs(const QStringList& inputs, const QString& graph)
{
    QStringList arguments{QStringLiteral("-nostats")};
    for (const QString& input : inputs)
        arguments << QStringLiteral("-i") << input;
    arguments << QStringLiteral("-filter_complex")
              << graph + QStringLiteral(";[out]ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I")
              << QStringLiteral("-f") << QStringLiteral("null") << QStringLiteral("-");
    const ProcessResult run = run_ffmpeg(arguments, 60);
    const QString log = decode_output(run.standard_error);
    EXPECT_TRUE(run.succeeded()) << log.toStdString();
    const qsizetype at = log.lastIndexOf(QLatin1String("lavfi.r128.I="));
    if (at < 0)
        return std::nullopt;
    bool ok = false;
    const double value = log.mid(at + 13).section(QLatin1Char('\n'), 0, 0).trimmed().toDouble(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

struct AlbumCase {
    const char* name;
    // The last track's; the others are stereo at 48 kHz. The last track
    // passes the album's gate, so how it is made like the others shows.
    int last_channels;
    int last_sample_rate;
    // How FFmpeg makes the last track like the others for the reference.
    const char* last_filter;
    double tolerance;
    bool mono_as_dual_mono = true;
};

void PrintTo(const AlbumCase& row, std::ostream* out)
{
    *out << row.name;
}

const AlbumCase ALBUM_CASES[] = {
    {"AllAlike", 2, 48000, "anull", 0.05},
    // Mono as it plays, on both speakers; or as one channel, its power
    // halved in each.
    {"MonoAmongStereo", 1, 48000, "pan=stereo|c0=c0|c1=c0", 0.05},
    {"MonoAmongStereoAsOneChannel", 1, 48000, "pan=stereo|c0=0.70710678118654752*c0|c1=0.70710678118654752*c0", 0.05,
     false},
    // FFmpeg's resampler is not the one measured; the tolerance takes that in.
    {"ResampledTrack", 2, 44100, "aresample=48000", 0.1},
};

class AlbumLoudnessCases : public ::testing::TestWithParam<AlbumCase> {};

// Three tracks far apart in loudness and length: 2 s at -10, 6 s at -30
// and 3 s at -20 dBFS. The album's gated figure lies far above the average
// of the tracks' figures, as the quiet track falls below the album's
// relative gate.
TEST_P(AlbumLoudnessCases, OneGatedMeasurementOfTheTracksInSequence)
{
    const AlbumCase& row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const SineTone tones[] = {
        {.frequency = 1000.0, .peak_dbfs = -10.0, .seconds = 2.0},
        {.frequency = 440.0, .peak_dbfs = -30.0, .seconds = 6.0},
        {.frequency = 2500.0, .peak_dbfs = -20.0, .seconds = 3.0, .sample_rate = row.last_sample_rate,
         .channels = row.last_channels},
    };
    QStringList tracks;
    double track_sum = 0.0;
    for (const SineTone& tone : tones) {
        tracks << dir.filePath(QStringLiteral("%1.wav").arg(tracks.size() + 1));
        ASSERT_TRUE(write_sine_wav(tracks.back(), tone, SF_FORMAT_PCM_16));
        const std::optional<double> alone = ffmpeg_lufs({tracks.back()}, QStringLiteral("[0:a]anull[out]"));
        ASSERT_TRUE(alone);
        track_sum += *alone;
    }
    const double track_average = track_sum / 3.0;
    const std::optional<double> reference =
        ffmpeg_lufs(tracks, QStringLiteral("[2:a]%1[last];[0:a][1:a][last]concat=n=3:v=0:a=1[out]").arg(row.last_filter));
    ASSERT_TRUE(reference);

    const AlbumLoudness album = measure_album_loudness(tracks, 30, {}, row.mono_as_dual_mono);
    ASSERT_TRUE(album.integrated_lufs) << album.error.toStdString();
    EXPECT_TRUE(album.error.isEmpty());
    EXPECT_NEAR(*album.integrated_lufs, *reference, row.tolerance);
    EXPECT_GT(std::abs(*album.integrated_lufs - track_average), 0.5)
        << "album " << *album.integrated_lufs << ", average of tracks " << track_average;
    RecordProperty("album_lufs", std::to_string(*album.integrated_lufs));
    RecordProperty("reference_lufs", std::to_string(*reference));
    RecordProperty("track_average_lufs", std::to_string(track_average));
}

INSTANTIATE_TEST_SUITE_P(AlbumLoudness, AlbumLoudnessCases, ::testing::ValuesIn(ALBUM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlbumLoudness, TracksOfOtherChannelCountsGiveNoFigure)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString stereo = dir.filePath(QStringLiteral("stereo.wav"));
    const QString three = dir.filePath(QStringLiteral("three.wav"));
    ASSERT_TRUE(write_sine_wav(stereo, {.seconds = 1.0}));
    ASSERT_TRUE(write_sine_wav(three, {.seconds = 1.0, .channels = 3}));

    const AlbumLoudness album = measure_album_loudness({stereo, three}, 30);
    EXPECT_FALSE(album.integrated_lufs);
    EXPECT_TRUE(album.error.contains(QLatin1String("tracks of different channel counts"))) << album.error.toStdString();
}

// Asked between blocks: a measurement stopped while the tracks stream in
// ends at once, without a figure.
TEST(AlbumLoudness, CancelStopsTheMeasurement)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList tracks{dir.filePath(QStringLiteral("1.wav")), dir.filePath(QStringLiteral("2.wav"))};
    for (const QString& track : tracks)
        ASSERT_TRUE(write_sine_wav(track, {.seconds = 2.0}));
    int asked = 0;
    const AlbumLoudness album = measure_album_loudness(tracks, 30, [&asked] { return ++asked >= 3; });
    EXPECT_FALSE(album.integrated_lufs);
    EXPECT_TRUE(album.error.contains(QLatin1String("cancelled"))) << album.error.toStdString();
    EXPECT_EQ(asked, 3);
}

}  // namespace
