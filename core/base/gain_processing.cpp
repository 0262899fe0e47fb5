#include "base/gain_processing.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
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

// Each channel's mean laid out for interleaved samples of whole frames:
// pattern(c) points at the means of consecutive samples from one of channel
// c on, for at least four samples, so that vector code loads them as it
// loads the samples.
class ChannelMeans {
public:
    explicit ChannelMeans(const std::vector<double>& means)
        : _channels(std::max<std::size_t>(means.size(), 1)), _pattern(_channels + 4, 0.0)
    {
        for (std::size_t i = 0; i < _pattern.size() && !means.empty(); ++i)
            _pattern[i] = means[i % means.size()];
    }

    const double* pattern(std::size_t channel) const { return _pattern.data() + channel; }
    // The channel of the sample `samples` after one of `channel`.
    std::size_t advance(std::size_t channel, std::size_t samples) const
    {
        channel += samples;
        if (samples <= 4) {
            while (channel >= _channels)
                channel -= _channels;
            return channel;
        }
        return channel % _channels;
    }

private:
    std::size_t _channels;
    std::vector<double> _pattern;
};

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
                       [](double x) { return static_cast<T>(round_to_whole(std::clamp(x, lo, hi))); });
    }
    return out;
}

// The dithered 16-bit conversion of `count` samples into `out`, sample i
// being value(i). value(i) may read out[i] itself: it is read before it is
// overwritten, and nothing else is.
template <typename Value, typename Draw>
void dithered_int16_into(std::span<std::int16_t> out, std::size_t count, Value&& value, Draw&& draw)
{
    for (std::size_t i = 0; i < count; ++i) {
        const double y = (value(i) + draw() * DITHER_SCALE) * INT16_OUTPUT_MULTIPLIER;
        // Round to the nearest step (halves to even, the default rounding
        // mode) and hold to the 16-bit range: a sample pushed past full scale
        // must not wrap to the other sign. Rounding, not truncation: after
        // the dither, truncating would add half a step of bias that follows
        // the signal's sign and a dead zone two steps wide around zero.
        out[i] = static_cast<std::int16_t>(round_to_whole(std::clamp(y, -32768.0, 32767.0)));
    }
}

template <typename Value>
void dithered_int16_into(std::span<std::int16_t> out, std::size_t count, Value&& value, DitherSource* dither)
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

// Draws nothing: every dither value is 0, for tests of the rounding.
struct ZeroPairDither {
    __m128d triangular() { return _mm_setzero_pd(); }
};

