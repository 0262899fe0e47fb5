#pragma once

#include "base/constants.h"
#include "base/records.h"
#include "base/run_context.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace tonvale {

// What the analysis needs of the engine.
struct AnalysisSettings {
    double target_tp_db = DEFAULT_TARGET_TP;
    int ambiguous_width = DEFAULT_AMBIGUOUS_WIDTH;
    int true_peak_timeout = DEFAULT_TRUE_PEAK_TIMEOUT;
    std::function<bool()> cancel_callback;
    // Receives, when there is nothing to unify, why ("no file could be read").
    QString* why_nothing = nullptr;
    // The names of the inputs the analysed files stand for: the records,
    // the tables and the failures go by them.
    OriginalFilenames input_names;
    // The track of each file, by its position in the list; none: no tracks.
    std::vector<int> tracks;
    // Receives the files that could not be analysed, when given.
    std::vector<AnalysisFailure>* failures = nullptr;
    // A one-channel file measured as it plays, on two speakers.
    bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO;
};

struct AnalysisOutcome {
    std::vector<FileCharacteristics> records;  // input order
    double target_lufs = 0.0;                  // the unified target T
};

// Measures one file; a one-channel file as it plays on two speakers with
// `mono_as_dual_mono`. Never throws: an unreadable or unmeasurable file
// gives an AnalysisFailure whose error starts with "Analysis failed: ".
AnalysisResult analyze_file_worker(const QString& file_path, int index,
                                   int true_peak_timeout = DEFAULT_TRUE_PEAK_TIMEOUT,
                                   bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO);

// A quick measure of one file to plan its gain by: its loudness and its
// sample peak (in place of the true peak, which it never exceeds) from
// FFmpeg alone; no sums, no sample means. The record says when the file has
// no loudness of its own. Never throws.
AnalysisResult plan_file_worker(const QString& file_path, int index, int true_peak_timeout = DEFAULT_TRUE_PEAK_TIMEOUT,
                                bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO);

// Measures every file on `workers` threads, prints the progress lines, the
// files without a loudness of their own and both tables, and derives the
// unified target from the others. Nothing when cancelled, or when no file
// could be read or none has a loudness of its own.
std::optional<AnalysisOutcome> analyze_files(const QStringList& file_paths, int workers,
                                             const AnalysisSettings& settings,
                                             const RunContext& ctx = RunContext::standalone());

}  // namespace tonvale
