#pragma once

#include "base/run_context.h"

#include <QString>

namespace tonvale {

// Writes the tags of a WAV file into an M4A file as MP4 metadata atoms.
// Returns true when at least one atom was set and the file was saved; the
// M4A file is not even opened when the WAV file carries no tags.
bool copy_metadata_wav_to_m4a(const QString& wav_path, const QString& m4a_path, const RunContext& ctx = RunContext::standalone());

}  // namespace tonvale
