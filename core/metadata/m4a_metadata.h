#pragma once

#include "base/run_context.h"
#include "metadata/wav_metadata.h"

#include <QString>

#include <optional>

namespace tonvale {

// Writes the tags of a WAV or FLAC file into an M4A file as MP4 metadata atoms.
// Returns true when at least one atom was set and the file was saved; the
// M4A file is not even opened when the WAV file carries no tags.
bool copy_metadata_wav_to_m4a(const QString& wav_path, const QString& m4a_path, const RunContext& ctx = RunContext::standalone());
// ... telling a source without tags from a copy that failed, with why in
// `error` when it did.
TagCopy copy_tags_wav_to_m4a(const QString& wav_path, const QString& m4a_path, QString* error,
                             const RunContext& ctx = RunContext::standalone());

// Why the M4A file at `path` is not whole, empty when it is: its top-level
// boxes must fill the file exactly and hold the movie header ("moov") and
// the audio ("mdat"), and the movie must last `expected_ms` milliseconds
// (within 50 ms) when that is given. A copy cut short by a full disk, or
// whose tags were rewritten half-way, fails.
QString why_m4a_incomplete(const QString& path, std::optional<qint64> expected_ms = std::nullopt);

}  // namespace tonvale
