#include "base/gain_processing.h"

#include "support/audio_fixtures.h"
#include "support/gain_reference.h"
#include "support/tone_analysis.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <numbers>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

class FixedDither : public DitherSource {
public:
    explicit FixedDither(double value) : _value(value) {}
    double next() override { return _value; }

private:
    double _value;
};

}  // namespace

TEST(Dither, SixteenBitConversionRoundsAndHoldsTheRange)
{
    FixedDither zero(0.0);
    // Halves go to the even neighbour, which is the nearer to zero for 2.5
    // and 4.5 and the farther for 3.5 (16383.5 rounds to 16384 either way);
    // beyond full scale the range holds.
    const std::vector<double> x{2.5 / 32767, -2.5 / 32767, 3.5 / 32767, -3.5 / 32767, 4.5 / 32767, 0.5, 1.2, -1.5,
                                0.0, 32767.0 / 32767.0, 0.3 / 32767, -0.7 / 32767};
    for (std::size_t i = 0; i < 5; ++i)
        ASSERT_EQ(std::fabs(x[i] * 32767.0 - std::round(x[i] * 32767.0)), 0.5) << "an exact half";
    const auto out = std::get<std::vector<std::int16_t>>(apply_triangular_dither(x, SampleType::Int16, SF_FORMAT_PCM_16, &zero));
    EXPECT_EQ(out, (std::vector<std::int16_t>{2, -2, 4, -4, 4, 16384, 32767, -32768, 0, 32767, 0, -1}));

    // d = 1 adds exactly 2^-15 of full scale before the multiplication.
    FixedDither one(1.0);
    const auto up = std::get<std::vector<std::int16_t>>(apply_triangular_dither({0.0, 0.5}, SampleType::Int16, std::nullopt, &one));
    EXPECT_EQ(up, (std::vector<std::int16_t>{1, 16384}));  // 32767/32768 rounds to 1
}

// What the dither is for: a signal far below one step keeps its level, its
// shape and its sign on average.
TEST(Dither, QuietSignalsKeepTheirMeanAndSilenceStaysDither)
{
    const double step = 1.0 / 32767.0;
    struct Case {
        const char* name;
        double value;
        double expected_mean_steps;
    } cases[] = {
        {"a third of a step above zero", 0.3 * step, 0.3},
        {"a third of a step below zero", -0.3 * step, -0.3},
        {"two and a half steps below zero", -2.5 * step, -2.5},
        {"silence", 0.0, 0.0},
    };
    for (const Case& c : cases) {
        const std::vector<double> signal(200001, c.value);
        std::vector<std::int16_t> out(signal.size());
        dither_to_int16(signal, out);
        double sum = 0.0;
        std::size_t moving = 0;
        for (const auto v : out) {
            sum += v;
            moving += v != std::lround(c.expected_mean_steps);
        }
        EXPECT_NEAR(sum / static_cast<double>(out.size()), c.expected_mean_steps, 0.01) << c.name;
        // Dithered silence stays dither, not digital zero.
        EXPECT_GT(moving, out.size() / 5) << c.name;
    }
}

TEST(Dither, ConversionRules)
{
    const std::vector<double> x{0.25, -0.75};
    EXPECT_TRUE(std::holds_alternative<std::vector<double>>(apply_triangular_dither(x, SampleType::Float64, SF_FORMAT_PCM_16)));
    EXPECT_TRUE(std::holds_alternative<std::vector<float>>(apply_triangular_dither(x, SampleType::Float32, SF_FORMAT_PCM_16)));
    // A float source stays float even when 16-bit output is asked for.
    EXPECT_TRUE(std::holds_alternative<std::vector<float>>(apply_triangular_dither(x, SampleType::Int16, SF_FORMAT_FLOAT)));
    EXPECT_TRUE(std::holds_alternative<std::vector<std::int32_t>>(apply_triangular_dither(x, SampleType::Int32, SF_FORMAT_PCM_24)));
}

