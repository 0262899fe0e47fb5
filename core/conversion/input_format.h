#pragma once

#include "base/records.h"

#include <QString>

#include <optional>

namespace tonvale {

// The probe beside the FFmpeg in use: "ffprobe" in the same folder, or the
// bare name for the search path.
QString get_ffprobe_path();

// The format of `path`; nothing when the probe is missing or cannot read it.
std::optional<InputFormat> probe_input_format(const QString& path);

// The codec, sample rate, layout and bits of the first audio stream in
// FFmpeg's description of its input (standard error of a run with "-i" and
// no output), as the probe gives them: "flac, 96000 Hz, stereo, s32 (24 bit)"
// is 24 bits, a float stream ("fltp") has no bits of its own. The channels
// and the duration are not in it. Nothing without an audio stream.
std::optional<InputFormat> format_from_stream_info(const QString& ffmpeg_stream_info);

}  // namespace tonvale
