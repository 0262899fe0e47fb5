#pragma once

#include <QString>

#include <optional>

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

}  // namespace tonvale
