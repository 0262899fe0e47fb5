#pragma once

#include "base/audio_file.h"
#include "base/constants.h"

#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace tonvale {

// (available, message). Never throws.
std::pair<bool, QString> check_ffmpeg_availability(int timeout = DEFAULT_FFMPEG_CHECK_TIMEOUT);

// Where the meter's integrated loudness stands at one of the meter's own
// limits instead of measuring the signal: the floor of its absolute gate
// (no 400 ms block passed it, or the signal is shorter than one block) or
// the top of its range.
enum class MeterLimit { None, Floor, Top };

// The ebur128 filter's limits of integrated loudness, in LUFS.
inline constexpr double METER_FLOOR_LUFS = -70.0;
inline constexpr double METER_TOP_LUFS = 10.0;

struct LoudnessMeasurement {
    // The filter's own figure to 0.001 LU (its metadata) where the log
    // holds it, else the summary's to 0.1 LU.
    double integrated_lufs = 0.0;
    double true_peak_db = 0.0;  // as the filter's summary prints it, to 0.1 dB; minus infinity for a silent signal
    // The filter's own per-channel true peaks (printed to 0.001 of full
    // scale), the highest rounded up: never below the true peak the filter
    // found, and within 0.01 dB of it near full scale. Nothing when the log
    // does not hold them.
    std::optional<double> true_peak_bound_db;

    MeterLimit loudness_limit = MeterLimit::None;

    // The finer figure where there is one.
    double true_peak_for_limits() const { return true_peak_bound_db.value_or(true_peak_db); }
};

// The finer true-peak figure comes in steps of a thousandth of full scale
// (see LoudnessMeasurement): a signal aimed at the ceiling itself can read a
// step over it. The highest figure the meter can give at or under
// `ceiling_db`, which a run aims its loudest true peak at.
double true_peak_aim(double ceiling_db);

// The figure one meter step under `aim_db` (a figure true_peak_aim gives).
double true_peak_step_under(double aim_db);

// The integrated loudness that the filter's metadata lines
// ("lavfi.r128.I=-14.237") give last; nothing when the log holds none.
std::optional<double> integrated_loudness_from_metadata(const QString& log);

// The highest of the per-channel true peaks that the filter's metadata lines
// ("lavfi.r128.true_peaks_ch0=0.944") give last for channels 0 .. channels-1,
// rounded up to the next 0.001 and in dB; nothing when a channel has none.
std::optional<double> true_peak_bound_from_metadata(const QString& log, int channels);

// A measurement, or the text that says why there is none.
struct MeasurementOutcome {
    std::optional<LoudnessMeasurement> measurement;
    QString error;
};

// Integrated loudness and true peak of an in-memory signal, measured by
// FFmpeg's ebur128 filter (through measure_blocks below). The filter weighs
// channels by their speakers: `channel_map` (libsndfile's, one entry per
// channel) names them in the stream; without it FFmpeg takes the usual
// layout for the channel count.
// `mono_as_dual_mono`: a one-channel signal is measured as it plays, on
// two speakers (3 LU louder than as one channel); the same below.
MeasurementOutcome calculate_lufs_and_true_peak_ffmpeg(const SampleBlock& audio_data, int sample_rate,
                                                       int timeout = DEFAULT_TRUE_PEAK_TIMEOUT,
                                                       const std::vector<int>& channel_map = {},
                                                       bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO);

// A signal handed to FFmpeg block by block: its shape, its length, and
// whether its blocks are floats (double blocks are sent as floats) or 16-bit.
struct MeasuredSignal {
    int channels = 0;
    int sample_rate = 0;
    bool is_float = true;
    std::int64_t frames = 0;
    std::vector<int> channel_map;  // libsndfile's, one entry per channel, or empty
    bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO;
};

// Takes one block of the signal; an error text, empty on success.
using BlockWriter = std::function<QString(const SampleBlock& block)>;
// Writes the signal's blocks in order to the writer it is handed and
// returns an error text, empty on success.
using Fill = std::function<QString(const BlockWriter& write)>;

// Integrated loudness and true peak of a signal produced block by block
// while FFmpeg measures it: the blocks go through a pipe as a WAV stream, and
// nothing is written to a file (on Windows, to a temporary file removed at
// once). The measurement is the one of the same samples in a WAV file.
MeasurementOutcome measure_blocks(const MeasuredSignal& signal, const Fill& fill,
                                  int timeout = DEFAULT_TRUE_PEAK_TIMEOUT);

// Integrated loudness and true peak of a WAV file measured as it is, without a
// float copy, where that provably gives the figures the copy would give: when
// FFmpeg decodes exactly the samples libsndfile reads from the file as floats
// (16-bit or 24-bit integer or 32-bit float samples in one or two channels of
// the same weight, in a WAV file whose one data chunk lies wholly inside it),
// and both figures come from the filter's closing summary. Nothing otherwise,
// and the caller measures a copy instead; `info` is libsndfile's view of the file.
std::optional<MeasurementOutcome> measure_wav_file_as_is(const QString& path, const SoundFileInfo& info,
                                                         int timeout = DEFAULT_TRUE_PEAK_TIMEOUT,
                                                         bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO);

// Whether FFmpeg's decoder, handed `path` itself, produces the same sample
// values in the same channel roles as libsndfile's float read (see above).
bool ffmpeg_decodes_like_libsndfile(const QString& path, const SoundFileInfo& info);

// The integrated loudness (to 0.001 LU) and the highest sample peak of a
// file of `channels` channels, from one FFmpeg run over the file itself
// without the true-peak oversampling, which takes most of a measurement's
// time: enough to plan gains by, where a few tenths of a dB do not matter.
// The sample peak never exceeds the true peak. In `true_peak_db` of the
// measurement; nothing in its bound. The file's length, when known, keeps
// FFmpeg's log short.
MeasurementOutcome measure_loudness_and_sample_peak(const QString& path, int channels,
                                                    int timeout = DEFAULT_TRUE_PEAK_TIMEOUT,
                                                    bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO,
                                                    std::optional<double> duration_seconds = std::nullopt);

// The figures of an ebur128 log's summary; on failure the error is the bare
// reason ("Could not parse LUFS from FFmpeg output", ...), without any
// prefix. A summary whose true peak is minus infinity (every sample zero)
// gives that, when no other true-peak figure is in the log.
MeasurementOutcome parse_ebur128_log(const QString& log);

// The figures of the log of a measurement of `channels` channels: the
// summary's, refined by the filter's metadata lines (loudness to 0.001 LU,
// each channel's true peak), and where the loudness stands at a limit of
// the meter. Errors as parse_ebur128_log's.
MeasurementOutcome read_measurement_log(const QString& log, int channels);

}  // namespace tonvale
