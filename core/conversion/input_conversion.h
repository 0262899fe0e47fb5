#pragma once

#include "base/records.h"
#include "base/run_context.h"
#include "metadata/flac_metadata.h"
#include "metadata/track_metadata.h"

#include <QString>

#include <optional>

namespace tonvale {

// Decodes a FLAC or M4A input with FFmpeg into "{stem}_temp.wav" inside
// `temp_dir` (a folder the caller owns and removes), keeping the source's
// sample resolution, and carries the input's tags over as an ID3v2 tag.
// Returns the temporary file's path, or nothing after a failure, in which
// case no temporary file is left. With `verbose` every step is reported.
// A file FFmpeg decoded while reporting errors in its audio is converted,
// and `decoding_errors`, when given, says so in a few words ("3 decoding
// errors, first: invalid residual"); it is emptied otherwise. `format`, when
// given, receives what the input holds, as FFmpeg described it and as it
// decoded (the figures a probe of the input would give), once converted;
// its codec stays empty when FFmpeg named no audio stream.
// Never throws.
std::optional<QString> convert_flac_to_temp_wav(const QString& flac_path, const QString& temp_dir,
                                                bool verbose = false, const RunContext& ctx = RunContext::standalone(),
                                                QString* decoding_errors = nullptr, InputFormat* format = nullptr);
std::optional<QString> convert_m4a_to_temp_wav(const QString& m4a_path, const QString& temp_dir,
                                               bool verbose = false, const RunContext& ctx = RunContext::standalone(),
                                               QString* decoding_errors = nullptr, InputFormat* format = nullptr);

// "{stem}_temp.wav": the input's file name without its last extension.
QString temp_wav_name(const QString& input_path);

// The WAV codec that keeps a decoded stream's resolution, from the sample
// format FFmpeg reports for it ("s16", "s32p (24 bit)", "fltp", ...).
QString wav_codec_for_sample_format(const QString& sample_format);

// The decoder of the first audio stream in FFmpeg's stream listing: "flac",
// "alac", "aac".
std::optional<QString> first_audio_codec(const QString& ffmpeg_stream_info);

// The sample format of the first audio stream in FFmpeg's description of
// its input (standard error of a run with "-i" and no output), or nothing.
std::optional<QString> first_audio_sample_format(const QString& ffmpeg_stream_info);

// The tags of an M4A input as the conversion carries them (a FLAC input's:
// read_flac_metadata). Throws std::runtime_error when the file's tags
// cannot be read.
TrackMetadata read_m4a_metadata(const QString& m4a_path);

}  // namespace tonvale
