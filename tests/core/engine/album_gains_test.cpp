/*
 * Checks how tracks of an album get their gain when some have no usable loudness, and how the
 * printed line explains such a track. The records are filled in by hand, so no audio is read.
 * set_album_target writes its results into the records, which the first test then shortens to try
 * an even count.
 */
#include "engine/album_gains.h"

#include "engine/ffmpeg_measurement.h"

#include <gtest/gtest.h>

using namespace tonvale;

namespace {

// The fixed duration is what the "too short" lines print as 0.30 s.
FileCharacteristics track(const char* name, double lufs, double true_peak,
                          std::optional<NotMeasurable> not_measurable = std::nullopt)
{
    FileCharacteristics record;
    record.file_name = QString::fromLatin1(name);
    record.current_lufs = lufs;
    record.current_true_peak_db = true_peak;
    record.not_measurable = not_measurable;
    record.duration_seconds = 0.3;
    return record;
}

}  // namespace

// Measured tracks get the target less their loudness; the others the
// median of those gains, held under the ceiling by their own true peak (and
// what their written peaks took away); silence keeps 0 dB.
TEST(AlbumGains, TracksWithoutALoudnessFollowTheMedianUnderTheirOwnPeak)
{
    std::vector<FileCharacteristics> records{
        track("a", -16.0, -3.0), track("b", -14.0, -1.0), track("c", -20.0, -9.0),
        track("sting", -70.0, -2.0, NotMeasurable::TooShort), track("hiss", -70.0, -60.0, NotMeasurable::BelowGate),
        track("gap", -70.0, -1e300, NotMeasurable::DigitalSilence),
    };
    // Index 3 is "sting". Its peak of -2 dB and this 0.25 dB hold it below the median of 3 dB,
    // while "hiss", peaking at -60, has room for all of it.
    records[3].own_gain_reduction = 0.25;
    ASSERT_TRUE(any_measurable(records));
    EXPECT_EQ(median_gain(records, -13.0), 3.0);  // +3, +1, +7
    set_album_target(records, -13.0, -0.5);
    const double expected[] = {3.0, 1.0, 7.0, true_peak_aim(-0.5) - -2.0 - 0.25, 3.0, 0.0};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_DOUBLE_EQ(records[i].required_gain, expected[i]) << records[i].file_name.toStdString();
        EXPECT_EQ(records[i].target_lufs, -13.0);
    }

    // Drops "gap", then "c", leaving gains of +3 and +1.
    records.pop_back();
    records.erase(records.begin() + 2);  // two measured: the mean of their gains
    EXPECT_EQ(median_gain(records, -13.0), 2.0);
    // Without a measured track there is no median, so the result is empty, not 0.
    EXPECT_FALSE(median_gain({track("s", -70.0, -6.0, NotMeasurable::TooShort)}, -13.0).has_value());
}

TEST(AlbumGains, LinesNameTheReasonAndWhatBecomesOfTheTrack)
{
    auto sting = track("02 Sting.wav", -70.0, -6.0, NotMeasurable::TooShort);
    EXPECT_EQ(not_measurable_line(sting, true),
              QStringLiteral("  02 Sting.wav: too short to measure (0.30 s); it takes the album's median gain"));
    // With false only the reason is given, without what becomes of the track.
    EXPECT_EQ(not_measurable_line(sting, false), QStringLiteral("  02 Sting.wav: too short to measure (0.30 s)"));
    EXPECT_EQ(not_measurable_line(track("loud.wav", 10.0, 23.0, NotMeasurable::AboveRange), true),
              QStringLiteral("  loud.wav: louder than the meter's range (+10 LUFS); it takes the album's median gain"));
    EXPECT_EQ(not_measurable_line(track("gap.wav", -70.0, -1e300, NotMeasurable::DigitalSilence), true),
              QStringLiteral("  gap.wav: digital silence; it is written unchanged"));
    EXPECT_EQ(not_measurable_line(track("gap.wav", -70.0, -1e300, NotMeasurable::DigitalSilence), false),
              QStringLiteral("  gap.wav: digital silence"));
}
