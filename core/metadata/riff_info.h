#pragma once

#include "base/run_context.h"
#include "metadata/track_metadata.h"

#include <QString>

namespace tonvale {

// The text keys of the first LIST/INFO chunk of a RIFF/WAVE file (never
// `cover_art`), and the extra fields INFO holds (comment, copyright, ...).
// IPRT stands in for a missing ITRK as the track number. Never fails: a file that is not RIFF/WAVE gives an empty map
// silently; a read problem prints one warning and keeps what was read so far.
// Only the header, the chunk headers and the INFO list are read.
TrackMetadata _read_riff_info_chunk(const QString& wav_file_path, const RunContext& ctx = RunContext::standalone());

}  // namespace tonvale
