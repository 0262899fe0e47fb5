#include "trimming/silence_trimmer.h"

#include "base/audio_file.h"
#include "base/number_format.h"
#include "base/output_sink.h"
#include "base/sound_format_names.h"
#include "metadata/wav_metadata.h"

#include <QDir>
#include <QFileInfo>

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
    if (std::isnan(value))
        return 0;
    return static_cast<std::int64_t>(std::trunc(std::clamp(value, -COUNT_LIMIT, COUNT_LIMIT)));
}

// The cause in libsndfile's words, without the path it names.
QString cause_of(const QString& error)
{
    const qsizetype at = error.lastIndexOf(QStringLiteral("': "));
    return at >= 0 ? error.mid(at + 3) : error;
}

}  // namespace

SilenceTrimmer::SilenceTrimmer(const TrimSettings& settings, bool verbose, std::function<bool()> cancel_callback,
                               const RunContext& ctx)
    : _settings(settings)
    , _verbose(verbose)
    , _cancel_callback(std::move(cancel_callback))
    , _ctx(ctx)
{
}

// The energy (sum of squares over all channels) of every hop-long block of a
// signal, and of the first `partial` frames of each block, taken from the
// signal in pieces of any length: a frame of the analysis is then a handful of
// whole blocks plus the start of one more, whatever the overlap. Each sum
// runs in sample order from zero, so it is the same to the last bit however
// the signal arrives.
class SilenceTrimmer::BlockEnergies {
public:
    BlockEnergies(int channels, std::int64_t frame_size, std::int64_t hop)
        : _channels(static_cast<std::size_t>(channels)), _frame_size(frame_size), _hop(hop), _partial(frame_size % hop)
    {
    }

    // `samples` hold whole frames.
    void add(std::span<const float> samples)
    {
        for (std::size_t i = 0; i + _channels <= samples.size(); i += _channels) {
            for (std::size_t c = 0; c < _channels; ++c)
                _running += static_cast<double>(samples[i + c]) * static_cast<double>(samples[i + c]);
            ++_frames;
            ++_in_block;
            if (_in_block == _partial)
                _starts.push_back(_running);
            if (_in_block == _hop) {
                _cumulative.push_back(_cumulative.back() + _running);
                _running = 0.0;
                _in_block = 0;
            }
        }
    }

    std::int64_t frames() const { return _frames; }
    std::int64_t frame_size() const { return _frame_size; }
    std::int64_t hop() const { return _hop; }
    std::int64_t partial() const { return _partial; }
    std::size_t channels() const { return _channels; }
    // Energy of blocks [0, b).
    double cumulative(std::int64_t b) const { return _cumulative[static_cast<std::size_t>(b)]; }
    // Energy of the first `partial` frames of block b.
    double start(std::int64_t b) const { return _starts[static_cast<std::size_t>(b)]; }

private:
    std::size_t _channels;
    std::int64_t _frame_size;
    std::int64_t _hop;
    std::int64_t _partial;
    std::int64_t _frames = 0;
    std::int64_t _in_block = 0;
    double _running = 0.0;
    std::vector<double> _cumulative{0.0};
    std::vector<double> _starts;
};

SilenceTrimmer::BlockEnergies SilenceTrimmer::start_energies(int channels, int sample_rate) const
{
    if (channels < 1 || sample_rate < 1)
        throw std::invalid_argument("No audio channels or sample rate to analyse");

    // A settings file can hold any numbers: a frame or hop below one sample
    // would leave the frame walk without a step, and two negative factors
    // would even make a positive hop over a negative frame.
    const double frame_samples = std::trunc(_settings.frame_length * sample_rate);
    if (!(frame_samples >= 1.0))
        throw std::invalid_argument(QStringLiteral("Analysis frame is below one sample (frame length %1s at %2 Hz)")
                                        .arg(shortest_number(_settings.frame_length))
                                        .arg(sample_rate)
                                        .toStdString());
    const double hop_samples = std::trunc(frame_samples * (1.0 - _settings.hop_overlap));
    if (!(hop_samples >= 1.0))
        throw std::invalid_argument(QStringLiteral("Analysis hop is below one sample (frame of %1 samples, hop overlap %2)")
                                        .arg(to_count(frame_samples))
                                        .arg(shortest_number(_settings.hop_overlap))
                                        .toStdString());
    return BlockEnergies(channels, to_count(frame_samples), to_count(hop_samples));
}

