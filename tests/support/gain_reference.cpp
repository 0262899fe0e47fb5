/*
 * Computes the expected result of a gain change with whole-file loops: read, find each channel's
 * mean, subtract it, scale, then convert to the sample type that gets written. Values stay in
 * double precision until make_output_block hands them to the dither routine.
 */
#include "gain_reference.h"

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
    const double gain = std::pow(10.0, gain_db / 20.0);
    // Samples are interleaved, so the remainder picks the channel: in stereo, sample 5 uses mean
    // 1. The mean goes before scaling, as it was taken at the source's level.
    for (std::size_t i = 0; i < read.audio->samples.size(); ++i)
        gained.samples.push_back((static_cast<double>(read.audio->samples[i]) - means[i % means.size()]) * gain);
    result.audio = std::move(gained);
    return result;
}

// Needs at least one channel, since the sums' size is a divisor. Stereo samples 1, 2, 3, 4 give
// sums 4 and 6 over two frames, so means 2 and 3; empty input gives zeros.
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

// The returned block only points into this object's buffer, so the OutputBlock must outlive it and
// stay unchanged.
SampleBlock OutputBlock::view() const
{
    return std::visit(
        [this](const auto& buffer) -> SampleBlock {
            using T = typename std::decay_t<decltype(buffer)>::value_type;
            return SampleBlock{std::span<const T>(buffer), channels};
        },
        samples);
}

OutputBlock make_output_block(const GainedAudio& audio, DitherSource* dither)
{
    // Masks off the container bits, so 16-bit sources match whatever their file type; other
    // subtypes, 24-bit included, become float.
    const int subtype = audio.format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_PCM_16)
        return OutputBlock{std::get<std::vector<std::int16_t>>(
                               apply_triangular_dither(audio.samples, SampleType::Int16, subtype, dither)),
                           audio.channels};
    return OutputBlock{std::get<std::vector<float>>(
                           apply_triangular_dither(audio.samples, SampleType::Float32, subtype, dither)),
                       audio.channels};
}

}  // namespace tonvale::testing
