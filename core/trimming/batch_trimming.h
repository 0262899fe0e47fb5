#pragma once

#include "trimming/silence_trimmer.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace tonvale {

// One successfully trimmed file.
struct TrimStat {
    QString filename;     // the input's file name, without folder
    QString input_path;   // as passed in
    QString output_path;  // the trimmed file
    double original_duration = 0.0;
    double new_duration = 0.0;
    double head_removed = 0.0;
    double tail_removed = 0.0;
    double total_removed = 0.0;
    double removal_percentage = 0.0;
};

// Trimmed path -> input path, one entry per trimmed file, in the order the
// trimmed files were taken.
using MetadataMapping = std::vector<std::pair<QString, QString>>;

// What a batch hands back. Sequential batches keep list order; pool batches
// keep the order in which the tasks finished.
struct TrimBatch {
    QStringList trimmed_files;
    std::vector<TrimStat> trim_stats;
    MetadataMapping metadata_mapping;
    // The folder the files went to: the one asked for, or the fallback in the
    // system's temporary folder when that one could not be made.
    QString trimmed_dir;
    // The inputs that could not be trimmed, each with why, in the order
    // they were taken.
    std::vector<std::pair<QString, QString>> failures;
};

// One pool task; the settings are a copy, so the task builds its own trimmer.
struct TrimTask {
    QString input_path;
    QString output_path;
    QString filename;
    TrimSettings settings;
    RunContext ctx;
};

// Trims one file on a pool thread. Never throws: a failure is printed and
// yields nothing, with why in `why` when given.
std::optional<TrimInfo> trim_file_worker(const TrimTask& task, QString* why = nullptr);

// "{name}_trimmed{ext}", the name split before its last dot.
QString trimmed_file_name(const QString& file_name);

// The trimmed path of every input, in list order. Inputs of the same file
// name (from different folders) would meet in one file, so every repeat of a
// name gets "{name}_trimmed_{n}{ext}" instead.
QStringList trimmed_paths_for(const QStringList& input_paths, const QString& trimmed_dir);

enum class TrimDirMode {
    // An existing folder at the path is fine.
    use_existing,
    // A folder newly made by this call, so that whoever asked may delete it
    // whole: the path itself when nothing stands there yet, otherwise a
    // uniquely named sibling "{path}_XXXXXX".
    new_folder,
};

// Makes the folder for trimmed files (with missing parents). When it cannot
// be made, prints why and falls back to a new private folder in the system's
// temporary folder. Returns the folder made or found; throws
// std::runtime_error when the fallback cannot be made either.
QString create_trimmed_dir(const QString& trimmed_dir, TrimDirMode mode = TrimDirMode::use_existing,
                           const RunContext& ctx = RunContext::standalone());

}  // namespace tonvale