TEST(Dither, DefaultSourceIsTriangularAndFreshEveryTime)
{
    // Zero: y = d * 32767/32768 rounds to 1 only when d > 0.50002, which a
    // triangular d on [-1, 1] does one time in eight; to -1 as often.
    const std::vector<double> zero(200000, 0.0);
    const auto a = std::get<std::vector<std::int16_t>>(apply_triangular_dither(zero, SampleType::Int16, SF_FORMAT_PCM_16));
    const auto b = std::get<std::vector<std::int16_t>>(apply_triangular_dither(zero, SampleType::Int16, SF_FORMAT_PCM_16));
    EXPECT_NE(a, b) << "two conversions must not share their dither";
    size_t ones = 0;
    size_t minus_ones = 0;
    for (const auto v : a) {
        ASSERT_TRUE(v >= -1 && v <= 1) << v;
        ones += v == 1;
        minus_ones += v == -1;
    }
    EXPECT_NEAR(static_cast<double>(ones) / static_cast<double>(a.size()), 0.125, 0.01);
    EXPECT_NEAR(static_cast<double>(minus_ones) / static_cast<double>(a.size()), 0.125, 0.01);
}


namespace {

// Every block of a stream, in its output form, one after the other.
std::variant<std::vector<float>, std::vector<std::int16_t>> stream_all(GainedStream& stream, DitherSource* dither)
{
    std::vector<float> floats;
    std::vector<std::int16_t> ints;
    while (stream.next()) {
        const SampleBlock block = stream.output(dither);
        if (const auto* f = std::get_if<std::span<const float>>(&block.samples))
            floats.insert(floats.end(), f->begin(), f->end());
        else
            std::visit([&](const auto& span) {
                if constexpr (std::is_same_v<typename std::decay_t<decltype(span)>::value_type, std::int16_t>)
                    ints.insert(ints.end(), span.begin(), span.end());
            }, block.samples);
    }
    if (stream.is_int16())
        return ints;
    return floats;
}

// A loud sine on a DC offset of its own in each channel, long enough for
// several blocks and an odd rest.
std::vector<float> offset_sine(int channels)
{
    std::vector<float> samples = sine_samples({.frequency = 997.0, .peak_dbfs = -3.0, .seconds = 1.0,
                                               .sample_rate = 40001, .channels = channels});
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = samples[i] * 0.8f + 0.1f - 0.07f * static_cast<float>(i % static_cast<size_t>(channels));
    return samples;
}

}  // namespace

// Each channel loses its own offset: left +0.01 and right -0.01 are both
// removed (one mean over both channels, zero, would leave them), and an
// offset on one channel never reaches the other.
TEST(GainedStream, RemovesEachChannelsOwnMean)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        float left;
        float right;
    } cases[] = {{"opposite", 0.01f, -0.01f}, {"left only", 0.0214f, 0.0f}, {"equal", 0.25f, 0.25f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples;
        for (int i = 0; i < 1000; ++i)
            samples.insert(samples.end(), {c.left, c.right});
        const QString path = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".wav"));
        ASSERT_TRUE(write_wav(path, SampleBlock{std::span<const float>(samples), 2}, 48000, SF_FORMAT_FLOAT).isEmpty());
        QString error;
        const auto stream = GainedStream::open(path, 13.74, std::nullopt, &error);
        ASSERT_TRUE(stream) << error.toStdString();
        const auto out = stream_all(*stream, nullptr);
        for (const float x : std::get<std::vector<float>>(out))
            ASSERT_EQ(x, 0.0f);
    }
}

