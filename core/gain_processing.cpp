#include "gain_processing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace tonvale {

namespace {

// xoshiro256** (Blackman and Vigna): every bit of its output is of full
// quality and it costs a few cycles a value, where the dither of an album
// asks for a hundred million of them.
class Xoshiro256StarStar {
public:
    explicit Xoshiro256StarStar(std::uint64_t seed)
    {
        // splitmix64 spreads one seed over the four state words.
        for (auto& word : _state) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }

    std::uint64_t operator()()
    {
        const std::uint64_t result = std::rotl(_state[1] * 5, 7) * 9;
        const std::uint64_t t = _state[1] << 17;
        _state[2] ^= _state[0];
        _state[3] ^= _state[1];
        _state[1] ^= _state[2];
        _state[0] ^= _state[3];
        _state[2] ^= t;
        _state[3] = std::rotl(_state[3], 45);
        return result;
    }

    // The difference of two independent uniform values on [0, 1), the two
    // halves of one output at 32 bits each: triangular on (-1, 1) with its
    // mode at 0, finer than a 16-bit step by far. Exact in double precision.
    double triangular()
    {
        const std::uint64_t bits = (*this)();
        const auto a = static_cast<std::int64_t>(bits >> 32);
        const auto b = static_cast<std::int64_t>(bits & 0xffffffffULL);
        return static_cast<double>(a - b) * 0x1p-32;
    }

private:
    std::uint64_t _state[4];
};

// One generator per thread: no locking, and independent sequences. Never
// seeded the same way twice.
Xoshiro256StarStar& thread_generator()
{
    thread_local Xoshiro256StarStar generator{(static_cast<std::uint64_t>(std::random_device{}()) << 32)
                                          ^ std::random_device{}()};
    return generator;
}

template <typename T>
std::vector<T> plain_conversion(const std::vector<double>& audio)
{
    std::vector<T> out = whole_file_buffer<T>(audio.size());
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

// The dithered 16-bit conversion of `count` samples into `out`, sample i
// being value(i). value(i) may read out[i] itself: it is read before it is
// overwritten, and nothing else is.
template <typename Value, typename Draw>
void dithered_int16_into(std::vector<std::int16_t>& out, std::size_t count, Value&& value, Draw&& draw)
{
    for (std::size_t i = 0; i < count; ++i) {
        const double y = (value(i) + draw() * DITHER_SCALE) * INT16_OUTPUT_MULTIPLIER;
        // Truncate toward zero, then hold to the 16-bit range: a sample pushed
        // past full scale must not wrap to the other sign.
        out[i] = static_cast<std::int16_t>(std::clamp(std::trunc(y), -32768.0, 32767.0));
    }
}

template <typename Value>
void dithered_int16_into(std::vector<std::int16_t>& out, std::size_t count, Value&& value, DitherSource* dither)
{
    if (dither) {
        dithered_int16_into(out, count, value, [dither] { return dither->next(); });
        return;
    }
    Xoshiro256StarStar& generator = thread_generator();
    dithered_int16_into(out, count, value, [&generator] { return generator.triangular(); });
}

template <typename Value>
std::vector<std::int16_t> dithered_int16(std::size_t count, Value&& value, DitherSource* dither)
{
    std::vector<std::int16_t> out = whole_file_buffer<std::int16_t>(count);
    dithered_int16_into(out, count, value, dither);
    return out;
}

double linear_gain(double gain_db)
{
    return std::pow(10.0, gain_db / 20.0);
}

// The one gain step of the system: double precision, mean first, then gain.
inline double remove_mean_and_gain(float sample, double mean, double gain)
{
    return (static_cast<double>(sample) - mean) * gain;
}

}  // namespace

SampleBuffer apply_triangular_dither(const std::vector<double>& audio_data, SampleType target_dtype,
                                     std::optional<int> original_subtype, DitherSource* dither)
{
    if (target_dtype == SampleType::Float64)
        return audio_data;
    if (target_dtype == SampleType::Float32 || original_subtype == SF_FORMAT_FLOAT)
        return plain_conversion<float>(audio_data);
    if (target_dtype == SampleType::Int16)
        return dithered_int16(audio_data.size(), [&audio_data](std::size_t i) { return audio_data[i]; }, dither);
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
    if (!read.audio->samples.empty()) {
        const double mean = sample_mean(read.audio->samples);
        const double gain = linear_gain(gain_db);
        gained.samples = whole_file_buffer<double>(read.audio->samples.size());
        std::transform(read.audio->samples.begin(), read.audio->samples.end(), gained.samples.begin(),
                       [mean, gain](float x) { return remove_mean_and_gain(x, mean, gain); });
    }
    result.audio = std::move(gained);
    return result;
}

double sample_mean(std::span<const float> samples)
{
    // One running sum in file order: the result must not depend on how the
    // work is split, or two runs would write different files.
    double sum = 0.0;
    for (const float x : samples)
        sum += static_cast<double>(x);
    return samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
}

GainedOutputResult read_output_block(const QString& path, double gain_db, DitherSource* dither)
{
    GainedOutputResult result;
    const SoundFileInfoResult examined = read_sound_file_info(path);
    if (examined.info && examined.info->subtype() == SF_FORMAT_PCM_16) {
        // 16-bit in, 16-bit out: the stored samples stand in for their float
        // reads (the same values to the last bit) and are dithered in place.
        Pcm16ReadResult read = read_audio_pcm16(path);
        if (!read.audio) {
            result.error = read.error;
            return result;
        }
        Pcm16Audio& audio = *read.audio;
        double sum = 0.0;
        for (const std::int16_t x : audio.samples)
            sum += pcm16_to_double(x);
        const double mean = audio.samples.empty() ? 0.0 : sum / static_cast<double>(audio.samples.size());
        const double gain = linear_gain(gain_db);
        std::vector<std::int16_t>& samples = audio.samples;
        dithered_int16_into(samples, samples.size(), [&samples, mean, gain](std::size_t i) {
            return (pcm16_to_double(samples[i]) - mean) * gain;
        }, dither);
        result.output = GainedOutput{OutputBlock{std::move(samples), audio.channels}, audio.sample_rate, audio.format};
        return result;
    }

    AudioReadResult read = read_audio_float(path);
    if (!read.audio) {
        result.error = read.error;
        return result;
    }
    AudioData& audio = *read.audio;
    GainedOutput output;
    output.sample_rate = audio.sample_rate;
    output.format = audio.format;
    output.block.channels = audio.channels;

    const double mean = sample_mean(audio.samples);
    const double gain = linear_gain(gain_db);
    auto gained = [&samples = audio.samples, mean, gain](std::size_t i) {
        return remove_mean_and_gain(samples[i], mean, gain);
    };
    if ((audio.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        output.block.samples = dithered_int16(audio.samples.size(), gained, dither);
    } else {
        for (std::size_t i = 0; i < audio.samples.size(); ++i)
            audio.samples[i] = static_cast<float>(gained(i));
        output.block.samples = std::move(audio.samples);
    }
    result.output = std::move(output);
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
