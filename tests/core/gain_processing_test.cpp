/*
 * Checks the steps that turn a source file into samples ready for writing. read_with_gain loads
 * the audio as doubles, removes its mean and applies the gain, apply_triangular_dither converts
 * doubles to the wanted sample type, and make_output_block picks that type from the source format.
 * Random dither is replaced by a fixed value where exact results are needed and judged by its
 * statistics where it is not.
 */
#include "gain_processing.h"

#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Returns the same value on each call, which makes a conversion repeatable down to the last step.
class FixedDither : public DitherSource {
public:
    explicit FixedDither(double value) : _value(value) {}
    double next() override { return _value; }

private:
    double _value;
};

}  // namespace

TEST(Dither, SixteenBitConversionTruncatesAndHoldsTheRange)
{
    FixedDither zero(0.0);
    // Scaling is by 32767 and cuts toward zero: 0.5 gives 16383.5 and then 16383, and -0.5 gives
    // -16383 rather than -16384. The range is held after scaling, which is why -1.5 ends at -32768
    // and not at -32767.
    const std::vector<double> x{0.5, -0.5, 1.2, -1.5, 0.0, 32767.0 / 32767.0};
    const auto out = std::get<std::vector<std::int16_t>>(apply_triangular_dither(x, SampleType::Int16, SF_FORMAT_PCM_16, &zero));
    EXPECT_EQ(out, (std::vector<std::int16_t>{16383, -16383, 32767, -32768, 0, 32767}));

    // d = 1 adds exactly 2^-15 of full scale before the multiplication.
    FixedDither one(1.0);
    // For 0.5 the sum scales to about 16384.49997, which is cut to 16384, one step more than
    // without dither.
    const auto up = std::get<std::vector<std::int16_t>>(apply_triangular_dither({0.0, 0.5}, SampleType::Int16, std::nullopt, &one));
    EXPECT_EQ(up, (std::vector<std::int16_t>{0, 16384}));  // 32767/32768 truncates to 0
}

TEST(Dither, ConversionRules)
{
    // Only the type held by the result matters below, so the values are arbitrary and the default
    // dither source will do.
    const std::vector<double> x{0.25, -0.75};
    EXPECT_TRUE(std::holds_alternative<std::vector<double>>(apply_triangular_dither(x, SampleType::Float64, SF_FORMAT_PCM_16)));
    EXPECT_TRUE(std::holds_alternative<std::vector<float>>(apply_triangular_dither(x, SampleType::Float32, SF_FORMAT_PCM_16)));
    // A float source stays float even when 16-bit output is asked for.
    EXPECT_TRUE(std::holds_alternative<std::vector<float>>(apply_triangular_dither(x, SampleType::Int16, SF_FORMAT_FLOAT)));
    EXPECT_TRUE(std::holds_alternative<std::vector<std::int32_t>>(apply_triangular_dither(x, SampleType::Int32, SF_FORMAT_PCM_24)));
}

TEST(Dither, DefaultSourceIsTriangularAndFreshEveryTime)
{
    // Half an LSB above zero: y = 0.5 + d * 32767/32768 truncates to 1 only
    // when d >= 0.5, which a triangular d on [-1, 1] does one time in eight.
    const std::vector<double> half_lsb(200000, 0.5 / 32767.0);
    const auto a = std::get<std::vector<std::int16_t>>(apply_triangular_dither(half_lsb, SampleType::Int16, SF_FORMAT_PCM_16));
    const auto b = std::get<std::vector<std::int16_t>>(apply_triangular_dither(half_lsb, SampleType::Int16, SF_FORMAT_PCM_16));
    EXPECT_NE(a, b) << "two conversions must not share their dither";
    size_t ones = 0;
    for (const auto v : a) {
        // The dithered value lies between -0.5 and 1.5, and cutting toward zero leaves just 0 or
        // 1. Dither wider than one step would produce other values.
        ASSERT_TRUE(v == 0 || v == 1) << v;
        ones += v == 1;
    }
    // The share is the triangle's tail above 0.5, which is 0.5 * 0.5 / 2 = 0.125. With 200000
    // samples the random spread is below 0.001, so the tolerance will not fail by chance.
    EXPECT_NEAR(static_cast<double>(ones) / static_cast<double>(a.size()), 0.125, 0.01);
}

TEST(GainRoutine, RemovesTheMeanOfAllChannelsTogetherThenAppliesTheGain)
{
    QTemporaryDir dir;
    const QString balanced = dir.filePath(QStringLiteral("balanced.wav"));
    const QString offset = dir.filePath(QStringLiteral("offset.wav"));
    // Left +0.01, right -0.01: the mean over all samples is 0, nothing is removed.
    std::vector<float> lr;
    std::vector<float> both;
    for (int i = 0; i < 1000; ++i) {
        lr.insert(lr.end(), {0.01f, -0.01f});
        both.insert(both.end(), {0.25f, 0.25f});
    }
    // write_wav returns an error text, and an empty one means success.
    ASSERT_TRUE(write_wav(balanced, SampleBlock{std::span<const float>(lr), 2}, 48000, SF_FORMAT_FLOAT).isEmpty());
    ASSERT_TRUE(write_wav(offset, SampleBlock{std::span<const float>(both), 2}, 48000, SF_FORMAT_FLOAT).isEmpty());

    const auto kept = read_with_gain(balanced, 6.0);
    ASSERT_TRUE(kept.audio) << kept.error.toStdString();
    // The gain factor is about 1.995, so 0.01 becomes 0.01995. Taking the mean of each channel
    // separately would have turned both channels into silence.
    EXPECT_NEAR(kept.audio->samples[0], 0.01 * std::pow(10.0, 6.0 / 20.0), 1e-9);
    EXPECT_NEAR(kept.audio->samples[1], -0.01 * std::pow(10.0, 6.0 / 20.0), 1e-9);
    EXPECT_EQ(kept.audio->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    const auto removed = read_with_gain(offset, 0.0);
    ASSERT_TRUE(removed.audio);
    // 0.25 is exact in binary and so is the mean of equal values, which allows a comparison with
    // exactly zero.
    for (const double x : removed.audio->samples)
        ASSERT_EQ(x, 0.0);

    EXPECT_FALSE(read_with_gain(dir.filePath(QStringLiteral("none.wav")), 0.0).audio);
}

TEST(GainRoutine, OutputBlockFollowsTheSourceSubtype)
{
    // Only a 16-bit source leads to 16-bit samples; the other integer and float formats must end
    // up in a different alternative of the variant.
    const struct {
        int subtype;
        bool int16;
    } cases[] = {{SF_FORMAT_PCM_16, true}, {SF_FORMAT_PCM_24, false}, {SF_FORMAT_PCM_32, false},
                 {SF_FORMAT_FLOAT, false}, {SF_FORMAT_DOUBLE, false}};
    for (const auto& c : cases) {
        GainedAudio audio;
        audio.samples = {0.5, -0.5};
        audio.channels = 1;
        audio.format = SF_FORMAT_WAV | c.subtype;
        const OutputBlock block = make_output_block(audio);
        EXPECT_EQ(std::holds_alternative<std::vector<std::int16_t>>(block.samples), c.int16) << c.subtype;
        // Two samples in one channel make two frames, so the view must carry the channel count
        // over from the audio.
        EXPECT_EQ(block.view().frames(), 2);
    }
}
