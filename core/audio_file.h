#pragma once

#include <QString>

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// Opens a sound file by a path of any characters (wide paths on Windows).
SndfileHandle open_sound_file(const QString& path, int mode, SF_INFO* info);

// libsndfile's own message for the last failure on `file` (or on opening).
QString sndfile_error(SNDFILE* file);

// Reads every sample of a file as 32-bit float.
AudioReadResult read_audio_float(const QString& path);

// Writes a sound file in libsndfile's `format` (container | subtype).
// Integer subtypes clip samples beyond full scale instead of letting them
// wrap around to the opposite sign. Returns an error text, empty on success.
QString write_sound_file(const QString& path, const SampleBlock& block, int sample_rate, int format);

// write_sound_file as WAV with the given subtype (SF_FORMAT_FLOAT, SF_FORMAT_PCM_16, ...).
QString write_wav(const QString& path, const SampleBlock& block, int sample_rate, int subtype);

// Container format and subtype of a sound file, without reading its samples.
struct SoundFileInfo {
    int format = 0;  // container | subtype
    int channels = 0;
    int sample_rate = 0;
    std::int64_t frames = 0;

    int subtype() const { return format & SF_FORMAT_SUBMASK; }
    int container() const { return format & SF_FORMAT_TYPEMASK; }
};
struct SoundFileInfoResult {
    std::optional<SoundFileInfo> info;
    QString error;
};
SoundFileInfoResult read_sound_file_info(const QString& path);

bool is_integer_pcm_subtype(int subtype);

}  // namespace tonvale