// The block a file is measured and written as follows its subtype: dithered
// 16-bit integers for 16-bit files, 32-bit floats for every other.
TEST(GainedStream, OutputBlockFollowsTheSourceSubtype)
{
    QTemporaryDir dir;
    const struct {
        int subtype;
        bool int16;
    } cases[] = {{SF_FORMAT_PCM_16, true}, {SF_FORMAT_PCM_24, false}, {SF_FORMAT_PCM_32, false},
                 {SF_FORMAT_FLOAT, false}, {SF_FORMAT_DOUBLE, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subtype);
        const QString path = dir.filePath(QStringLiteral("s%1.wav").arg(c.subtype));
        ASSERT_TRUE(write_samples_wav(path, {0.5f, -0.5f}, 1, 44100, c.subtype));
        QString error;
        const auto stream = GainedStream::open(path, 0.0, std::nullopt, &error);
        ASSERT_TRUE(stream) << error.toStdString();
        EXPECT_EQ(stream->is_int16(), c.int16);
        ASSERT_TRUE(stream->next());
        const SampleBlock block = stream->output();
        EXPECT_EQ(std::holds_alternative<std::span<const std::int16_t>>(block.samples), c.int16);
        EXPECT_EQ(std::holds_alternative<std::span<const float>>(block.samples), !c.int16);
        EXPECT_EQ(block.frames(), 2);
    }
}

TEST(GainedStream, BlocksHoldWhatTheWholeFileRoutineGives)
{
    QTemporaryDir dir;
    FixedDither dither(0.3);
    for (const int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE}) {
        for (const int channels : {1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << "subtype " << subtype << ", channels " << channels);
            const QString path = dir.filePath(QStringLiteral("f%1_%2.wav").arg(subtype).arg(channels));
            ASSERT_TRUE(write_samples_wav(path, offset_sine(channels), channels, 40001, subtype));

            const auto whole = read_with_gain(path, 3.7);
            ASSERT_TRUE(whole.audio);
            const OutputBlock expected = make_output_block(*whole.audio, &dither);

            QString error;
            const auto stream = GainedStream::open(path, 3.7, std::nullopt, &error);
            ASSERT_TRUE(stream) << error.toStdString();
            EXPECT_EQ(stream->format(), whole.audio->format);
            EXPECT_EQ(stream->sample_rate(), 40001);
            const auto read = read_audio_float(path);
            EXPECT_EQ(stream->means(), channel_means(read.audio->samples, channels));  // to the last bit

            const auto streamed = stream_all(*stream, &dither);
            if (subtype == SF_FORMAT_PCM_16)
                EXPECT_EQ(std::get<std::vector<std::int16_t>>(streamed), std::get<std::vector<std::int16_t>>(expected.samples));
            else
                EXPECT_EQ(std::get<std::vector<float>>(streamed), std::get<std::vector<float>>(expected.samples));

            // Read again from the start: the same blocks.
            ASSERT_TRUE(stream->rewind());
            EXPECT_EQ(stream_all(*stream, &dither), streamed);
        }
    }

    QString error;
    EXPECT_FALSE(GainedStream::open(dir.filePath(QStringLiteral("none.wav")), 0.0, std::nullopt, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Error opening '"))) << error.toStdString();
}

TEST(GainedStream, AKnownMeanServesOnlyTheFileAsItWasWhenTaken)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(write_samples_wav(path, offset_sine(2), 2, 40001, SF_FORMAT_PCM_24));
    const std::vector<double> true_means = channel_means(read_audio_float(path).audio->samples, 2);
    const auto stamp = file_stamp(path);
    ASSERT_TRUE(stamp);
    const std::vector<double> known{0.25, -0.25};

    QString error;
    EXPECT_EQ(GainedStream::open(path, 0.0, SampleMean{known, *stamp}, &error)->means(), known);

    FileStamp other = *stamp;
    other.modified_ms -= 1000;
    EXPECT_EQ(GainedStream::open(path, 0.0, SampleMean{known, other}, &error)->means(), true_means);

    // Rewritten with other samples: the old stamp no longer matches.
    ASSERT_TRUE(write_samples_wav(path, offset_sine(2), 2, 40001, SF_FORMAT_PCM_16));
    EXPECT_NE(GainedStream::open(path, 0.0, SampleMean{known, *stamp}, &error)->means(), known);
}

