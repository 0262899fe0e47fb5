#pragma once

#include "records.h"

#include <QString>

#include <functional>
#include <vector>

namespace tonvale {

// Writes the unified file of one converged result into `output_dir`,
// named after the input file. Never throws.
SavedFile save_single_file(const IterationResult& result, const QString& output_dir,
                           const OriginalFilenames& original_filenames);

// Saves every result on `workers` threads. The records in the order their
// saves finished; after a cancellation only those collected before it.
std::vector<SavedFile> save_final_results(const std::vector<IterationResult>& results, const QString& output_dir,
                                          const OriginalFilenames& original_filenames, int workers,
                                          const std::function<bool()>& cancel_callback);

// "{stem}_unified.wav" for a processed file, the stem taken from its input's name.
QString unified_output_name(const QString& file_path, const QString& file_name,
                            const OriginalFilenames& original_filenames);

}  // namespace tonvale
