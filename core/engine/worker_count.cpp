/*
 * Turns file sizes on disk into a worker count: readable_file_sizes gathers the sizes, and
 * size_workers_for_files sorts them into a tier by the largest and the mean size.
 */
#include "engine/worker_count.h"

#include "base/constants.h"

#include <QFileInfo>

#include <algorithm>

namespace tonvale {

std::optional<WorkerSizing> size_workers_for_files(const std::vector<std::int64_t>& sizes,
                                                   int original_max_workers)
{
    std::int64_t total = 0;
    std::int64_t largest = 0;
    for (const std::int64_t size : sizes) {
        total += size;
        largest = std::max(largest, size);
    }
    // An empty list must leave here, as the mean below divides by the count.
    if (sizes.empty() || total == 0)
        return std::nullopt;

    // The mb figures are in units of 1048576 bytes, so the limit of 200 is 209715200 bytes.
    constexpr double MIB = 1048576.0;
    WorkerSizing sizing;
    sizing.avg_file_size_mb = static_cast<double>(total) / static_cast<double>(sizes.size()) / MIB;
    sizing.max_file_size_mb = static_cast<double>(largest) / MIB;

    const int w = original_max_workers;
    // Tested before the mean: one 200 MiB file among nine of 1 MiB averages only 20.9, yet gives
    // one worker.
    if (sizing.max_file_size_mb >= 200) {
        sizing.workers = 1;
        sizing.size_category = QStringLiteral("very large");
    } else if (sizing.avg_file_size_mb >= 100) {
        // Integer division rounds down: 5 gives 2, and 1 gives 0, raised to 1.
        sizing.workers = std::max(1, w / 2);
        sizing.size_category = QStringLiteral("large");
    } else if (sizing.avg_file_size_mb >= 50) {
        // Never below two, even when the engine was given a single worker.
        sizing.workers = std::max(2, static_cast<int>(w * 0.75));
        sizing.size_category = QStringLiteral("medium");
    } else {
        sizing.workers = w;
        sizing.size_category = QStringLiteral("small");
    }
    return sizing;
}

std::vector<std::int64_t> readable_file_sizes(const QStringList& paths)
{
    std::vector<std::int64_t> sizes;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        // Skipped paths leave no placeholder, so sizes need not line up with paths by index.
        if (info.exists() && info.isFile())
            sizes.push_back(info.size());
    }
    return sizes;
}

}  // namespace tonvale
