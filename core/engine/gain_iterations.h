#pragma once

#include "base/constants.h"
#include "base/output_format.h"
#include "base/records.h"
#include "base/run_context.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tonvale {

// What an iteration needs of the engine.
struct IterationSettings {
    int true_peak_timeout = DEFAULT_TRUE_PEAK_TIMEOUT;
    std::function<bool()> cancel_callback;
    // When set, each file's unified file is written into this folder under
    // a staging name while the file is read for its measurement, and the
    // result carries it (see IterationResult::staged_output): the saving
    // stage then has only to tag it and move it into place.
    QString unified_output_dir;
    // The inputs the analysed files stand for, which failures are named by.
    OriginalFilenames input_names;
    // Receives the files that could not be processed, when given.
    std::vector<IterationFailure>* failures = nullptr;
    // A one-channel file measured as it plays, on two speakers.
    bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO;
    // The container of the unified files written ahead (judged by
    // `input_names`).
    OutputFormat output_format = OutputFormat::Wav;
};

// Applies `record.required_gain` to the analysed file afresh and measures
// the result. Never throws: a failure's error starts with "Processing failed: ".
IterationOutcome process_iteration_worker(const FileCharacteristics& record,
                                          int true_peak_timeout = DEFAULT_TRUE_PEAK_TIMEOUT,
                                          const QString& unified_output_dir = QString(),
                                          bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO);

// Runs iteration `iteration` over every record on `workers` threads and
// renumbers the records' indexes. The results sorted by index (empty when
// every file failed), or nothing when cancelled.
std::optional<std::vector<IterationResult>> process_iteration(std::vector<FileCharacteristics>& file_characteristics,
                                                              int iteration, int workers,
                                                              const IterationSettings& settings, const RunContext& ctx = RunContext::standalone());

// The ceiling is a ceiling: the written files converge into the band from
// `target_tp_db` minus the convergence margin up to `target_tp_db` itself,
// as the meter's finer figure reads them. Gains are aimed at the highest
// figure the meter can give at or under the ceiling (true_peak_aim).

// (converged, highest true peak): converged when no measured file's true
// peak is over the ceiling. Prints the "Checking results:" block.
std::pair<bool, double> check_convergence(const std::vector<IterationResult>& results, double target_tp_db,
                                          const RunContext& ctx = RunContext::standalone());

// Whether the loudest true peak lies under the band, so that the album could
// be louder: DC removal, or a file that pinned the target and was then
// dropped, can leave every written track quieter than the ceiling allows.
// Within one meter step of the aim counts as in the band, where the margin
// is finer than the meter's steps.
bool tp_short_of_ceiling(const std::vector<IterationResult>& results, double target_tp_db,
                         double tp_convergence_margin);

// The target raised so that the loudest true peak reaches the aim, when
// tp_short_of_ceiling; the current target otherwise. Prints the raising lines.
double raise_target_lufs_for_tp_shortfall(const std::vector<IterationResult>& results, double current_target_lufs,
                                          double target_tp_db, double tp_convergence_margin,
                                          const RunContext& ctx = RunContext::standalone());

// The target lowered so that the loudest true peak comes down to the aim,
// when it is over the ceiling; the current target otherwise.
double adjust_target_lufs_for_tp_limit(const std::vector<IterationResult>& results, double current_target_lufs,
                                       double target_tp_db, const RunContext& ctx = RunContext::standalone());

// For each file without a loudness of its own whose written true peak is
// over `target_tp_db`: lowers its own gain down to the aim, with a line
// naming it. Whether any gain was lowered.
bool lower_gains_over_ceiling(std::vector<FileCharacteristics>& records, const std::vector<IterationResult>& results,
                              double target_tp_db, const RunContext& ctx = RunContext::standalone());

// A line for each measured file whose loudness after processing lies more
// than `tolerance` from `target_lufs`.
QStringList off_target_lines(const std::vector<IterationResult>& results, double target_lufs, double tolerance);

}  // namespace tonvale
