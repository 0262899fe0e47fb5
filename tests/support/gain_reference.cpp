/*
 * Computes the expected result of a gain run with the whole file in memory. read_with_gain loads
 * the samples, subtracts what channel_means finds and scales them; make_output_block then turns
 * the doubles into 16-bit or float samples, which view hands on as a SampleBlock.
 */
#include "gain_reference.h"

#include <algorithm>
#include <cmath>

namespace tonvale::testing {

GainedAudioResult read_with_gain(const QString& path, double gain_db)
{
    GainedAudioResult result;
    AudioReadResult read = read_audio_float(path);
    if (!read.audio) {
        result.error = read.error;
        return result;
    }
    GainedAudio gained;
    gained.channels = read.audio->channels;
    gained.sample_rate = read.audio->sample_rate;
    gained.format = read.audio->format;
    const std::vector<double> means = channel_means(read.audio->samples, read.audio->channels);
    // Decibels of amplitude: 20 dB gives a factor of 10, 0 dB a factor of 1.
    const double gain = std::pow(10.0, gain_db / 20.0);
    for (std::size_t i = 0; i < read.audio->samples.size(); ++i)
        gained.samples.push_back((static_cast<double>(read.audio->samples[i]) - means[i % means.size()]) * gain);
    result.audio = std::move(gained);
    return result;
}

// Needs at least one channel, as the channel count serves as a divisor; empty input gives a mean
// of 0 for each channel.
std::vector<double> channel_means(std::span<const float> samples, int channels)
{
    std::vector<double> sums(static_cast<std::size_t>(channels), 0.0);
    for (std::size_t i = 0; i < samples.size(); ++i)
        sums[i % sums.size()] += static_cast<double>(samples[i]);
    const std::size_t frames = samples.size() / sums.size();
    for (double& sum : sums)
        sum = frames == 0 ? 0.0 : sum / static_cast<double>(frames);
    return sums;
}

SampleBlock OutputBlock::view() const
{
    // The span points into this block's own buffer, so the block must outlive its use.
    return std::visit(
        [this](const auto& buffer) -> SampleBlock {
            using T = typename std::decay_t<decltype(buffer)>::value_type;
            return SampleBlock{std::span<const T>(buffer), channels};
        },
        samples);
}

OutputBlock make_output_block(const GainedAudio& audio, DitherSource* dither)
{
    const int subtype = audio.format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_PCM_16) {
        // TPDF dither of one 16-bit step (2^-15 of full scale) for each unit
        // the source draws, scaled to 32767, rounded to the nearest step
        // (halves to even) and held to the 16-bit range; written out here
        // rather than taken from the program.
        std::vector<std::int16_t> out;
        out.reserve(audio.samples.size());
        for (const double x : audio.samples) {
            const double draw = dither ? dither->next() : 0.0;
            // Without dither, 0.5 becomes 16383.5 and rounds to 16384, while 1.2 is held at 32767.
            // The clamp must come before the cast, which is undefined for values outside the
            // 16-bit range.
            const double y = std::clamp((x + draw / 32768.0) * 32767.0, -32768.0, 32767.0);
            out.push_back(static_cast<std::int16_t>(std::nearbyint(y)));
        }
        return OutputBlock{std::move(out), audio.channels};
    }
    std::vector<float> out;
    out.reserve(audio.samples.size());
    // Nothing is clamped here, so peaks above 1.0 survive.
    for (const double x : audio.samples)
        out.push_back(static_cast<float>(x));
    return OutputBlock{std::move(out), audio.channels};
}

}  // namespace tonvale::testing