PairedXoshiro256StarStar& thread_paired_generator()
{
    thread_local PairedXoshiro256StarStar generator{
        (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}(),
        (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
    return generator;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define TONVALE_AVX2_DITHER 1
// The same conversion four samples at a time, on processors with AVX2: one
// xoshiro256** generator in each of four 64-bit lanes. Built for AVX2 alone
// (no FMA), so every product and sum is rounded on its own exactly as in
// the scalar conversion.
#define TONVALE_AVX2 __attribute__((target("avx2")))

class QuadXoshiro256StarStar {
public:
    TONVALE_AVX2 QuadXoshiro256StarStar()
    {
        std::uint64_t words[4][4];
        for (auto& lane : words) {
            const Xoshiro256StarStar seeded((static_cast<std::uint64_t>(std::random_device{}()) << 32)
                                            ^ std::random_device{}());
            for (int i = 0; i < 4; ++i)
                lane[i] = seeded.state(i);
        }
        _s[0] = _mm256_set_epi64x(words[3][0], words[2][0], words[1][0], words[0][0]);
        _s[1] = _mm256_set_epi64x(words[3][1], words[2][1], words[1][1], words[0][1]);
        _s[2] = _mm256_set_epi64x(words[3][2], words[2][2], words[1][2], words[0][2]);
        _s[3] = _mm256_set_epi64x(words[3][3], words[2][3], words[1][3], words[0][3]);
    }

    // Four triangular values on (-1, 1), made as the paired generator makes two.
    TONVALE_AVX2 __m256d triangular()
    {
        const __m256i times5 = _mm256_add_epi64(_mm256_slli_epi64(_s[1], 2), _s[1]);
        const __m256i rotated = _mm256_or_si256(_mm256_slli_epi64(times5, 7), _mm256_srli_epi64(times5, 57));
        const __m256i bits = _mm256_add_epi64(_mm256_slli_epi64(rotated, 3), rotated);
        const __m256i t = _mm256_slli_epi64(_s[1], 17);
        _s[2] = _mm256_xor_si256(_s[2], _s[0]);
        _s[3] = _mm256_xor_si256(_s[3], _s[1]);
        _s[1] = _mm256_xor_si256(_s[1], _s[2]);
        _s[0] = _mm256_xor_si256(_s[0], _s[3]);
        _s[2] = _mm256_xor_si256(_s[2], t);
        _s[3] = _mm256_or_si256(_mm256_slli_epi64(_s[3], 45), _mm256_srli_epi64(_s[3], 19));

        const __m256i high = _mm256_srli_epi64(bits, 33);
        const __m256i low = _mm256_and_si256(bits, _mm256_set1_epi64x(0x7fffffff));
        const __m256i difference = _mm256_sub_epi64(high, low);  // fits 32 bits with its sign
        const __m256i packed = _mm256_permutevar8x32_epi32(difference, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
        return _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(packed)), _mm256_set1_pd(0x1p-31));
    }

private:
    __m256i _s[4];
};

// Draws nothing: every dither value is 0, for tests of the rounding.
struct ZeroQuadDither {
    TONVALE_AVX2 __m256d triangular() { return _mm256_setzero_pd(); }
};

// Every sample but the last n % 4; returns how many it converted. The
// generator is taken by value and handed back: the stores into the samples
// would otherwise keep it in memory.
template <typename Generator>
TONVALE_AVX2 std::size_t dither_pcm16_avx2(std::span<const std::int16_t> in, std::span<std::int16_t> out,
                                           const ChannelMeans& means, double gain, Generator& stored)
{
    Generator generator = stored;
    const __m256d unit = _mm256_set1_pd(0x1p-15);
    std::size_t phase = 0;
    const __m256d gain4 = _mm256_set1_pd(gain);
    const __m256d scale = _mm256_set1_pd(DITHER_SCALE);
    const __m256d multiplier = _mm256_set1_pd(INT16_OUTPUT_MULTIPLIER);
    const __m256d lowest = _mm256_set1_pd(-32768.0);
    const __m256d highest = _mm256_set1_pd(32767.0);
    const std::size_t n = in.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::int64_t four;
        std::memcpy(&four, in.data() + i, sizeof four);
        const __m128i widened = _mm_cvtepi16_epi32(_mm_cvtsi64_si128(four));
        const __m256d mean4 = _mm256_loadu_pd(means.pattern(phase));
        phase = means.advance(phase, 4);
        const __m256d x = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(widened), unit), mean4), gain4);
        __m256d y = _mm256_mul_pd(_mm256_add_pd(x, _mm256_mul_pd(generator.triangular(), scale)), multiplier);
        y = _mm256_min_pd(_mm256_max_pd(y, lowest), highest);
        // Converts with the current rounding mode: to nearest, halves to even.
        const __m128i rounded = _mm256_cvtpd_epi32(y);
        four = _mm_cvtsi128_si64(_mm_packs_epi32(rounded, rounded));
        std::memcpy(out.data() + i, &four, sizeof four);
    }
    stored = generator;
    return i;
}

bool has_avx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

std::atomic<DitherPath> dither_path{DitherPath::Widest};
// Tests of the conversion's rounding make every path's default dither 0.
std::atomic<bool> zero_dither{false};

#if defined(__SSE2__)
// Two samples at a time, with the same operations in the same order as the
// scalar conversion; clamping before the rounding gives what clamping after
// it gives for any y. `phase` is the channel of in[0]; `value` gives the
// exact value of one sample, for the last one of an odd count.
template <typename Value, typename Generator>
void dither_pcm16_sse2(std::span<const std::int16_t> in, std::span<std::int16_t> out, const ChannelMeans& means,
                       double gain, std::size_t phase, Value&& value, Generator& stored)
{
    const std::size_t n = in.size();
    // The generator is copied in and out: the stores into the samples would
    // otherwise keep it in memory.
    Generator generator = stored;
    std::size_t lane_phase = phase;
    const __m128d unit = _mm_set1_pd(0x1p-15);
    const __m128d gain2 = _mm_set1_pd(gain);
    const __m128d scale = _mm_set1_pd(DITHER_SCALE);
    const __m128d multiplier = _mm_set1_pd(INT16_OUTPUT_MULTIPLIER);
    const __m128d lowest = _mm_set1_pd(-32768.0);
    const __m128d highest = _mm_set1_pd(32767.0);
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        std::int32_t two;
        std::memcpy(&two, in.data() + i, sizeof two);
        const __m128i packed = _mm_cvtsi32_si128(two);
        const __m128i widened = _mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16);
        const __m128d mean2 = _mm_loadu_pd(means.pattern(lane_phase));
        lane_phase = means.advance(lane_phase, 2);
        const __m128d x = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(_mm_cvtepi32_pd(widened), unit), mean2), gain2);
        __m128d y = _mm_mul_pd(_mm_add_pd(x, _mm_mul_pd(generator.triangular(), scale)), multiplier);
        y = _mm_min_pd(_mm_max_pd(y, lowest), highest);
        const __m128i rounded = _mm_cvtpd_epi32(y);
        two = _mm_cvtsi128_si32(_mm_packs_epi32(rounded, rounded));
        std::memcpy(out.data() + i, &two, sizeof two);
    }
    if (i < n) {
        double d[2];
        _mm_storeu_pd(d, generator.triangular());
        const double y = (value(i) + d[0] * DITHER_SCALE) * INT16_OUTPUT_MULTIPLIER;
        out[i] = static_cast<std::int16_t>(round_to_whole(std::clamp(y, -32768.0, 32767.0)));
    }
    stored = generator;
}
#endif

