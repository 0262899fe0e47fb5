#include "gain_processing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

    std::uint64_t state(int i) const { return _state[i]; }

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

#if defined(__SSE2__)
// xoshiro256** twice over, one generator in each 64-bit lane of the SSE2
// registers, so that the dither of two samples comes from one pass of the
// generator's arithmetic. SSE2 has no 64-bit multiply; *5 and *9 are a shift
// and an add.
class PairedXoshiro256StarStar {
public:
    PairedXoshiro256StarStar(std::uint64_t seed_a, std::uint64_t seed_b)
    {
        const Xoshiro256StarStar a(seed_a), b(seed_b);
        __m128i* words[4] = {&_s0, &_s1, &_s2, &_s3};
        for (int i = 0; i < 4; ++i)
            *words[i] = _mm_set_epi64x(static_cast<long long>(b.state(i)), static_cast<long long>(a.state(i)));
    }

    // Two triangular values on (-1, 1): the difference of two 31-bit uniform
    // values from each lane's output. Exact in double precision.
    __m128d triangular()
    {
        const __m128i times5 = _mm_add_epi64(_mm_slli_epi64(_s1, 2), _s1);
        const __m128i rotated = _mm_or_si128(_mm_slli_epi64(times5, 7), _mm_srli_epi64(times5, 57));
        const __m128i bits = _mm_add_epi64(_mm_slli_epi64(rotated, 3), rotated);
        const __m128i t = _mm_slli_epi64(_s1, 17);
        _s2 = _mm_xor_si128(_s2, _s0);
        _s3 = _mm_xor_si128(_s3, _s1);
        _s1 = _mm_xor_si128(_s1, _s2);
        _s0 = _mm_xor_si128(_s0, _s3);
        _s2 = _mm_xor_si128(_s2, t);
        _s3 = _mm_or_si128(_mm_slli_epi64(_s3, 45), _mm_srli_epi64(_s3, 19));

        const __m128i high = _mm_srli_epi64(bits, 33);
        const __m128i low = _mm_and_si128(bits, _mm_set1_epi64x(0x7fffffff));
        const __m128i difference = _mm_sub_epi64(high, low);  // fits 32 bits with its sign
        const __m128i pair = _mm_shuffle_epi32(difference, _MM_SHUFFLE(2, 0, 2, 0));
        return _mm_mul_pd(_mm_cvtepi32_pd(pair), _mm_set1_pd(0x1p-31));
    }

private:
    __m128i _s0, _s1, _s2, _s3;
};

PairedXoshiro256StarStar& thread_paired_generator()
{
    thread_local PairedXoshiro256StarStar generator{
        (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}(),
        (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
    return generator;
}
#endif

// The gain routine's 16-bit output for stored 16-bit samples, in place: each
// sample becomes the dithered conversion of (its float read - mean) * gain,
// computed as dithered_int16_into computes it. `dither` null: the default source.
void dither_pcm16_in_place(std::vector<std::int16_t>& samples, double mean, double gain, DitherSource* dither)
{
    auto value = [&samples, mean, gain](std::size_t i) { return (pcm16_to_double(samples[i]) - mean) * gain; };
#if defined(__SSE2__)
    if (!dither) {
        // Two samples at a time, with the same operations in the same order
        // as the scalar conversion; clamping before the truncation gives what
        // clamping after it gives for any y. The generator is copied in and
        // out: the stores into the samples would otherwise keep it in memory.
        PairedXoshiro256StarStar generator = thread_paired_generator();
        const __m128d unit = _mm_set1_pd(0x1p-15);
        const __m128d mean2 = _mm_set1_pd(mean);
        const __m128d gain2 = _mm_set1_pd(gain);
        const __m128d scale = _mm_set1_pd(DITHER_SCALE);
        const __m128d multiplier = _mm_set1_pd(INT16_OUTPUT_MULTIPLIER);
        const __m128d lowest = _mm_set1_pd(-32768.0);
        const __m128d highest = _mm_set1_pd(32767.0);
        const std::size_t n = samples.size();
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            std::int32_t two;
            std::memcpy(&two, samples.data() + i, sizeof two);
            const __m128i packed = _mm_cvtsi32_si128(two);
            const __m128i widened = _mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16);
            const __m128d x = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(_mm_cvtepi32_pd(widened), unit), mean2), gain2);
            __m128d y = _mm_mul_pd(_mm_add_pd(x, _mm_mul_pd(generator.triangular(), scale)), multiplier);
            y = _mm_min_pd(_mm_max_pd(y, lowest), highest);
            const __m128i truncated = _mm_cvttpd_epi32(y);
            two = _mm_cvtsi128_si32(_mm_packs_epi32(truncated, truncated));
            std::memcpy(samples.data() + i, &two, sizeof two);
        }
        if (i < n) {
            double d[2];
            _mm_storeu_pd(d, generator.triangular());
            const double y = (value(i) + d[0] * DITHER_SCALE) * INT16_OUTPUT_MULTIPLIER;
            samples[i] = static_cast<std::int16_t>(std::clamp(std::trunc(y), -32768.0, 32767.0));
        }
        thread_paired_generator() = generator;
        return;
    }
