#include "engine/album_loudness.h"

#include "base/audio_file.h"
#include "engine/ffmpeg_measurement.h"

#include <soxr.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace tonvale {

namespace {

struct SoxrDeleter {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using SoxrHandle = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

const QString CANCELLED = QStringLiteral("Album loudness measurement cancelled");

// One file as it goes into the album's signal.
struct AlbumPart {
    QString path;
    SoundFileInfo info;
    std::int64_t frames_out = 0;  // at the album's rate
};

// The frames a file of `frames` at `rate` has at `album_rate`: what libsoxr's
// flushed stream gives, to a frame.
std::int64_t frames_at_rate(std::int64_t frames, int rate, int album_rate)
{
    if (rate == album_rate)
        return frames;
    return std::llround(static_cast<double>(frames) * album_rate / static_cast<double>(rate));
}

// A run's own limit is meant for one track of any usual length; an album gets
// it for each file, and for each ten minutes where files are longer than that.
int album_timeout(int track_timeout, qsizetype files, double seconds)
{
    constexpr double SECONDS_PER_LIMIT = 600.0;
    const double limits = std::max(static_cast<double>(files), std::ceil(seconds / SECONDS_PER_LIMIT));
    return static_cast<int>(std::min(static_cast<double>(track_timeout) * std::max(limits, 1.0), double(INT_MAX)));
}

constexpr std::size_t BLOCK_FRAMES = 16384;
// A block's worth from rates down to a sixth of the album's; from lower ones
// the stream takes a block in several calls.
constexpr std::size_t OUT_CAPACITY = BLOCK_FRAMES * 6;

// One file on its way into the album's signal: read a block at a time,
// resampled where its rate is not the album's, spread where it is mono among
// stereo, and cut or padded with silence to exactly `part.frames_out` frames
// (the stream may end a frame off; silence never passes the meter's gate).
class PartStream {
public:
    PartStream(const AlbumPart& part, int album_rate, int album_channels, bool mono_as_dual_mono, const BlockWriter& write)
        : _part(part)
        , _album_rate(album_rate)
        , _album_channels(album_channels)
        , _mono_scale(mono_as_dual_mono ? 1.0f : static_cast<float>(1.0 / std::sqrt(2.0)))
        , _write(write)
    {
    }

    // Opens the file and its resampler; an error text, empty on success.
    QString open()
    {
        QString error;
        _input = open_for_reading(_part.path, &_info, &error);
        if (!_input)
            return error;
        if (_info.channels != _part.info.channels || _info.sample_rate != _part.info.sample_rate)
            return QStringLiteral("'%1' changed while the album was measured").arg(_part.path);
        _channels = static_cast<std::size_t>(_info.channels);
        _width = static_cast<std::size_t>(_album_channels);
        if (_info.sample_rate != _album_rate) {
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            soxr_error_t failure = nullptr;
            _resampler.reset(soxr_create(_info.sample_rate, _album_rate, static_cast<unsigned>(_channels), &failure,
                                         &io, &quality, nullptr));
            if (failure || !_resampler)
                return QStringLiteral("Resampling failed: ") + QString::fromUtf8(failure ? failure : "no resampler");
        }
        _read_block.resize(BLOCK_FRAMES * _channels);
        _resampled.resize(_resampler ? OUT_CAPACITY * _channels : 0);
        _spread.resize(_width != _channels ? OUT_CAPACITY * _width : 0);
        return QString();
    }

    // Streams the whole file; an error text, empty on success.
    QString stream(const std::function<bool()>& cancelled)
    {
        for (;;) {
            if (cancelled())
                return CANCELLED;
            const sf_count_t read =
                sf_readf_float(_input.get(), _read_block.data(), static_cast<sf_count_t>(BLOCK_FRAMES));
            if (read <= 0)
                break;  // a file whose header promises more than it holds yields what is there
            const auto frames = static_cast<std::size_t>(read);
            const QString failure = _resampler ? resample(_read_block.data(), frames) : send_all(_read_block.data(), frames);
            if (!failure.isEmpty())
                return failure;
        }
        if (sf_error(_input.get()) != SF_ERR_NO_ERROR)
            return QStringLiteral("Error reading '%1': %2").arg(_part.path, sndfile_error(_input.get()));
        if (_resampler)
            if (QString failure = resample(nullptr, 0); !failure.isEmpty())
                return failure;
        std::fill(_read_block.begin(), _read_block.end(), 0.0f);
        while (_frames_sent < _part.frames_out) {
            const auto missing = static_cast<std::size_t>(
                std::min<std::int64_t>(_part.frames_out - _frames_sent, static_cast<std::int64_t>(BLOCK_FRAMES)));
            if (QString failure = send_all(_read_block.data(), missing); !failure.isEmpty())
                return failure;
        }
        return QString();
    }

private:
    // Hands `frames` of `samples` (the file's channels, the album's rate) on,
    // no further than the part's length.
    QString send(const float* samples, std::size_t frames)
    {
        frames = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(frames), _part.frames_out - _frames_sent));
        if (frames == 0)
            return QString();
        std::span<const float> block(samples, frames * _channels);
        if (_width != _channels) {
            // Mono among stereo, as it plays on both speakers, or with half
            // its power in each when it is measured as one channel.
            for (std::size_t frame = 0; frame < frames; ++frame)
                for (std::size_t channel = 0; channel < _width; ++channel)
                    _spread[frame * _width + channel] = samples[frame] * _mono_scale;
            block = std::span<const float>(_spread.data(), frames * _width);
        }
        _frames_sent += static_cast<std::int64_t>(frames);
        return _write(SampleBlock{block, _album_channels});
    }

