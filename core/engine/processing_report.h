#pragma once

#include "base/records.h"

#include <QStringList>

#include <vector>

namespace tonvale {

// What the report reads of the engine.
struct ReportSettings {
    double target_tp_db = 0.0;
    int ambiguous_width = 1;
};

// One row of the report: a processed file under the name of its input.
struct ReportRow {
    QString name;
    double applied_gain = 0.0;
    double before_rms = 0.0;
    double before_lufs = 0.0;
    double after_lufs = 0.0;
    double before_tp = 0.0;
    double after_tp = 0.0;
    bool saved = false;  // its unified file was written
    // Its loudness figures are the meter's limits, not measurements (see
    // NotMeasurable); it took no part in the target or the spread.
    bool measurable = true;
    // The true peaks at the meter's finer figure, where it gave one.
    double before_tp_fine = 0.0;
    double after_tp_fine = 0.0;
    double duration_seconds = 0.0;
    QString analysed_path;  // the file the engine measured (a trimmed copy, a converted input)
    QString input_path;     // the input it stands for
    QString output_path;    // its unified file, when saved
    int track = -1;         // the run's track it stands for, when it has one
};

// What the report says, as numbers: the rows in the run's order and the
// album figures. Front ends draw it; the report prints it.
struct ProcessingSummary {
    std::vector<ReportRow> rows;
    double target_lufs = 0.0;
    double target_tp_db = 0.0;
    // Population standard deviation of the measured files' loudness.
    double std_before = 0.0;
    double std_after = 0.0;
    int iterations = 0;
    // The figures are a plan: measured on the gained signal, nothing written.
    bool planned = false;
};

// For each (analysed file, input path): the input's file name, or, where
// inputs from different folders share one, the name under as many of its
// folders as tell them apart ("Disc 1/01.wav", "Disc 2/01.wav").
OriginalFilenames names_told_apart(const std::vector<std::pair<QString, QString>>& analysed_inputs);

ProcessingSummary summarize_results(const std::vector<IterationResult>& results,
                                    const std::vector<SavedFile>& saved_files, double target_lufs,
                                    const OriginalFilenames& original_filenames, double target_tp_db);

// The lines of a run that only measured: per track the planned gain and
// what its loudness and true peak would become, and the album's target.
QStringList plan_lines(const ProcessingSummary& summary, int ambiguous_width);

// Every line of the processing report, the closing empty line included.
QStringList report_lines(const std::vector<IterationResult>& results, const std::vector<SavedFile>& saved_files,
                         double target_lufs, double processing_seconds, const OriginalFilenames& original_filenames,
                         const ReportSettings& settings);

}  // namespace tonvale
