/*
 * Finds the quiet stretches at the start and end of a recording and writes a copy without them.
 * `trim_silence` reads the file and passes its samples to `find_trim_points`, which asks
 * `detect_silence_boundaries` for one silent-or-sound flag per overlapping frame and turns the
 * first and last sound frames into cut positions. Silence between two sounds stays, since only the
 * outer edges are cut. Positions count samples per channel, so they are multiplied by the channel
 * count before they index the interleaved data. The analysis reports bad settings by throwing;
 * `trim_silence` turns that into a printed line and an empty result.
 */
#include "silence_trimmer.h"

#include "audio_file.h"
#include "number_format.h"
#include "output_sink.h"
#include "sound_format_names.h"
#include "wav_metadata.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace tonvale {

namespace {

// Counts beyond 2^53 lose their meaning as doubles anyway; capping them keeps
// every later product of counts and hops inside 64 bits.
constexpr double COUNT_LIMIT = 9007199254740992.0;

std::int64_t to_count(double value)
{
    // `std::clamp` passes NaN through, and casting NaN to an integer is undefined, so it becomes 0
    // first. Infinities end at the limit, and fractions are cut towards zero: 12.9 gives 12, -0.5
    // gives 0.
    if (std::isnan(value))
        return 0;
    return static_cast<std::int64_t>(std::trunc(std::clamp(value, -COUNT_LIMIT, COUNT_LIMIT)));
}

void print_failure(const QString& error)
{
    print_line(QStringLiteral("    Error: Silence trimming failed - ") + error);
}

}  // namespace

SilenceTrimmer::SilenceTrimmer(const TrimSettings& settings, bool verbose, std::function<bool()> cancel_callback)
    : _settings(settings)
    , _verbose(verbose)
    , _cancel_callback(std::move(cancel_callback))
{
}

