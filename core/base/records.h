#pragma once

#include "base/sample_mean.h"

#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tonvale {

class StagedUnifiedFile;

// What an audio file holds, as FFmpeg sees its first audio stream. A figure
// that FFmpeg does not give stays empty.
struct InputFormat {
    QString codec;   // "pcm_s24le", "flac", "alac"
    std::optional<int> sample_rate;
    std::optional<int> bits;  // bits per sample as stored
    std::optional<int> channels;
    QString layout;  // "stereo", "5.1"; empty when the file names none
    std::optional<double> duration_seconds;
};

// Why a file has no integrated loudness of its own: the meter cannot gate
// it, or it reads a limit of the meter, not a measurement. Such a file takes
// no part in choosing the album's target.
enum class NotMeasurable {
    TooShort,        // shorter than one 400 ms gating block
    DigitalSilence,  // every sample zero: written unchanged
    OffsetOnly,      // every channel one constant value: silence once its DC is removed
    BelowGate,       // no block reaches the meter's absolute gate (-70 LUFS)
    AboveRange,      // at the top of the meter's range (+10 LUFS)
};

// One analysed file. `required_gain` and `target_lufs` are filled in once
// the unified target is known and rewritten whenever it is lowered.
struct FileCharacteristics {
    int index = 0;
    QString file_path;
    QString file_name;
    int sample_rate = 0;
    int channels = 0;
    double current_lufs = 0.0;
    double rms_db = 0.0;
    double current_true_peak_db = 0.0;
    // The meter's finer figure, never below its true peak; nothing when the
    // meter's log did not hold it.
    std::optional<double> true_peak_bound_db;

    double true_peak_for_limits() const { return true_peak_bound_db.value_or(current_true_peak_db); }
    double required_gain = 0.0;
    double target_lufs = 0.0;
    // Summed by the analysis as it read the file, so that no later stage
    // needs a pass of its own for it.
    std::optional<SampleMean> sample_mean;
    double duration_seconds = 0.0;
    // Set when the meter gives the file no loudness of its own; its
    // `current_lufs` is then the meter's reading, not a measurement, and its
    // gain follows the album's (see album_gains.h).
    std::optional<NotMeasurable> not_measurable;
    // How far the gain of a file without a loudness of its own was lowered
    // because its written true peak passed the ceiling.
    double own_gain_reduction = 0.0;
    // The run's track it stands for (see track.h), when it has one.
    int track = -1;

    bool measurable() const { return !not_measurable; }
};

// A file that could not be analysed; reported, then left out of the run.
struct AnalysisFailure {
    int index = 0;
    QString file_path;
    QString file_name;
    QString error;
    bool success = false;
    QString reason;  // the error in a few words, for a person ("not a readable audio file")
    int track = -1;
};

using AnalysisResult = std::variant<FileCharacteristics, AnalysisFailure>;

// One file processed in one gain iteration.
struct IterationResult {
    int index = 0;
    QString file_name;
    QString file_path;
    double applied_gain = 0.0;
    double before_lufs = 0.0;
    double after_lufs = 0.0;
    double before_rms = 0.0;
    double after_rms = 0.0;
    double before_tp = 0.0;
    std::optional<double> before_tp_bound;  // the analysis's finer figure, where it had one
    double after_tp = 0.0;  // as the meter's summary prints it, to 0.1 dB
    // The meter's finer figure, never below its true peak (see
    // LoudnessMeasurement); what limits and convergence are judged on.
    std::optional<double> after_tp_bound;
    int sample_rate = 0;
    double target_lufs = 0.0;
    std::optional<SampleMean> sample_mean;  // as the analysis found it
    double duration_seconds = 0.0;
    std::optional<NotMeasurable> not_measurable;  // as the analysis found it
    // The unified file, written while the iteration read the file for its
    // measurement; the saving stage moves it into place. Removed with the
    // last copy of the result that holds it.
    std::shared_ptr<StagedUnifiedFile> staged_output;
    int track = -1;

    double after_tp_for_limits() const { return after_tp_bound.value_or(after_tp); }
    bool measurable() const { return !not_measurable; }
    // Written sample for sample as it came: no gain, no DC removal, no dither.
    bool written_unchanged() const { return not_measurable == NotMeasurable::DigitalSilence; }
};

// A file that failed in one iteration; reported, then left out of it.
struct IterationFailure {
    int index = 0;
    QString file_name;
    QString error;
    bool success = false;
    int track = -1;
};

using IterationOutcome = std::variant<IterationResult, IterationFailure>;

// Path that entered analysis -> base name of the input file it came from,
// in insertion order.
using OriginalFilenames = std::vector<std::pair<QString, QString>>;

// The entry of a processed file: the one whose key is `file_path` itself,
// else the first whose key's base name is `file_name`. Looking at the whole
// path first keeps two inputs of the same name from different folders apart.
const std::pair<QString, QString>* find_original_entry(const OriginalFilenames& original_filenames,
                                                       const QString& file_path, const QString& file_name);

// The name a message gives a processed file: that of the input it came
// from, which the user knows, not that of an intermediate copy.
QString input_name_of(const OriginalFilenames& original_filenames, const QString& file_path);

// One unified file the saving stage handled.
struct SavedFile {
    QString file_name;
    QString source_path;  // the processed file (`IterationResult::file_path`)
    bool success = false;
    QString output_path;
    QString output_filename;
    QString error;
    int track = -1;
};

}  // namespace tonvale
