#pragma once

#include "audio_file.h"
#include "constants.h"

#include <QString>

#include <optional>
#include <utility>

namespace tonvale {

// (available, message). Never throws.
std::pair<bool, QString> check_ffmpeg_availability(int timeout = DEFAULT_FFMPEG_CHECK_TIMEOUT);

struct LoudnessMeasurement {
    double integrated_lufs = 0.0;
    double true_peak_db = 0.0;
};

// A measurement, or the text that says why there is none.
struct MeasurementOutcome {
    std::optional<LoudnessMeasurement> measurement;
    QString error;
};

// Integrated loudness and true peak of an in-memory signal, measured by
// FFmpeg's ebur128 filter on a temporary WAV copy of it.
MeasurementOutcome calculate_lufs_and_true_peak_ffmpeg(const SampleBlock& audio_data, int sample_rate,
                                                       int timeout = DEFAULT_TRUE_PEAK_TIMEOUT);

// The figures in an ebur128 log; on failure the error is the bare reason
// ("Could not parse LUFS from FFmpeg output", ...), without any prefix.
MeasurementOutcome parse_ebur128_log(const QString& log);

}  // namespace tonvale
