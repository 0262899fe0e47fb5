#pragma once

#include "base/run_context.h"
#include "metadata/track_metadata.h"
#include "metadata/wav_metadata.h"

#include <QString>

namespace tonvale {

// The tags of a FLAC file: the nine keys from its Vorbis comment, the first
// PICTURE block as the cover and every other picture beside it, and the
// other fields as extra fields, totals joined into the track and disc
// numbers. Throws std::runtime_error when the file's tags cannot be read.
TrackMetadata read_flac_metadata(const QString& flac_path);

// Stores `metadata` in the FLAC file as its Vorbis comment and PICTURE
// blocks, in place of the ones it had; the audio stays as it is. Track and
// disc numbers with a total ("3/12") are kept as a number and a total field
// (TRACKNUMBER=3, TRACKTOTAL=12), as Vorbis comments hold them. Returns
// false after printing a warning when the tags could not be saved.
bool write_flac_metadata(const QString& flac_path, const TrackMetadata& metadata,
                         const RunContext& ctx = RunContext::standalone());

// The tags of a WAV or FLAC file, told apart by the extension. Never fails:
// problems are printed as warnings and what was read is returned.
TrackMetadata read_audio_file_tags(const QString& path, const RunContext& ctx = RunContext::standalone());

// Copies the tags of a WAV or FLAC file into a FLAC file. With `verbose`
// the outcome is printed in one line.
TagCopy copy_tags_to_flac(const QString& source_path, const QString& target_path, bool verbose = false,
                          const RunContext& ctx = RunContext::standalone());

}  // namespace tonvale
