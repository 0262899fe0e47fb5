/*
 * Makes CD copies of three unified files and checks what keep_cd_copies_under_ceiling does with
 * them: a copy whose true peak lies over the ceiling is lowered and reported, while the others
 * keep their bytes. The fixture converts the files anew for each test and captures the printed
 * text. The tests then choose a ceiling from the measured peak of the loud copy and compare peaks,
 * digests and text before and after the call.
 */
#include "engine/cd_ceiling.h"

#include "base/audio_file.h"
#include "base/output_sink.h"
#include "engine/ffmpeg_measurement.h"
#include "engine/file_analysis.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/tone_analysis.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Takes the upper bound of the true peak where the analysis gives one, else the peak itself. A
// failed analysis gives 1e9, which lies over any ceiling used here, so a comparison with the
// ceiling fails instead of passing unnoticed.
double true_peak_of(const QString& path)
{
    const AnalysisResult measured = analyze_file_worker(path, 0);
    const auto* record = std::get_if<FileCharacteristics>(&measured);
    return record ? record->true_peak_bound_db.value_or(record->current_true_peak_db) : 1e9;
}

// Empty if the file cannot be opened.
QByteArray digest(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                          : QByteArray();
}

// Two 48 kHz float tracks, resampled for their CD copies (the second one
// quiet), and a track already in CD format, copied as it is.
class CdCeiling : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(write_sine_wav(resampled, {.frequency = 997, .peak_dbfs = -3, .seconds = 2, .sample_rate = 48000},
                                   SF_FORMAT_FLOAT));
        ASSERT_TRUE(write_sine_wav(ready, {.frequency = 440, .peak_dbfs = -6, .seconds = 2, .sample_rate = 44100},
                                   SF_FORMAT_PCM_16));
        ASSERT_TRUE(write_sine_wav(quiet, {.frequency = 997, .peak_dbfs = -12, .seconds = 2, .sample_rate = 48000},
                                   SF_FORMAT_FLOAT));
        // The tag has to be in the unified file before the conversion, since the test looks for it
        // in the copy.
        TrackMetadata tags;
        tags.texts[QStringLiteral("title")] = QStringLiteral("Kept");
        ASSERT_TRUE(_write_id3v2_to_wav(resampled, tags));
        const auto made = convert_to_cd_format(
            {saved_unified_file(resampled), saved_unified_file(ready), saved_unified_file(quiet)}, dir.path(), 2, {});
        ASSERT_TRUE(made.has_value());
        copies = *made;
        ASSERT_EQ(copies.size(), 3u);
        // Drops what the conversion may have printed, so that the tests can compare the whole
        // captured text with what the ceiling step says.
        capture->clear();
    }

    // Looks a copy up by its source, so the tests do not depend on the order of the copies. Empty
    // if the source has none.
    QString copy_of(const QString& source) const
    {
        for (const CdCopy& copy : copies)
            if (copy.source_path == source)
                return copy.output_path;
        return {};
    }

    // The order of the members matters: the paths are built from dir and the sink from capture, so
    // both must be declared ahead of their users. The folder is also removed last.
    QTemporaryDir dir;
    QString resampled = dir.filePath(QStringLiteral("hires_unified.wav"));
    QString ready = dir.filePath(QStringLiteral("cd_unified.wav"));
    QString quiet = dir.filePath(QStringLiteral("quiet_unified.wav"));
    std::vector<CdCopy> copies;
    std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
    ScopedOutputSink sink{capture};
};

}  // namespace

// Only the copy over the ceiling is written anew, into the margin under it;
// the copy made as it was keeps its unified file's bytes, and the quiet
// resampled one stays as the pass wrote it.
TEST_F(CdCeiling, OnlyTheCopiesOverTheCeilingAreLowered)
{
    const double before = true_peak_of(copy_of(resampled));
    const double level = component_amplitude(read_channel(copy_of(resampled)), 997, 44100);
    const QByteArray quiet_copy = digest(copy_of(quiet));
    // A ceiling 0.3 dB under the loud copy's true peak, over the quiet one's.
    const double ceiling = std::round((before - 0.3) * 100.0) / 100.0;
    // With the loud copy near -3 dB the ceiling is near -3.3 dB, well over the copies at about -6
    // and -12 dB, so one of three is to be lowered.
    keep_cd_copies_under_ceiling(copies, {ceiling, 2, 30, {}});

    const double after = true_peak_of(copy_of(resampled));
    EXPECT_LE(after, ceiling);
    EXPECT_GE(after, ceiling - 0.02);
    // The tone itself must drop by as much as its peak. Clipping the crests alone would bring the
    // peak down but leave the tone louder than this.
    EXPECT_NEAR(to_db(component_amplitude(read_channel(copy_of(resampled)), 997, 44100) / level), ceiling - before, 0.02);
    EXPECT_EQ(digest(copy_of(ready)), digest(ready));
    EXPECT_EQ(digest(copy_of(quiet)), quiet_copy);
    // The amount printed is the distance to the aim under the ceiling, not to the ceiling itself,
    // so it is slightly more than the excess.
    EXPECT_EQ(capture->text(),
              QStringLiteral("CD copies: 1 of 3 over the ") + QString::number(ceiling)
                  + QStringLiteral(" dB limit after resampling; each is lowered by its own excess\n")
                  + QString::asprintf("  hires_unified_cd.wav: true peak %.2f dB, lowered by %.2f dB\n", before,
                                      before - true_peak_aim(ceiling)));
    // The lowered copy was written anew, and its tags must have come along.
    EXPECT_EQ(_read_wav_metadata(copy_of(resampled)).texts.value(QStringLiteral("title")), QStringLiteral("Kept"));
    const auto info = read_sound_file_info(copy_of(ready)).info;
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Names with a leading dot are listed only with the Hidden filter; without it a leftover file
    // would go unseen.
    EXPECT_EQ(QDir(QFileInfo(copy_of(ready)).absolutePath()).entryList({QStringLiteral(".tonvale_*")}, QDir::Hidden | QDir::Files),
              QStringList());
}

// Under the ceiling, or over it with a cancel during the measurement: the
// copies stay as they are, and nothing is said.
TEST_F(CdCeiling, CopiesUnderTheCeilingOrCancelledStayAsTheyAre)
{
    const QByteArray a = digest(copy_of(resampled));
    const QByteArray b = digest(copy_of(ready));
    const double peak = true_peak_of(copy_of(resampled));
    // The first ceiling clears the loud copy by just 0.005 dB, which is enough to leave it alone.
    // The second is 0.3 dB under its peak, so only the cancel keeps that copy from being lowered.
    const struct {
        const char* name;
        double ceiling;
        std::function<bool()> cancel;
    } cases[] = {
        {"under the ceiling", peak + 0.005, {}},
        {"cancelled while measured", peak - 0.3, [] { return true; }},
    };
    // Both cases run on the same copies and the same capture. This works because neither may
    // change a file or print a line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keep_cd_copies_under_ceiling(copies, {c.ceiling, 2, 30, c.cancel});
        EXPECT_EQ(capture->text(), QString());
        EXPECT_EQ(digest(copy_of(resampled)), a);
        EXPECT_EQ(digest(copy_of(ready)), b);
    }
}