SilenceFrames SilenceTrimmer::silence_frames(const BlockEnergies& energies, int sample_rate) const
{
    SilenceFrames frames;
    frames.frame_size = energies.frame_size();
    frames.hop = energies.hop();
    const auto C = static_cast<std::int64_t>(energies.channels());
    const std::int64_t L = energies.frames();
    const std::int64_t F = frames.frame_size;
    const std::int64_t H = frames.hop;
    if (L < F)
        return frames;
    const std::int64_t N = (L - F) / H + 1;

    const std::int64_t whole = F / H;
    const std::int64_t partial = energies.partial();
    // At the level the file will be written at.
    const double threshold = std::pow(10.0, (_settings.silence_threshold_db - _settings.level_gain_db) / 20.0);
    const double values_per_frame = static_cast<double>(F) * static_cast<double>(C);
    frames.silent.resize(static_cast<size_t>(N));
    for (std::int64_t k = 0; k < N; ++k) {
        double sum = energies.cumulative(k + whole) - energies.cumulative(k);
        if (partial > 0)
            sum += energies.start(k + whole);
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
        std::int64_t end = k;
        while (end < N && frames.silent[static_cast<size_t>(end)])
            ++end;
        if (end - k < min_run)
            std::fill(frames.silent.begin() + k, frames.silent.begin() + end, false);
        k = end;
    }
    return frames;
}

TrimPoints SilenceTrimmer::trim_points(const SilenceFrames& frames, std::int64_t length, int sample_rate) const
{
    const std::int64_t L = length;
    const auto N = static_cast<std::int64_t>(frames.silent.size());
    const std::int64_t H = frames.hop;

    const auto first_sound = std::find(frames.silent.begin(), frames.silent.end(), false);
    const auto last_sound = std::find(frames.silent.rbegin(), frames.silent.rend(), false);
    std::int64_t head_frame = 0;
    std::int64_t tail_frame = N;
    if (first_sound != frames.silent.end()) {
        const std::int64_t f = first_sound - frames.silent.begin();
        const std::int64_t g = N - 1 - (last_sound - frames.silent.rbegin());
        const std::int64_t head_keep = to_count(_settings.head_keep_duration * sample_rate / static_cast<double>(H));
        const std::int64_t tail_keep = to_count(_settings.tail_keep_duration * sample_rate / static_cast<double>(H));
        // Negative keep durations are not refused; they only make the kept
        // range shrink, down to nothing.
        head_frame = std::clamp<std::int64_t>(f - head_keep, 0, N);
        tail_frame = std::clamp<std::int64_t>(g + tail_keep, 0, N);
    }
    TrimPoints points;
    points.head = std::min(head_frame * H, L);
    // Frames are whole frames: the samples after the last one (up to a hop)
    // were never analysed. A tail cut that reaches the last frame keeps the
    // file to its real end, so a track that ends in sound is not chopped.
    points.tail = std::max(N > 0 && tail_frame >= N ? L : std::min(tail_frame * H, L), points.head);
    return points;
}

SilenceFrames SilenceTrimmer::detect_silence_boundaries(std::span<const float> samples, int channels,
                                                        int sample_rate) const
{
    BlockEnergies energies = start_energies(channels, sample_rate);
    energies.add(samples);
    return silence_frames(energies, sample_rate);
}

TrimPoints SilenceTrimmer::find_trim_points(std::span<const float> samples, int channels, int sample_rate) const
{
    return trim_points(detect_silence_boundaries(samples, channels, sample_rate),
                       static_cast<std::int64_t>(samples.size()) / channels, sample_rate);
}

