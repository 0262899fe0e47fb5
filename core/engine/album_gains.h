#pragma once

#include "base/records.h"

#include <QString>

#include <optional>
#include <vector>

namespace tonvale {

// A file shorter than this holds no 400 ms block for the meter to gate.
inline constexpr double MIN_MEASURABLE_SECONDS = 0.4;

// How far a written track's loudness may lie from the album's target.
inline constexpr double LOUDNESS_TOLERANCE_LU = 0.1;

// Whether any file has a loudness of its own.
bool any_measurable(const std::vector<FileCharacteristics>& records);

// The median of the measured files' gains to `target_lufs` (the mean of
// the middle two for an even count); nothing when no file was measured.
std::optional<double> median_gain(const std::vector<FileCharacteristics>& records, double target_lufs);

// Sets every file's target and gain for the album target `target_lufs`. A
// measured file gets the target minus its loudness. A file without a
// loudness of its own takes the album's median gain, held so that its own
// true peak stays under `target_tp_db` (less what its written peaks took
// away before); digital silence keeps 0 dB, as it is written unchanged.
void set_album_target(std::vector<FileCharacteristics>& records, double target_lufs, double target_tp_db);

// Why the meter gives the file no loudness: "too short to measure (0.30 s)".
QString not_measurable_reason(const FileCharacteristics& record);

// The line that names such a file and what becomes of it:
// "  02 Sting.wav: too short to measure (0.30 s); it takes the album's median gain".
// `album_measured`: whether any other file has a loudness to take a gain
// from; without one nothing is written, and the line names the reason only.
QString not_measurable_line(const FileCharacteristics& record, bool album_measured);

}  // namespace tonvale
