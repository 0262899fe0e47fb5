#pragma once

#include <QString>

#include <sndfile.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace tonvale {

// A whole file's samples, interleaved (frame after frame, channel after channel).
struct AudioData {
    std::vector<float> samples;
    int channels = 0;
    int sample_rate = 0;
    std::int64_t frames = 0;
    int format = 0;  // libsndfile's container | subtype
};

struct AudioReadResult {
    std::optional<AudioData> audio;
    QString error;
};

// A view of interleaved samples of one of the types the measurement takes.
struct SampleBlock {
    std::variant<std::span<const float>, std::span<const double>, std::span<const std::int16_t>> samples;
    int channels = 1;

    std::int64_t frames() const;
};

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// Opens a sound file by a path of any characters (wide paths on Windows)
// and any length the system takes. On failure `error`, when given, says
// why ("Permission denied", or libsndfile's word on the content).
SndfileHandle open_sound_file(const QString& path, int mode, SF_INFO* info, QString* error = nullptr);

// libsndfile's own message for the last failure on `file` (or on opening).
QString sndfile_error(SNDFILE* file);

// Asks for huge pages behind a large block that is about to be filled. Whole
// files run to hundreds of megabytes, and on virtual machines faulting them in
// 4 KiB at a time can cost more than decoding the file. Only a hint.
void advise_huge_pages(void* data, std::size_t bytes);

// A zeroed block of `count` samples, backed by huge pages where the system
// offers them.
template <typename T>
std::vector<T> whole_file_buffer(std::size_t count)
{
    std::vector<T> buffer;
    buffer.reserve(count);
    advise_huge_pages(buffer.data(), count * sizeof(T));
    buffer.resize(count);
    return buffer;
}

// Reads every sample of a file as 32-bit float.
AudioReadResult read_audio_float(const QString& path);

// Whether a float file gets libsndfile's PEAK chunk (the largest sample of
// each channel). Files for other programs keep it; a scratch copy for FFmpeg,
// which does not read it, is spared the scan of every sample.
enum class PeakChunk { Write, Omit };

// A sound file written a block at a time: created (replacing any file of that
// name), given blocks in order, and closed, which completes its header.
// Integer subtypes clip samples beyond full scale instead of letting them
// wrap around to the opposite sign. Float samples written to 24-bit files are
// rounded to the nearest step (libsndfile's own conversion rounds down). The file is left as it stands when the
// writer is dropped unclosed.
class SoundFileWriter {
public:
    // Null, with the error in `error`, when the file cannot be created.
    // `channel_map` (one entry per channel, or empty) names the speakers in
    // the header where the container can hold them (extensible WAV). Error
    // texts name the file as `shown_as` ("the unified file in …"), or else
    // by its path in quotes: a staging file's own name means nothing to the
    // reader.
    static std::unique_ptr<SoundFileWriter> create(const QString& path, int sample_rate, int channels, int format,
                                                   PeakChunk peak_chunk, QString* error,
                                                   const std::vector<int>& channel_map = {},
                                                   const QString& shown_as = {});

    // Error texts, empty on success.
    QString write(const SampleBlock& block);
    QString close();
    // For compressed formats (FLAC), before the first block: libsndfile's
    // level from 0 (fastest) to 1 (smallest).
    QString set_compression_level(double level);

private:
    SoundFileWriter(QString shown, SndfileHandle file, int subtype)
        : _shown(std::move(shown)), _file(std::move(file)), _subtype(subtype)
    {
    }
    QString _write_rounded_pcm24(const SampleBlock& block);

    QString _shown;  // the file as error texts name it
    SndfileHandle _file;
    int _subtype;
    std::vector<int> _pcm24;  // the last block, rounded to 24 bits
};

// The header of a WAV file (`format`: SF_FORMAT_WAV or SF_FORMAT_WAVEX |
// SF_FORMAT_FLOAT or SF_FORMAT_PCM_16) as libsndfile writes it, without a
// PEAK chunk, its sizes set for `frames` frames: what precedes the samples
// when the file is sent as a stream rather than written. Empty, with the
// error in `error`, when libsndfile refuses the format.
QByteArray wav_stream_header(int sample_rate, int channels, int format, const std::vector<int>& channel_map,
                             std::int64_t frames, QString* error);