// Every path of the 16-bit conversion rounds an exact half to the even
// neighbour: 2.5 to 2, 3.5 to 4, -2.5 to -2. Three channels of zeros whose
// known means make each sample such a half (with the dither drawn as 0), in
// lengths that leave 0 to 3 samples to the narrower paths.
TEST(GainedStream, ExactHalvesRoundToEvenOnEveryPath)
{
    struct Guard {
        ~Guard()
        {
            set_dither_path(DitherPath::Widest);
            set_zero_dither(false);
        }
    } guard;
    set_zero_dither(true);
    const std::vector<double> halves{2.5, 3.5, -2.5};
    const std::vector<std::int16_t> rounded{2, 4, -2};
    std::vector<double> means;
    for (const double y : halves) {
        means.push_back(-(y / 32767.0));
        ASSERT_EQ((0.0 - means.back()) * 1.0 * 32767.0, y) << "an exact half";
    }
    QTemporaryDir dir;
    for (const DitherPath path : {DitherPath::Widest, DitherPath::Sse2, DitherPath::Scalar}) {
        set_dither_path(path);
        for (const int frames : {1, 2, 3, 4, 257}) {
            SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(path) << ", frames " << frames);
            const QString file = dir.filePath(QStringLiteral("zeros%1.wav").arg(frames));
            ASSERT_TRUE(write_samples_wav(file, std::vector<float>(static_cast<size_t>(frames) * 3, 0.0f), 3, 44100,
                                          SF_FORMAT_PCM_16));
            QString error;
            const auto stream = GainedStream::open(file, 0.0, SampleMean{means, *file_stamp(file)}, &error);
            ASSERT_TRUE(stream) << error.toStdString();
            const auto out = std::get<std::vector<std::int16_t>>(stream_all(*stream, nullptr));
            ASSERT_EQ(out.size(), static_cast<size_t>(frames) * 3);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], rounded[i % 3]) << "sample " << i;
        }
    }
}

TEST(GainedStream, AToneFarBelowOneStepKeepsItsLevelAndShapeOnEveryPath)
{
    struct PathGuard {
        ~PathGuard() { set_dither_path(DitherPath::Widest); }
    } guard;
    // A 16-bit tone at -20 dBFS taken down by 50 dB: a 1 kHz tone at -70
    // dBFS, about ten steps high, on 16 bits.
    constexpr int rate = 48000;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(write_sine_wav(path, {.frequency = 1000, .peak_dbfs = -20, .seconds = 2, .sample_rate = rate, .channels = 1},
                               SF_FORMAT_PCM_16));
    const double amplitude = std::pow(10.0, -70.0 / 20.0);
    for (const DitherPath path_kind : {DitherPath::Widest, DitherPath::Sse2, DitherPath::Scalar}) {
        set_dither_path(path_kind);
        QString error;
        const auto stream = GainedStream::open(path, -50.0, std::nullopt, &error);
        ASSERT_TRUE(stream) << error.toStdString();
        const auto out = std::get<std::vector<std::int16_t>>(stream_all(*stream, nullptr));
        std::vector<double> back(out.size());
        for (std::size_t i = 0; i < back.size(); ++i)
            back[i] = out[i] / 32767.0;
        const double fundamental = component_amplitude(back, 1000.0, rate);
        EXPECT_NEAR(to_db(fundamental / amplitude), 0.0, 0.1) << "path " << int(path_kind);
        EXPECT_LT(to_db(component_amplitude(back, 3000.0, rate) / fundamental), -55.0) << "path " << int(path_kind);
    }
}

