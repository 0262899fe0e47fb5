#include "engine/cd_ceiling.h"

#include "base/number_format.h"
#include "base/output_sink.h"
#include "base/stage_pool.h"
#include "engine/file_analysis.h"

#include <algorithm>
#include <limits>

namespace tonvale {

void keep_cd_copies_under_ceiling(const std::vector<CdCopy>& copies, const CdCeilingSettings& settings,
                                  const RunContext& ctx)
{
    std::vector<std::function<AnalysisResult()>> tasks;
    for (const CdCopy& copy : copies)
        if (copy.converted)
            tasks.emplace_back([path = copy.output_path, timeout = settings.true_peak_timeout] {
                return analyze_file_worker(path, 0, timeout);
            });
    if (tasks.empty())
        return;

    double loudest = -std::numeric_limits<double>::infinity();
    const bool completed = run_stage<AnalysisResult>(settings.workers, std::move(tasks), [&](AnalysisResult&& result) {
        if (settings.cancel_callback && settings.cancel_callback())
            return false;
        // A copy that cannot be measured is judged by the others.
        if (const auto* record = std::get_if<FileCharacteristics>(&result))
            loudest = std::max(loudest, record->true_peak_for_limits());
        return true;
    });
    const double excess = loudest - settings.target_tp_db;
    if (!completed || !(excess > settings.tp_convergence_margin))
        return;

    ctx.print_line(cformat("CD copies: true peak %.2f dB after resampling, over the ", loudest)
               + shortest_number(settings.target_tp_db)
               + cformat(" dB limit; all %zu copies lowered by %.2f dB", copies.size(), excess));
    for (const QString& error : rewrite_cd_copies_with_gain(copies, -excess, settings.workers, ctx))
        ctx.print_line(error);
}

}  // namespace tonvale
