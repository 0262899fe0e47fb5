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
struct Track {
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

// Streams one file into the album's signal: read a block at a time,
// resampled where its rate is not the album's, spread where it is mono among
// stereo, and cut or padded with silence to exactly `track.frames_out`
// frames (the stream may end a frame off; silence never passes the meter's
// gate). Returns an error text, empty on success.
QString stream_track(const Track& track, int album_rate, int album_channels, const BlockWriter& write,
                     const std::function<bool()>& cancelled)
{
    SoundFileInfo info;
    QString error;
    const SndfileHandle input = open_for_reading(track.path, &info, &error);
    if (!input)
        return error;
    if (info.channels != track.info.channels || info.sample_rate != track.info.sample_rate)
        return QStringLiteral("'%1' changed while the album was measured").arg(track.path);
    const auto channels = static_cast<std::size_t>(info.channels);
    const auto width = static_cast<std::size_t>(album_channels);

    SoxrHandle resampler;
    if (info.sample_rate != album_rate) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t failure = nullptr;
        resampler.reset(soxr_create(info.sample_rate, album_rate, static_cast<unsigned>(channels), &failure, &io,
                                    &quality, nullptr));
        if (failure || !resampler)
            return QStringLiteral("Resampling failed: ") + QString::fromUtf8(failure ? failure : "no resampler");
    }

    constexpr std::size_t BLOCK_FRAMES = 16384;
    // A block's worth from rates down to a sixth of the album's; from lower
    // ones the stream takes a block in several calls.
    constexpr std::size_t OUT_CAPACITY = BLOCK_FRAMES * 6;
    std::vector<float> read_block(BLOCK_FRAMES * channels);
    std::vector<float> resampled(resampler ? OUT_CAPACITY * channels : 0);
    std::vector<float> spread(width != channels ? OUT_CAPACITY * width : 0);
    std::int64_t frames_sent = 0;

    // Hands `frames` of `samples` (the file's channels, the album's rate) on,
    // no further than the track's length.
    auto send = [&](const float* samples, std::size_t frames) -> QString {
        frames = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(frames), track.frames_out - frames_sent));
        if (frames == 0)
            return QString();
        std::span<const float> block(samples, frames * channels);
        if (width != channels) {
            // Mono among stereo: half the power in each channel.
            const float scale = static_cast<float>(1.0 / std::sqrt(2.0));
            for (std::size_t frame = 0; frame < frames; ++frame)
                for (std::size_t channel = 0; channel < width; ++channel)
                    spread[frame * width + channel] = samples[frame] * scale;
            block = std::span<const float>(spread.data(), frames * width);
        }
        frames_sent += static_cast<std::int64_t>(frames);
        return write(SampleBlock{block, album_channels});
    };
    // Sends in pieces no larger than the spread buffer takes.
    auto send_all = [&](const float* samples, std::size_t frames) -> QString {
        while (frames > 0) {
            const std::size_t piece = std::min(frames, OUT_CAPACITY);
            if (QString failure = send(samples, piece); !failure.isEmpty())
                return failure;
            samples += piece * channels;
            frames -= piece;
        }
        return QString();
    };
    // Called with no block, the stream is flushed until it has nothing left.
    auto resample = [&](const float* block, std::size_t frames) -> QString {
        for (;;) {
            std::size_t used = 0;
            std::size_t made = 0;
            if (const soxr_error_t failure = soxr_process(resampler.get(), block, frames, block ? &used : nullptr,
                                                          resampled.data(), OUT_CAPACITY, &made))
                return QStringLiteral("Resampling failed: ") + QString::fromUtf8(failure);
            if (QString failure = send_all(resampled.data(), made); !failure.isEmpty())
                return failure;
            if (block) {
                block += used * channels;
                frames -= used;
                if (frames == 0)
                    return QString();
            } else if (made == 0) {
                return QString();
            }
        }
    };

    for (;;) {
        if (cancelled())
            return CANCELLED;
        const sf_count_t read = sf_readf_float(input.get(), read_block.data(), static_cast<sf_count_t>(BLOCK_FRAMES));
        if (read <= 0)
            break;  // a file whose header promises more than it holds yields what is there
        const auto frames = static_cast<std::size_t>(read);
        const QString failure = resampler ? resample(read_block.data(), frames) : send_all(read_block.data(), frames);
        if (!failure.isEmpty())
            return failure;
    }
    if (sf_error(input.get()) != SF_ERR_NO_ERROR)
        return QStringLiteral("Error reading '%1': %2").arg(track.path, sndfile_error(input.get()));
    if (resampler)
        if (QString failure = resample(nullptr, 0); !failure.isEmpty())
            return failure;
    std::fill(read_block.begin(), read_block.end(), 0.0f);
    while (frames_sent < track.frames_out) {
        const auto missing = static_cast<std::size_t>(std::min<std::int64_t>(
            track.frames_out - frames_sent, static_cast<std::int64_t>(BLOCK_FRAMES)));
        if (QString failure = send_all(read_block.data(), missing); !failure.isEmpty())
            return failure;
    }
    return QString();
}

AlbumLoudness failure(const QString& error)
{
    return AlbumLoudness{std::nullopt, error};
}

}  // namespace

AlbumLoudness measure_album_loudness(const QStringList& wav_paths, int timeout_seconds,
                                     const std::function<bool()>& cancel)
{
    const auto cancelled = [&cancel] { return cancel && cancel(); };
    if (wav_paths.isEmpty())
        return failure(QStringLiteral("An album of no tracks has no loudness"));

    std::vector<Track> tracks;
    int album_channels = 0;
    for (const QString& path : wav_paths) {
        const SoundFileInfoResult examined = read_sound_file_info(path);
        if (!examined.info)
            return failure(examined.error);
        tracks.push_back(Track{path, *examined.info});
        album_channels = std::max(album_channels, examined.info->channels);
    }
    const int album_rate = tracks.front().info.sample_rate;

    // The speakers of the widest files, which all have to agree on them.
    std::vector<int> channel_map;
    bool map_taken = false;
    std::int64_t album_frames = 0;
    for (Track& track : tracks) {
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

    const MeasuredSignal signal{album_channels, album_rate, true, album_frames, channel_map};
    bool stopped = false;
    const Fill fill = [&](const BlockWriter& write) -> QString {
        for (const Track& track : tracks) {
            const QString error = stream_track(track, album_rate, album_channels, write, cancelled);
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
