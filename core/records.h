#pragma once

#include <QString>

#include <variant>

namespace tonvale {

// One analysed file. `required_gain` and `target_lufs` are filled in once
// the unified target is known and rewritten whenever it is lowered.
struct FileCharacteristics {
    int index = 0;
    QString file_path;
    QString file_name;
    int sample_rate = 0;
    double current_lufs = 0.0;
    double rms_db = 0.0;
    double current_true_peak_db = 0.0;
    double required_gain = 0.0;
    double target_lufs = 0.0;
};

// A file that could not be analysed; reported, then left out of the run.
struct AnalysisFailure {
    int index = 0;
    QString file_path;
    QString file_name;
    QString error;
    bool success = false;
};

using AnalysisResult = std::variant<FileCharacteristics, AnalysisFailure>;

// One unified file the saving stage handled.
struct SavedFile {
    QString file_name;
    bool success = false;
    QString output_path;
    QString output_filename;
    QString error;
};

}  // namespace tonvale
