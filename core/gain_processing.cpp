#include "gain_processing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace tonvale {

namespace {

// One generator per thread: no locking, and independent sequences.
class ThreadLocalTriangular {
public:
    double next()
    {
        thread_local std::mt19937_64 generator{std::random_device{}()};
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        // The difference of two uniform values is triangular on (-1, 1) with its mode at 0.
        return uniform(generator) - uniform(generator);
    }
};

template <typename T>
std::vector<T> plain_conversion(const std::vector<double>& audio)
{
    std::vector<T> out(audio.size());
    if constexpr (std::is_floating_point_v<T>) {
        std::transform(audio.begin(), audio.end(), out.begin(), [](double x) { return static_cast<T>(x); });
    } else {
        static constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
        static constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
        std::transform(audio.begin(), audio.end(), out.begin(),
                       [](double x) { return static_cast<T>(std::clamp(std::trunc(x), lo, hi)); });
    }
    return out;
}

template <typename Draw>
std::vector<std::int16_t> dithered_int16(const std::vector<double>& audio, Draw&& draw)
{
    std::vector<std::int16_t> out(audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        const double y = (audio[i] + draw() * DITHER_SCALE) * INT16_OUTPUT_MULTIPLIER;
        // Truncate toward zero, then hold to the 16-bit range: a sample pushed
        // past full scale must not wrap to the other sign.
        out[i] = static_cast<std::int16_t>(std::clamp(std::trunc(y), -32768.0, 32767.0));
    }
    return out;
}

}  // namespace

SampleBuffer apply_triangular_dither(const std::vector<double>& audio_data, SampleType target_dtype,
                                     std::optional<int> original_subtype, DitherSource* dither)
{
    if (target_dtype == SampleType::Float64)
        return audio_data;
    if (target_dtype == SampleType::Float32 || original_subtype == SF_FORMAT_FLOAT)
        return plain_conversion<float>(audio_data);
    if (target_dtype == SampleType::Int16) {
        if (dither)
            return dithered_int16(audio_data, [dither] { return dither->next(); });
        ThreadLocalTriangular triangular;
        return dithered_int16(audio_data, [&triangular] { return triangular.next(); });
    }
    return plain_conversion<std::int32_t>(audio_data);
}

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
    gained.samples.assign(read.audio->samples.begin(), read.audio->samples.end());
    read.audio.reset();  // the float copy is not needed any more

    if (!gained.samples.empty()) {
        double sum = 0.0;
        for (const double x : gained.samples)
            sum += x;
        const double mean = sum / static_cast<double>(gained.samples.size());
        const double gain = std::pow(10.0, gain_db / 20.0);
        for (double& x : gained.samples)
            x = (x - mean) * gain;
    }
    result.audio = std::move(gained);
    return result;
}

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
    const int subtype = audio.format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_PCM_16)
        return OutputBlock{std::get<std::vector<std::int16_t>>(
                               apply_triangular_dither(audio.samples, SampleType::Int16, subtype, dither)),
                           audio.channels};
    return OutputBlock{std::get<std::vector<float>>(
                           apply_triangular_dither(audio.samples, SampleType::Float32, subtype, dither)),
                       audio.channels};
}

}  // namespace tonvale