// Flags each frame by its RMS level over all channels together, then turns silent runs that are
// too short back into sound. Input shorter than one frame returns no flags, but `frame_size` and
// `hop` are already set.
SilenceFrames SilenceTrimmer::detect_silence_boundaries(std::span<const float> samples, int channels,
                                                        int sample_rate) const
{
    if (channels < 1 || sample_rate < 1)
        throw std::invalid_argument("No audio channels or sample rate to analyse");

    // A settings file can hold any numbers: a frame or hop below one sample
    // would leave the frame walk without a step, and two negative factors
    // would even make a positive hop over a negative frame.
    const double frame_samples = std::trunc(_settings.frame_length * sample_rate);
    // Written as a negated comparison so that NaN is refused too. A frame length of 0.00002 s at
    // 44100 Hz is 0.88 samples, truncates to 0 and throws.
    if (!(frame_samples >= 1.0))
        throw std::invalid_argument(QStringLiteral("Analysis frame is below one sample (frame length %1s at %2 Hz)")
                                        .arg(shortest_number(_settings.frame_length))
                                        .arg(sample_rate)
                                        .toStdString());
    // Taken from the truncated frame: 0.05 s at 44100 Hz gives 2205 samples, and an overlap of 0.5
    // gives a hop of 1102. An overlap of 1.0 gives 0 and is refused; a negative one passes and
    // leaves gaps between frames.
    const double hop_samples = std::trunc(frame_samples * (1.0 - _settings.hop_overlap));
    if (!(hop_samples >= 1.0))
        throw std::invalid_argument(QStringLiteral("Analysis hop is below one sample (frame of %1 samples, hop overlap %2)")
                                        .arg(to_count(frame_samples))
                                        .arg(shortest_number(_settings.hop_overlap))
                                        .toStdString());

    SilenceFrames frames;
    frames.frame_size = to_count(frame_samples);
    frames.hop = to_count(hop_samples);
    const auto C = static_cast<std::int64_t>(channels);
    const auto L = static_cast<std::int64_t>(samples.size()) / C;
    const std::int64_t F = frames.frame_size;
    const std::int64_t H = frames.hop;
    if (L < F)
        return frames;
    // Only frames that fit completely are counted. With L = 44100, F = 2205 and H = 1102 this is
    // 41895 / 1102 + 1 = 39.
    const std::int64_t N = (L - F) / H + 1;

    // Energy per hop-long block, summed up front: a frame is then a handful
    // of whole blocks plus a partial one, whatever the overlap.
    const std::int64_t blocks = L / H;
    // Entry b holds the energy of the first b blocks, so the difference of two entries is the
    // energy of the blocks between them. Samples after the last whole block are not in here; the
    // partial sums below read them directly.
    std::vector<double> cumulative(static_cast<size_t>(blocks) + 1, 0.0);
    auto energy = [&](std::int64_t from, std::int64_t count) {
        double sum = 0.0;
        for (const float s : samples.subspan(static_cast<size_t>(from * C), static_cast<size_t>(count * C)))
            sum += static_cast<double>(s) * static_cast<double>(s);
        return sum;
    };
    for (std::int64_t b = 0; b < blocks; ++b)
        cumulative[static_cast<size_t>(b) + 1] = cumulative[static_cast<size_t>(b)] + energy(b * H, H);

    // A frame of 2205 samples with a hop of 1102 is 2 whole blocks plus 1 sample. Since frame k
    // ends within L, `k + whole` never exceeds `blocks`, and the partial piece stays inside the
    // samples.
    const std::int64_t whole = F / H;
    const std::int64_t partial = F % H;
    // Decibels to linear amplitude, to match the RMS it is compared with: -40 dB becomes 0.01.
    const double threshold = std::pow(10.0, _settings.silence_threshold_db / 20.0);
    const double values_per_frame = static_cast<double>(F) * static_cast<double>(C);
    frames.silent.resize(static_cast<size_t>(N));
    for (std::int64_t k = 0; k < N; ++k) {
        double sum = cumulative[static_cast<size_t>(k + whole)] - cumulative[static_cast<size_t>(k)];
        if (partial > 0)
            sum += energy((k + whole) * H, partial);
        // Equal to the threshold is sound.
        frames.silent[static_cast<size_t>(k)] = std::sqrt(sum / values_per_frame) < threshold;
    }

    // Silent runs shorter than the minimum count as sound, at the edges too.
    const std::int64_t min_run = to_count(_settings.min_silence_duration * sample_rate / static_cast<double>(H));
    for (std::int64_t k = 0; k < N;) {
        if (!frames.silent[static_cast<size_t>(k)]) {
            ++k;
            continue;
        }
        // `end` stops one past the run, and the walk resumes there, so each run is judged once by
        // its full length.
        std::int64_t end = k;
        while (end < N && frames.silent[static_cast<size_t>(end)])
            ++end;
        if (end - k < min_run)
            std::fill(frames.silent.begin() + k, frames.silent.begin() + end, false);
        k = end;
    }
    return frames;
}

// Converts the flags to a half-open range [head, tail) in samples per channel, with 0 <= head <=
// tail <= L.
TrimPoints SilenceTrimmer::find_trim_points(std::span<const float> samples, int channels, int sample_rate) const
{
    // Must come before the division below: it throws when `channels` is below 1.
    const SilenceFrames frames = detect_silence_boundaries(samples, channels, sample_rate);
    const auto L = static_cast<std::int64_t>(samples.size()) / channels;
    const auto N = static_cast<std::int64_t>(frames.silent.size());
    const std::int64_t H = frames.hop;

    const auto first_sound = std::find(frames.silent.begin(), frames.silent.end(), false);
    const auto last_sound = std::find(frames.silent.rbegin(), frames.silent.rend(), false);
    // These values stand when no frame holds sound: nothing is cut at the head, and the range runs
    // for N hops, at most to L.
    std::int64_t head_frame = 0;
    std::int64_t tail_frame = N;
    if (first_sound != frames.silent.end()) {
        const std::int64_t f = first_sound - frames.silent.begin();
        // The reverse iterator counts from the end: with N = 100 and 5 silent frames at the end, g
        // is 94.
        const std::int64_t g = N - 1 - (last_sound - frames.silent.rbegin());
        // Keep durations become whole hops, rounded down. At 44100 Hz with a hop of 1102, 0.1 s is
        // 4 hops, so sound starting at frame 10 puts the head at frame 6, sample 6612.
        const std::int64_t head_keep = to_count(_settings.head_keep_duration * sample_rate / static_cast<double>(H));
        const std::int64_t tail_keep = to_count(_settings.tail_keep_duration * sample_rate / static_cast<double>(H));
        // Negative keep durations are not refused; they only make the kept
        // range shrink, down to nothing.
        head_frame = std::clamp<std::int64_t>(f - head_keep, 0, N);
        tail_frame = std::clamp<std::int64_t>(g + tail_keep, 0, N);
    }
    TrimPoints points;
    points.head = std::min(head_frame * H, L);
    // The tail is held at or above the head because the caller converts their difference to an
    // unsigned length.
    points.tail = std::max(std::min(tail_frame * H, L), points.head);
    return points;
}