// Writes a sound file in libsndfile's `format` (container | subtype).
// Integer subtypes clip samples beyond full scale instead of letting them
// wrap around to the opposite sign. Returns an error text, empty on success.
QString write_sound_file(const QString& path, const SampleBlock& block, int sample_rate, int format,
                         PeakChunk peak_chunk = PeakChunk::Write);

// write_sound_file as WAV with the given subtype (SF_FORMAT_FLOAT, SF_FORMAT_PCM_16, ...).
QString write_wav(const QString& path, const SampleBlock& block, int sample_rate, int subtype);

// Container format and subtype of a sound file, without reading its samples.
struct SoundFileInfo {
    int format = 0;  // container | subtype
    int channels = 0;
    int sample_rate = 0;
    std::int64_t frames = 0;
    // The speaker of each channel (libsndfile's SF_CHANNEL_MAP_*), when the
    // file says (the channel mask of an extensible WAV); empty otherwise.
    std::vector<int> channel_map;

    int subtype() const { return format & SF_FORMAT_SUBMASK; }
    int container() const { return format & SF_FORMAT_TYPEMASK; }
};
struct SoundFileInfoResult {
    std::optional<SoundFileInfo> info;
    QString error;
};
SoundFileInfoResult read_sound_file_info(const QString& path);

// Opens a sound file for reading and describes it. Null, with "Error opening
// '{path}': {reason}" in `error`, when it cannot be opened.
SndfileHandle open_for_reading(const QString& path, SoundFileInfo* info, QString* error);

// Reads a file a block of frames at a time, as 32-bit floats or as 16-bit
// integers (Sample float or std::int16_t), handing each block (interleaved)
// to `consume` in file order: the file's information and the number of frames
// read, or no information and the error when the file cannot be opened. The
// blocks hold the samples that a whole-file read of the same type gives.
struct StreamReadResult {
    std::optional<SoundFileInfo> info;
    std::int64_t frames = 0;
    QString error;
};
template <typename Sample, typename Consume>
StreamReadResult read_audio_blocks(const QString& path, Consume&& consume);

// The exact value of libsndfile's float read of a 16-bit sample, widened.
// `x` rounded to the nearest whole number, halves to even, for |x| below
// 2^51: adding and taking away 1.5 * 2^52 leaves no fraction under the
// default rounding mode. What std::nearbyint gives there, without a call per
// sample.
inline double round_to_whole(double x)
{
    constexpr double shift = 6755399441055744.0;
    return (x + shift) - shift;
}

inline double pcm16_to_double(std::int16_t sample)
{
    return static_cast<double>(sample) * 0x1p-15;
}

bool is_integer_pcm_subtype(int subtype);

template <typename Sample, typename Consume>
StreamReadResult read_audio_blocks(const QString& path, Consume&& consume)
{
    static_assert(std::is_same_v<Sample, float> || std::is_same_v<Sample, std::int16_t>);
    StreamReadResult result;
    SoundFileInfo info;
    SndfileHandle file = open_for_reading(path, &info, &result.error);
    if (!file)
        return result;
    result.info = info;
    // Small enough to stay in the cache between reading and using it.
    constexpr sf_count_t BLOCK_FRAMES = 16384;
    std::vector<Sample> block(static_cast<std::size_t>(BLOCK_FRAMES) * static_cast<std::size_t>(info.channels));
    while (result.frames < info.frames) {
        const sf_count_t wanted = std::min<sf_count_t>(BLOCK_FRAMES, info.frames - result.frames);
        sf_count_t read;
        if constexpr (std::is_same_v<Sample, float>)
            read = sf_readf_float(file.get(), block.data(), wanted);
        else
            read = sf_readf_short(file.get(), block.data(), wanted);
        if (read <= 0)
            break;  // a file whose header promises more than it holds yields what is there
        consume(std::span<const Sample>(block.data(), static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels)));
        result.frames += read;
    }
    return result;
}

}  // namespace tonvale