// The gain routine's 16-bit output for stored 16-bit samples (whole frames
// of interleaved channels): out[i] becomes the dithered conversion of (the
// float read of in[i] - its channel's mean) * gain, computed as
// dithered_int16_into computes it. `in` and `out` may be the same samples.
// `dither` null: the default source.
void dither_pcm16(std::span<const std::int16_t> in, std::span<std::int16_t> out, const ChannelMeans& means,
                  double gain, DitherSource* dither)
{
    // `in` and `out` lose the samples a wider path converted, and `phase`
    // is the channel of the first that remains; `value` reads what remains.
    std::size_t phase = 0;
    auto value = [&in, &means, &phase, gain](std::size_t i) {
        return (pcm16_to_double(in[i]) - *means.pattern(means.advance(phase, i))) * gain;
    };
    std::size_t n = in.size();
#if defined(TONVALE_AVX2_DITHER)
    if (!dither && dither_path == DitherPath::Widest && has_avx2()) {
        thread_local QuadXoshiro256StarStar quad;
        ZeroQuadDither zero;
        const std::size_t done = zero_dither ? dither_pcm16_avx2(in, out, means, gain, zero)
                                             : dither_pcm16_avx2(in, out, means, gain, quad);
        in = in.subspan(done);
        out = out.subspan(done);
        n -= done;
        phase = means.advance(0, done);
    }
#endif
#if defined(__SSE2__)
    if (!dither && dither_path != DitherPath::Scalar) {
        if (zero_dither) {
            ZeroPairDither zero;
            dither_pcm16_sse2(in, out, means, gain, phase, value, zero);
        } else {
            dither_pcm16_sse2(in, out, means, gain, phase, value, thread_paired_generator());
        }
        return;
    }
#endif
    if (zero_dither) {
        dithered_int16_into(out, n, value, [] { return 0.0; });
        return;
    }
    dithered_int16_into(out, n, value, dither);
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

// The one gain step of the system: double precision, the channel's mean
// first, then gain.
inline double remove_mean_and_gain(float sample, double mean, double gain)
{
    return (static_cast<double>(sample) - mean) * gain;
}

// out[i] = convert(remove_mean_and_gain(in[i], its channel's mean, gain))
// over `count` samples of whole frames.
template <typename Out, typename Convert>
void gain_frames(const float* in, Out* out, std::size_t count, const std::vector<double>& means, double gain,
                 Convert&& convert)
{
    const std::size_t channels = std::max<std::size_t>(means.size(), 1);
    if (channels == 1) {
        const double mean = means.empty() ? 0.0 : means[0];
        for (std::size_t i = 0; i < count; ++i)
            out[i] = convert(remove_mean_and_gain(in[i], mean, gain));
    } else if (channels == 2) {
        const double left = means[0];
        const double right = means[1];
        for (std::size_t i = 0; i + 1 < count; i += 2) {
            out[i] = convert(remove_mean_and_gain(in[i], left, gain));
            out[i + 1] = convert(remove_mean_and_gain(in[i + 1], right, gain));
        }
    } else {
        for (std::size_t i = 0; i < count; i += channels)
            for (std::size_t c = 0; c < channels && i + c < count; ++c)
                out[i + c] = convert(remove_mean_and_gain(in[i + c], means[c], gain));
    }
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

void set_dither_path(DitherPath path)
{
    dither_path = path;
}

void set_zero_dither(bool zero)
{
    zero_dither = zero;
}

void dither_to_int16(std::span<const double> in, std::span<std::int16_t> out, DitherSource* dither)
{
    dithered_int16_into(out, in.size(), [in](std::size_t i) { return in[i]; }, dither);
}

namespace {

// Small enough for a block to stay in the cache from reading to writing.
constexpr sf_count_t STREAM_BLOCK_FRAMES = 16384;

}  // namespace

std::unique_ptr<GainedStream> GainedStream::open(const QString& path, double gain_db,
                                                 const std::optional<SampleMean>& known_mean, QString* error)
{
    // Taken before the first read: a change made while this stream reads
    // leaves a stamp of its own behind, and the mean is not trusted again.
    const std::optional<FileStamp> stamp = file_stamp(path);
    SoundFileInfo info;
    SndfileHandle file = open_for_reading(path, &info, error);
    if (!file)
        return nullptr;
    std::unique_ptr<GainedStream> stream(new GainedStream(std::move(file), info, linear_gain(gain_db)));
    stream->_stamp = stamp;
    stream->_path = path;

    if (known_mean && stamp && known_mean->stamp == *stamp
        && known_mean->values.size() == static_cast<std::size_t>(info.channels)) {
        stream->_means = known_mean->values;
        return stream;
    }
    SampleMeanSum sum(info.subtype(), info.frames * info.channels, info.channels);
    while (const std::size_t count = stream->read_block()) {
        if (stream->is_int16())
            sum.add(std::span<const std::int16_t>(stream->_raw_int16.data(), count));
        else
            sum.add(std::span<const float>(stream->_raw_float.data(), count));
    }
    stream->_means = sum.means();
    if (!stream->_error.isEmpty()) {
        *error = stream->_error;
        return nullptr;
    }
    if (!stream->rewind()) {
        *error = QStringLiteral("Error reading '%1': %2").arg(path, sndfile_error(stream->_file.get()));
        return nullptr;
    }
    return stream;
}

GainedStream::GainedStream(SndfileHandle file, const SoundFileInfo& info, double gain)
    : _file(std::move(file)), _info(info), _gain(gain)
{
    const auto size = static_cast<std::size_t>(STREAM_BLOCK_FRAMES) * static_cast<std::size_t>(std::max(info.channels, 1));
    if (is_int16()) {
        _raw_int16.resize(size);
        _out_int16.resize(size);
    } else {
        _raw_float.resize(size);
        _out_float.resize(size);
    }
}

std::size_t GainedStream::read_block()
{
    const sf_count_t wanted = std::min<sf_count_t>(STREAM_BLOCK_FRAMES, _info.frames - _frames_read);
    if (wanted <= 0)
        return 0;
    const sf_count_t read = is_int16() ? sf_readf_short(_file.get(), _raw_int16.data(), wanted)
                                       : sf_readf_float(_file.get(), _raw_float.data(), wanted);
    // A file whose header promises more than it holds yields what is there;
    // a read that fails is an error, not an early end.
    if (read <= 0) {
        if (sf_error(_file.get()) != SF_ERR_NO_ERROR)
            _error = QStringLiteral("Error reading '%1': %2").arg(_path, sndfile_error(_file.get()));
        return 0;
    }
    _frames_read += read;
    return static_cast<std::size_t>(read) * static_cast<std::size_t>(_info.channels);
}

bool GainedStream::next()
{
    _count = read_block();
    _exact_ready = false;
    return _count > 0;
}

void GainedStream::pass_unchanged()
{
    _unchanged = true;
    _gain = 1.0;
    std::fill(_means.begin(), _means.end(), 0.0);
    _exact_ready = false;
}

SampleBlock GainedStream::output(DitherSource* dither)
{
    if (is_int16() && _unchanged)
        return SampleBlock{std::span<const std::int16_t>(_raw_int16.data(), _count), _info.channels};
    if (is_int16()) {
        const std::span<std::int16_t> out(_out_int16.data(), _count);
        dither_pcm16(std::span<const std::int16_t>(_raw_int16.data(), _count), out, ChannelMeans(_means), _gain, dither);
        return SampleBlock{std::span<const std::int16_t>(out), _info.channels};
    }
    if (_wants_exact_output()) {
        // The block is needed in both forms: the doubles are worked out once.
        exact_output();
        for (std::size_t i = 0; i < _count; ++i)
            _out_float[i] = static_cast<float>(_out_double[i]);
    } else {
        gain_frames(_raw_float.data(), _out_float.data(), _count, _means, _gain,
                    [](double x) { return static_cast<float>(x); });
    }
    return SampleBlock{std::span<const float>(_out_float.data(), _count), _info.channels};
}

bool GainedStream::_wants_exact_output() const
{
    return _info.subtype() == SF_FORMAT_PCM_24 || _info.subtype() == SF_FORMAT_PCM_32;
}

SampleBlock GainedStream::exact_output()
{
    if (!_exact_ready) {
        _out_double.resize(_count);
        gain_frames(_raw_float.data(), _out_double.data(), _count, _means, _gain, [](double x) { return x; });
        _exact_ready = true;
    }
    return SampleBlock{std::span<const double>(_out_double.data(), _count), _info.channels};
}

bool GainedStream::rewind()
{
    _frames_read = 0;
    _count = 0;
    _exact_ready = false;
    _error.clear();
    return sf_seek(_file.get(), 0, SEEK_SET) == 0;
}

}  // namespace tonvale
