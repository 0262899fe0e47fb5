#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace tonvale {

// The container of the unified files: WAV for every input, FLAC for every
// input, or FLAC for FLAC inputs and WAV for the others.
enum class OutputFormat { Wav, Flac, Same };

// "wav", "flac", "same": the option's and the settings file's words.
QString output_format_name(OutputFormat format);
// ... read back, in any case; nothing for another word.
std::optional<OutputFormat> parse_output_format(const QString& name);

// Whether the unified file of the input named `input_name` (its file name
// or path) is FLAC under `format`.
bool writes_flac(OutputFormat format, const QString& input_name);

// The most channels a FLAC file holds.
inline constexpr int FLAC_MAX_CHANNELS = 8;

// The speakers a FLAC file of `channels` channels plays on, in libsndfile's
// channel map values: FLAC names one layout per channel count (stereo, 3.0,
// quad, 5.0, 5.1, 6.1, 7.1). Empty beyond 8 channels.
std::vector<int> flac_channel_map(int channels);

// Whether a FLAC file keeps the speakers that `channel_map` names (empty:
// none named, nothing to keep): FLAC's layout for the channel count, a
// surround pair of 4 to 6 channels on the side or the back alike, as
// FLAC's own tools take them.
bool flac_holds_speakers(int channels, const std::vector<int>& channel_map);

}  // namespace tonvale