namespace {

// A fade over `frames` frames from `start`: rising (a fade-in) or falling.
// It acts on each channel's departure from its mean over the fade, so that
// a DC offset, which the gain stage removes later, is not turned into a
// ramp of its own.
struct EdgeFade {
    std::int64_t start = 0;
    std::int64_t frames = 0;
    bool rising = true;
    std::vector<double> means;

    // The raised-cosine weight at frame `position`, 1 outside the fade.
    double weight(std::int64_t position) const
    {
        const std::int64_t n = position - start;
        if (n < 0 || n >= frames)
            return 1.0;
        const double w = 0.5 - 0.5 * std::cos(M_PI * (static_cast<double>(n) + 0.5) / static_cast<double>(frames));
        return rising ? w : 1.0 - w;
    }
};

QString read_error(const QString& path, SNDFILE* file)
{
    return QStringLiteral("Error reading '%1': %2").arg(path, sndfile_error(file));
}

// The means of each channel over a fade's frames.
QString take_fade_means(SNDFILE* file, const QString& path, int channels, EdgeFade& fade)
{
    fade.means.assign(static_cast<std::size_t>(channels), 0.0);
    if (fade.frames <= 0)
        return QString();
    std::vector<float> samples(static_cast<std::size_t>(fade.frames) * static_cast<std::size_t>(channels));
    if (sf_seek(file, fade.start, SEEK_SET) != fade.start
        || sf_readf_float(file, samples.data(), fade.frames) != fade.frames)
        return read_error(path, file);
    for (std::size_t i = 0; i < samples.size(); ++i)
        fade.means[i % static_cast<std::size_t>(channels)] += samples[i];
    for (double& mean : fade.means)
        mean /= static_cast<double>(fade.frames);
    return QString();
}

// Copies frames [from, to) of a file into `writer`, a block at a time, with
// the fades given.
QString copy_frames(const QString& path, std::int64_t from, std::int64_t to, SoundFileWriter& writer,
                    EdgeFade fade_in, EdgeFade fade_out)
{
    SoundFileInfo info;
    QString error;
    SndfileHandle file = open_for_reading(path, &info, &error);
    if (!file)
        return error;
    for (EdgeFade* fade : {&fade_in, &fade_out})
        if (QString means_error = take_fade_means(file.get(), path, info.channels, *fade); !means_error.isEmpty())
            return means_error;
    if (sf_seek(file.get(), from, SEEK_SET) != from)
        return read_error(path, file.get());
    constexpr std::int64_t BLOCK_FRAMES = 16384;
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> block(static_cast<std::size_t>(BLOCK_FRAMES) * channels);
    for (std::int64_t position = from; position < to;) {
        const sf_count_t read = sf_readf_float(file.get(), block.data(), std::min(BLOCK_FRAMES, to - position));
        if (read <= 0)
            return read_error(path, file.get());
        for (const EdgeFade* fade : {&fade_in, &fade_out}) {
            const std::int64_t first = std::max(fade->start, position);
            const std::int64_t last = std::min(fade->start + fade->frames, position + read);
            for (std::int64_t p = first; p < last; ++p) {
                const double w = fade->weight(p);
                for (std::size_t c = 0; c < channels; ++c) {
                    float& x = block[static_cast<std::size_t>(p - position) * channels + c];
                    x = static_cast<float>(fade->means[c] + w * (static_cast<double>(x) - fade->means[c]));
                }
            }
        }
        error = writer.write(SampleBlock{
            std::span<const float>(block.data(), static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels)),
            info.channels});
        if (!error.isEmpty())
            return error;
        position += read;
    }
    return writer.close();
}

}  // namespace

