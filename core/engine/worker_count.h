#pragma once

#include "settings/run_settings.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace tonvale {

// default_worker_count: the settings' own.

// How many files of a run may be decoded at once, by the size of its inputs.
struct WorkerSizing {
    int workers = 1;
    QString size_category;  // "very large", "large", "medium" or "small"
    double avg_file_size_mb = 0.0;
    double max_file_size_mb = 0.0;
};

// Sizes in bytes of the files that could be read. Nothing when there are
// none or they add up to 0 bytes; the caller then keeps its own count.
std::optional<WorkerSizing> size_workers_for_files(const std::vector<std::int64_t>& sizes,
                                                   int original_max_workers);

// Sizes of the files among `paths` whose size can be read.
std::vector<std::int64_t> readable_file_sizes(const QStringList& paths);

}  // namespace tonvale
