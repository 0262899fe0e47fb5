#pragma once

#include "base/records.h"

#include <QStringList>

#include <vector>

namespace tonvale {

// What the report reads of the engine.
struct ReportSettings {
    double target_tp_db = 0.0;
    double tp_convergence_margin = 0.0;
    int ambiguous_width = 1;
};

// Every line of the processing report, the closing empty line included.
QStringList report_lines(const std::vector<IterationResult>& results, const std::vector<SavedFile>& saved_files,
                         double target_lufs, double processing_seconds, const OriginalFilenames& original_filenames,
                         const ReportSettings& settings);

}  // namespace tonvale