    // Sends in pieces no larger than the spread buffer takes.
    QString send_all(const float* samples, std::size_t frames)
    {
        while (frames > 0) {
            const std::size_t piece = std::min(frames, OUT_CAPACITY);
            if (QString failure = send(samples, piece); !failure.isEmpty())
                return failure;
            samples += piece * _channels;
            frames -= piece;
        }
        return QString();
    }

    // Called with no block, the stream is flushed until it has nothing left.
    QString resample(const float* block, std::size_t frames)
    {
        for (;;) {
            std::size_t used = 0;
            std::size_t made = 0;
            if (const soxr_error_t failure = soxr_process(_resampler.get(), block, frames, block ? &used : nullptr,
                                                          _resampled.data(), OUT_CAPACITY, &made))
                return QStringLiteral("Resampling failed: ") + QString::fromUtf8(failure);
            if (QString failure = send_all(_resampled.data(), made); !failure.isEmpty())
                return failure;
            if (block) {
                block += used * _channels;
                frames -= used;
                if (frames == 0)
                    return QString();
            } else if (made == 0) {
                return QString();
            }
        }
    }

    const AlbumPart& _part;
    int _album_rate;
    int _album_channels;
    float _mono_scale;
    const BlockWriter& _write;
    SoundFileInfo _info;
    SndfileHandle _input;
    SoxrHandle _resampler;
    std::size_t _channels = 0;
    std::size_t _width = 0;
    std::vector<float> _read_block;
    std::vector<float> _resampled;
    std::vector<float> _spread;
    std::int64_t _frames_sent = 0;
};

// Streams one file into the album's signal; an error text, empty on success.
QString stream_part(const AlbumPart& part, int album_rate, int album_channels, bool mono_as_dual_mono,
                    const BlockWriter& write, const std::function<bool()>& cancelled)
{
    PartStream stream(part, album_rate, album_channels, mono_as_dual_mono, write);
    if (QString error = stream.open(); !error.isEmpty())
        return error;
    return stream.stream(cancelled);
}

AlbumLoudness failure(const QString& error)
{
    return AlbumLoudness{std::nullopt, error};
}

}  // namespace

AlbumLoudness measure_album_loudness(const QStringList& wav_paths, int timeout_seconds,
                                     const std::function<bool()>& cancel, bool mono_as_dual_mono)
{
    const auto cancelled = [&cancel] { return cancel && cancel(); };
    if (wav_paths.isEmpty())
        return failure(QStringLiteral("An album of no tracks has no loudness"));

    std::vector<AlbumPart> tracks;
    int album_channels = 0;
    for (const QString& path : wav_paths) {
        const SoundFileInfoResult examined = read_sound_file_info(path);
        if (!examined.info)
            return failure(examined.error);
        tracks.push_back(AlbumPart{path, *examined.info});
        album_channels = std::max(album_channels, examined.info->channels);
    }
    const int album_rate = tracks.front().info.sample_rate;

    // The speakers of the widest files, which all have to agree on them.
    std::vector<int> channel_map;
    bool map_taken = false;
    std::int64_t album_frames = 0;
    for (AlbumPart& track : tracks) {
        const int channels = track.info.channels;
        if (channels != album_channels && !(channels == 1 && album_channels == 2))
            return failure(QStringLiteral("The album's tracks of different channel counts cannot be measured as one"));
        if (channels == album_channels && album_channels > 2) {
            if (!map_taken)
                channel_map = track.info.channel_map;
            else if (track.info.channel_map != channel_map)
                return failure(QStringLiteral("The album's tracks of different speaker layouts cannot be measured as one"));
            map_taken = true;
        }
        track.frames_out = frames_at_rate(track.info.frames, track.info.sample_rate, album_rate);
        album_frames += track.frames_out;
    }
    if (cancelled())
        return failure(CANCELLED);

    const MeasuredSignal signal{album_channels, album_rate, true, album_frames, channel_map, mono_as_dual_mono};
    bool stopped = false;
    const Fill fill = [&](const BlockWriter& write) -> QString {
        for (const AlbumPart& track : tracks) {
            const QString error = stream_part(track, album_rate, album_channels, mono_as_dual_mono, write, cancelled);
            if (!error.isEmpty()) {
                stopped = error == CANCELLED;
                return error;
            }
        }
        return QString();
    };
    const double seconds = static_cast<double>(album_frames) / album_rate;
    const MeasurementOutcome outcome =
        measure_blocks(signal, fill, album_timeout(timeout_seconds, wav_paths.size(), seconds));
    if (stopped)
        return failure(CANCELLED);
    if (!outcome.measurement)
        return failure(outcome.error);
    switch (outcome.measurement->loudness_limit) {
    case MeterLimit::Floor:
        return failure(QStringLiteral("No part of the album is loud enough to be measured"));
    case MeterLimit::Top:
        return failure(QStringLiteral("The album is louder than the meter measures"));
    case MeterLimit::None:
        break;
    }
    return AlbumLoudness{outcome.measurement->integrated_lufs, QString()};
}

}  // namespace tonvale