std::optional<TrimInfo> SilenceTrimmer::trim_silence(const QString& input_path, const QString& output_path,
                                                     QString* why) const
{
    const auto failure = [this, why](const QString& error, const QString& reason) -> std::optional<TrimInfo> {
        _ctx.print_line(QStringLiteral("    Error: Silence trimming failed - ") + error);
        if (why)
            *why = reason;
        return std::nullopt;
    };
    try {
        // Two passes over the file, never all of it in memory: the energies
        // that place the cuts, then the copy of what lies between them.
        const SoundFileInfoResult examined = read_sound_file_info(input_path);
        if (!examined.info)
            return failure(examined.error, QStringLiteral("not a readable audio file: ") + cause_of(examined.error));
        BlockEnergies energies = start_energies(examined.info->channels, examined.info->sample_rate);
        const StreamReadResult read =
            read_audio_blocks<float>(input_path, [&](std::span<const float> block) { energies.add(block); });
        if (!read.info || read.info->channels != examined.info->channels
            || read.info->sample_rate != examined.info->sample_rate) {
            if (read.info)
                return failure(QStringLiteral("'%1' changed while it was read").arg(input_path),
                               QStringLiteral("changed while it was read"));
            return failure(read.error, QStringLiteral("not a readable audio file: ") + cause_of(read.error));
        }
        const SoundFileInfo audio{read.info->format, read.info->channels, read.info->sample_rate, read.frames,
                                  examined.info->channel_map};
        const TrimPoints points = trim_points(silence_frames(energies, audio.sample_rate), audio.frames, audio.sample_rate);

        QString write_error;
        // Only where something was cut: a file's own start and end stay.
        const std::int64_t fade_frames = std::min<std::int64_t>(
            std::llround(EDGE_FADE_SECONDS * audio.sample_rate), (points.tail - points.head) / 2);
        const EdgeFade fade_in{points.head, points.head > 0 ? fade_frames : 0, true, {}};
        const EdgeFade fade_out{points.tail - fade_frames, points.tail < audio.frames ? fade_frames : 0, false, {}};
        if (const auto writer = SoundFileWriter::create(
                output_path, audio.sample_rate, audio.channels, audio.format, PeakChunk::Write, &write_error,
                audio.channel_map,
                QStringLiteral("the trimmed copy in ") + QDir::toNativeSeparators(QFileInfo(output_path).absolutePath())))
            write_error = copy_frames(input_path, points.head, points.tail, *writer, fade_in, fade_out);
        if (!write_error.isEmpty())
            return failure(QStringLiteral("File save failed: ") + write_error,
                           QStringLiteral("its trimmed copy could not be written: ") + write_error);

        const QString format = sound_format_name(audio.format);
        const QString subtype = sound_subtype_name(audio.format);
        if (_verbose)
            _ctx.print_line(QStringLiteral("    Preserved format: %1, %2, %3 Hz").arg(format, subtype).arg(audio.sample_rate));
        // A file without tags is trimmed all the same.
        simple_metadata_copy(input_path, output_path, _verbose, _ctx);

        const double rate = audio.sample_rate;
        TrimInfo info;
        info.original_duration = static_cast<double>(audio.frames) / rate;
        info.new_duration = static_cast<double>(points.tail - points.head) / rate;
        info.head_removed = static_cast<double>(points.head) / rate;
        info.tail_removed = static_cast<double>(audio.frames - points.tail) / rate;
        info.total_removed = info.head_removed + info.tail_removed;
        info.removal_percentage = info.original_duration > 0 ? info.total_removed / info.original_duration * 100.0 : 0.0;

        if (_verbose) {
            _ctx.print_line(QStringLiteral("    Original file format: %1, %2").arg(format, subtype));
            _ctx.print_line(QStringLiteral("    Sample rate: %1 Hz").arg(audio.sample_rate));
            _ctx.print_line(cformat("    Original duration: %.2fs", info.original_duration));
            _ctx.print_line(cformat("    New duration: %.2fs", info.new_duration));
            _ctx.print_line(cformat("    Removed: Head %.2fs + Tail %.2fs = %.2fs", info.head_removed,
                                    info.tail_removed, info.total_removed));
            _ctx.print_line(cformat("    Removal rate: %.1f%%", info.removal_percentage));
        }
        return info;
    } catch (const std::exception& error) {
        return failure(QString::fromUtf8(error.what()), QString::fromUtf8(error.what()));
    }
}

}  // namespace tonvale