#endif
    dithered_int16_into(samples, samples.size(), value, dither);
}

template <typename Value>
std::vector<std::int16_t> dithered_int16(std::size_t count, Value&& value, DitherSource* dither)
{
    std::vector<std::int16_t> out = whole_file_buffer<std::int16_t>(count);
    dithered_int16_into(out, count, value, dither);
    return out;
}

// The mean that sample_mean gives, for stored 16-bit samples. Their float
// reads are multiples of 2^-15 no larger than 1, so every running sum of
// fewer than 2^38 of them is a multiple of 2^-15 smaller than 2^38, which a
// double holds exactly: the sum in file order is the exact sum, which
// integers give in any order and at a fraction of the time.
double pcm16_mean(const std::vector<std::int16_t>& samples)
{
    if (samples.empty())
        return 0.0;
    if (samples.size() >= (std::size_t{1} << 38)) {
        double sum = 0.0;
        for (const std::int16_t x : samples)
            sum += pcm16_to_double(x);
        return sum / static_cast<double>(samples.size());
    }
    std::int64_t sum = 0;
    for (const std::int16_t x : samples)
        sum += x;
    return static_cast<double>(sum) * 0x1p-15 / static_cast<double>(samples.size());
}

// sample_mean of a file's float read, where the subtype allows a faster
// route to the same bits: 24-bit samples read as multiples of 2^-23 no larger
// than 1, so below 2^30 samples every partial sum, in whatever grouping, is
// exact, and four running sums (which the processor adds side by side) give
// what one gives.
double float_read_mean(const std::vector<float>& samples, int subtype)
{
    if (subtype != SF_FORMAT_PCM_24 || samples.empty() || samples.size() >= (std::size_t{1} << 30))
        return sample_mean(samples);
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    const std::size_t n = samples.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        sums[0] += static_cast<double>(samples[i]);
        sums[1] += static_cast<double>(samples[i + 1]);
        sums[2] += static_cast<double>(samples[i + 2]);
        sums[3] += static_cast<double>(samples[i + 3]);
    }
    for (; i < n; ++i)
        sums[0] += static_cast<double>(samples[i]);
    return ((sums[0] + sums[1]) + (sums[2] + sums[3])) / static_cast<double>(n);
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
        const double mean = pcm16_mean(audio.samples);
        const double gain = linear_gain(gain_db);
        dither_pcm16_in_place(audio.samples, mean, gain, dither);
        result.output =
            GainedOutput{OutputBlock{std::move(audio.samples), audio.channels}, audio.sample_rate, audio.format};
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

    const double mean = float_read_mean(audio.samples, audio.format & SF_FORMAT_SUBMASK);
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
