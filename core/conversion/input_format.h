#pragma once

#include <QString>

#include <optional>

namespace tonvale {

// What an audio file holds, as FFmpeg's probe sees its first audio stream.
// A figure the probe does not give stays empty.
struct InputFormat {
    QString codec;   // "pcm_s24le", "flac", "alac"
    std::optional<int> sample_rate;
    std::optional<int> bits;  // bits per sample as stored
    std::optional<int> channels;
    QString layout;  // "stereo", "5.1"; empty when the file names none
    std::optional<double> duration_seconds;
};

// The probe beside the FFmpeg in use: "ffprobe" in the same folder, or the
// bare name for the search path.
QString get_ffprobe_path();

// The format of `path`; nothing when the probe is missing or cannot read it.
std::optional<InputFormat> probe_input_format(const QString& path);

}  // namespace tonvale
