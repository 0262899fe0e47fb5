#pragma once

#include "base/constants.h"
#include "base/records.h"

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

// Outcome of one ALAC conversion. The file names are empty only for
// "file_info_failed"; `size_mb` is set on success, `reason` on failure.
struct AlacResult {
    bool success = false;
    QString source_filename;
    QString target_filename;
    std::optional<double> size_mb;
    QString reason;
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
bool test_alac_conversion();

// A file name with non-ASCII characters or brackets is copied to a plain
// ASCII name first; anything else is handed over as it is. Throws
// std::runtime_error when the copy cannot be made.
FfmpegInputPath safe_filename_for_ffmpeg(const QString& filepath);

// Encodes the WAV file `source_path` as ALAC into the M4A file `target_path`
// and copies its tags. The file appears under `target_path` only once it is
// complete and large enough. Never throws.
bool convert_to_alac(const QString& source_path, const QString& target_path, const AlacSettings& settings);

// The ALAC layout under which a WAV file of `channels` channels with these
// speakers (libsndfile's channel map, empty when the file names none) is
// encoded channel for channel, when its own layout is not one ALAC stores;
// nothing when it is, or for one or two channels.
std::optional<QString> alac_layout_for(int channels, const std::vector<int>& channel_map);

// One unified file into `album_dir`, named after the source without its
// "_unified.wav". Never throws.
AlacResult convert_single_file_to_alac(const SavedFile& file_info, const QString& album_dir,
                                       const AlacSettings& settings);

// "Song_unified.wav" -> "Song.m4a", "Song_temp_unified.wav" -> "Song.m4a".
QString alac_target_filename(const QString& source_filename);

// Creates a folder with its missing parents; an existing folder is fine.
// Returns an error text, empty on success.
QString _create_folder(const QString& path);

}  // namespace tonvale