std::optional<TrimInfo> SilenceTrimmer::trim_silence(const QString& input_path, const QString& output_path) const
{
    try {
        const AudioReadResult read = read_audio_float(input_path);
        if (!read.audio) {
            print_failure(read.error);
            return std::nullopt;
        }
        const AudioData& audio = *read.audio;
        const TrimPoints points = find_trim_points(audio.samples, audio.channels, audio.sample_rate);

        const auto C = static_cast<size_t>(audio.channels);
        // A view into `audio.samples`, not a copy, so `read` has to live until the writing is
        // done.
        const std::span<const float> kept = std::span<const float>(audio.samples)
                                                .subspan(static_cast<size_t>(points.head) * C,
                                                         static_cast<size_t>(points.tail - points.head) * C);
        const QString write_error = write_sound_file(output_path, SampleBlock{kept, audio.channels},
                                                     audio.sample_rate, audio.format);
        // An empty text means success. On failure the run stops before any tags are copied.
        if (!write_error.isEmpty()) {
            print_failure(QStringLiteral("File save failed: ") + write_error);
            return std::nullopt;
        }

        const QString format = sound_format_name(audio.format);
        const QString subtype = sound_subtype_name(audio.format);
        if (_verbose)
            print_line(QStringLiteral("    Preserved format: %1, %2, %3 Hz").arg(format, subtype).arg(audio.sample_rate));
        // A file without tags is trimmed all the same.
        simple_metadata_copy(input_path, output_path, _verbose);

        const double rate = audio.sample_rate;
        TrimInfo info;
        // For 480000 frames at 48000 Hz with head 24000 and tail 432000: 10 s original, 8.5 s new,
        // 0.5 s and 1.0 s removed, 15 % in all. A zero duration reports 0 % instead of dividing by
        // zero.
        info.original_duration = static_cast<double>(audio.frames) / rate;
        info.new_duration = static_cast<double>(points.tail - points.head) / rate;
        info.head_removed = static_cast<double>(points.head) / rate;
        info.tail_removed = static_cast<double>(audio.frames - points.tail) / rate;
        info.total_removed = info.head_removed + info.tail_removed;
        info.removal_percentage = info.original_duration > 0 ? info.total_removed / info.original_duration * 100.0 : 0.0;

        if (_verbose) {
            print_line(QStringLiteral("    Original file format: %1, %2").arg(format, subtype));
            print_line(QStringLiteral("    Sample rate: %1 Hz").arg(audio.sample_rate));
            print_line(cformat("    Original duration: %.2fs", info.original_duration));
            print_line(cformat("    New duration: %.2fs", info.new_duration));
            print_line(cformat("    Removed: Head %.2fs + Tail %.2fs = %.2fs", info.head_removed, info.tail_removed,
                               info.total_removed));
            print_line(cformat("    Removal rate: %.1f%%", info.removal_percentage));
        }
        return info;
    } catch (const std::exception& error) {
        // Refused frame or hop settings arrive here, so the caller sees an empty result and no
        // exception derived from `std::exception`.
        print_failure(QString::fromUtf8(error.what()));
    }
    return std::nullopt;
}

}  // namespace tonvale