TEST(GainedStream, DefaultDitherIsTriangularAndIndependentFromSampleToSample)
{
    // Half the file one step above zero, half one step below: the mean is 0,
    // and the gain puts every sample a whole 16-bit output step from zero.
    // y = 1 + d * 32767/32768 rounds to 2 when d > 0.50002 (one time in
    // eight for a triangular d), to 0 when d < -0.50002, else to 1; below
    // zero likewise. Samples that shared a draw would show it in how often
    // neighbours are both 2: 1/64 when independent, 1/8 when not. The odd
    // length takes the last samples through the narrower paths.
    constexpr int count = 400003;
    std::vector<float> samples(count);
    for (int i = 0; i < count; ++i)
        samples[i] = (i < count / 2 ? 1.0f : -1.0f) / 32768.0f;
    samples[count - 1] = 0.0f;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("half.wav"));
    ASSERT_TRUE(write_samples_wav(path, samples, 1, 44100, SF_FORMAT_PCM_16));

    const double gain_db = 20.0 * std::log10(32768.0 / 32767.0);
    QString error;
    const auto stream = GainedStream::open(path, gain_db, std::nullopt, &error);
    ASSERT_TRUE(stream) << error.toStdString();
    ASSERT_EQ(stream->means(), std::vector<double>{0.0});
    const auto out = std::get<std::vector<std::int16_t>>(stream_all(*stream, nullptr));
    ASSERT_EQ(out.size(), static_cast<size_t>(count));

    const int half = count / 2;
    int ups = 0, downs = 0;
    int both[5] = {};
    for (int i = 0; i < count - 1; ++i) {
        if (i < half) {
            ASSERT_TRUE(out[i] >= 0 && out[i] <= 2) << i << ": " << out[i];
            ups += out[i] == 2;
            for (int distance = 1; distance <= 4; ++distance)
                both[distance] += out[i] == 2 && i + distance < half && out[i + distance] == 2;
        } else {
            ASSERT_TRUE(out[i] >= -2 && out[i] <= 0) << i << ": " << out[i];
            downs += out[i] == -2;
        }
    }
    EXPECT_NEAR(static_cast<double>(ups) / half, 0.125, 0.005);
    EXPECT_NEAR(static_cast<double>(downs) / (count - 1 - half), 0.125, 0.005);
    for (int distance = 1; distance <= 4; ++distance)
        EXPECT_NEAR(static_cast<double>(both[distance]) / half, 1.0 / 64.0, 0.002) << "distance " << distance;

    // Two reads of the same file never share their dither.
    ASSERT_TRUE(stream->rewind());
    EXPECT_NE(std::get<std::vector<std::int16_t>>(stream_all(*stream, nullptr)), out);
}

TEST(GainedStream, DefaultDitherKeepsEverySampleWithinItsRangeOnEveryPath)
{
    // A varied signal, and lengths that leave 0 to 7 samples after the
    // widest path's groups of four: a sample taken from the wrong place or
    // lane lands far outside the one step of dither either way.
    struct PathGuard {
        ~PathGuard() { set_dither_path(DitherPath::Widest); }
    } guard;
    QTemporaryDir dir;
    const double gain_db = 3.0;
    const double gain = std::pow(10.0, gain_db / 20.0);
    for (const DitherPath path : {DitherPath::Widest, DitherPath::Sse2, DitherPath::Scalar}) {
        set_dither_path(path);
        for (const int channels : {1, 2, 3, 6}) {
            for (int extra = 0; extra < 8; ++extra) {
                SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(path) << ", channels " << channels
                                                  << ", extra " << extra);
                const int frames = 1000 / channels + extra;
                std::vector<float> samples(static_cast<size_t>(frames * channels));
                // Each channel on an offset of its own, which a mean taken
                // from the wrong channel would show.
                for (size_t i = 0; i < samples.size(); ++i)
                    samples[i] = static_cast<float>(
                        std::round(9000.0 * std::sin(0.37 * static_cast<double>(i * i % 1013)) + 4000.0 * static_cast<double>(i % static_cast<size_t>(channels)))
                        / 32768.0);
                const QString file = dir.filePath(QStringLiteral("v.wav"));
                ASSERT_TRUE(write_samples_wav(file, samples, channels, 44100, SF_FORMAT_PCM_16));

                QString error;
                const auto stream = GainedStream::open(file, gain_db, std::nullopt, &error);
                ASSERT_TRUE(stream) << error.toStdString();
                const auto out = std::get<std::vector<std::int16_t>>(stream_all(*stream, nullptr));
                ASSERT_EQ(out.size(), samples.size());
                for (size_t i = 0; i < out.size(); ++i) {
                    const double exact =
                        (static_cast<double>(samples[i]) - stream->means()[i % static_cast<size_t>(channels)]) * gain * 32767.0;
                    ASSERT_LT(std::fabs(out[i] - exact), 2.0) << "sample " << i;
                }
            }
        }
    }
}
