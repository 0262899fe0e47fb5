#pragma once

#include "base/constants.h"
#include "base/records.h"
#include "base/run_context.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace tonvale {

// What one ALAC conversion needs from the engine.
struct AlacSettings {
    int alac_timeout = DEFAULT_ALAC_TIMEOUT;          // seconds one FFmpeg run may take
    long long min_valid_file_size = MIN_VALID_FILE_SIZE;  // an M4A file must be larger
};

// Outcome of one ALAC conversion. The file names are empty only when the
// unified file was not written; `size_mb` is set on success, `reason`, in
// a few words, on failure.
struct AlacResult {
    bool success = false;
    QString source_filename;
    QString target_filename;
    std::optional<double> size_mb;
    QString reason;
    bool skipped = false;  // not encoded on purpose: `reason` says why
};

// The path to hand FFmpeg for one input file. A copy made for FFmpeg sits in
// a private folder of its own that goes when this object does, so no other
// conversion (or other user of the temporary folder) can ever reach it.
struct FfmpegInputPath {
    QString path;
    bool is_temporary = false;  // `path` is a copy that the caller deletes
    std::unique_ptr<QTemporaryDir> private_folder;
};

// Whether this FFmpeg can encode ALAC at all: encodes a one-second tone.
// Completes the current log line with "OK" or "FAILED". Never throws.
bool test_alac_conversion(const RunContext& ctx = RunContext::standalone());

// A file name with non-ASCII characters or brackets is copied to a plain
// ASCII name first; anything else is handed over as it is. Throws
// std::runtime_error when the copy cannot be made.
FfmpegInputPath safe_filename_for_ffmpeg(const QString& filepath);

// Encodes the WAV file `source_path` as ALAC into the M4A file `target_path`
// and copies its tags. The file appears under `target_path` only once it is
// complete and large enough. Never throws.
// `why` takes the reason when it fails.
bool convert_to_alac(const QString& source_path, const QString& target_path, const AlacSettings& settings,
                     const RunContext& ctx = RunContext::standalone(), QString* why = nullptr);

// How the ALAC copy of a WAV file of `channels` channels with these
// speakers (libsndfile's channel map, empty when the file names none) keeps
// them. ALAC stores mono, stereo, 3.0, 4.0, 5.0, 5.1, 6.1 and 7.1(wide)
// (its surround pair being side or back speakers alike); a file whose
// speakers are none of these has no ALAC copy. A file that names no
// speakers has its channels stored in their order under ALAC's layout for
// that many.
struct AlacChannelLayout {
    bool storable = true;
    QString filter;       // the FFmpeg filter that puts each channel on its speaker, if one is needed
    QString source_name;  // the file's layout ("2.1", "7.1"), when it is not storable
};
AlacChannelLayout alac_layout_for(int channels, const std::vector<int>& channel_map);

// FFmpeg's name of a layout ("2.1", "quad", "7.1"), else its speakers
// ("FL+FR+TC"), or "N-channel" when the file names none.
QString channel_layout_name(int channels, const std::vector<int>& channel_map);

// One unified file into `album_dir`, named after the source without its
// "_unified.wav" or "_unified.flac". Never throws.
AlacResult convert_single_file_to_alac(const SavedFile& file_info, const QString& album_dir,
                                       const AlacSettings& settings, const RunContext& ctx = RunContext::standalone());

// "Song_unified.wav" -> "Song.m4a", "Song_unified.flac" -> "Song.m4a".
QString alac_target_filename(const QString& source_filename);

}  // namespace tonvale
