#include "engine/cd_ceiling.h"

#include "base/number_format.h"
#include "engine/ffmpeg_measurement.h"
#include "base/output_sink.h"
#include "base/stage_pool.h"
#include "engine/file_analysis.h"

#include <QFileInfo>

#include <optional>

namespace tonvale {

namespace {

// How many times a copy is written anew, each time measured again, should
// the dither of a rewrite leave it over the ceiling.
constexpr int LOWERING_ROUNDS = 2;

// Each copy as the run measures it (nothing for one that cannot be
// measured: it is judged by nothing and left alone), or nothing at all when
// the run was cancelled.
std::optional<std::vector<std::optional<FileCharacteristics>>> measure_copies(const std::vector<CdCopy*>& copies,
                                                                              const CdCeilingSettings& settings)
{
    std::vector<std::function<AnalysisResult()>> tasks;
    for (size_t i = 0; i < copies.size(); ++i)
        tasks.emplace_back([path = copies[i]->output_path, index = static_cast<int>(i),
                            timeout = settings.true_peak_timeout, dual = settings.mono_as_dual_mono] {
            return analyze_file_worker(path, index, timeout, dual);
        });
    std::vector<std::optional<FileCharacteristics>> measured(copies.size());
    const bool completed = run_stage<AnalysisResult>(settings.workers, std::move(tasks), [&](AnalysisResult&& result) {
        if (settings.cancel_callback && settings.cancel_callback())
            return false;
        if (auto* record = std::get_if<FileCharacteristics>(&result))
            measured[static_cast<size_t>(record->index)] = std::move(*record);
        return true;
    });
    if (!completed)
        return std::nullopt;
    return measured;
}

}  // namespace

void keep_cd_copies_under_ceiling(std::vector<CdCopy>& copies, const CdCeilingSettings& settings,
                                  const RunContext& ctx)
{
    // A copy made as it was holds its unified file's samples, which are
    // under the ceiling already.
    std::vector<CdCopy*> resampled;
    for (CdCopy& copy : copies)
        if (copy.converted)
            resampled.push_back(&copy);

    struct Lowering {
        double first_peak = 0.0;
        double gain_db = 0.0;
        bool still_over = false;
    };
    std::vector<std::optional<Lowering>> lowerings(resampled.size());
    std::vector<size_t> to_measure(resampled.size());
    for (size_t i = 0; i < resampled.size(); ++i)
        to_measure[i] = i;
    QStringList errors;
    for (int round = 0; !to_measure.empty(); ++round) {
        std::vector<CdCopy*> measured;
        for (size_t i : to_measure)
            measured.push_back(resampled[i]);
        const auto figures = measure_copies(measured, settings);
        if (!figures)
            return;
        // The copy as measured last is the copy as it stays, unless it is
        // written anew below and measured again.
        std::vector<std::optional<double>> peaks;
        for (size_t k = 0; k < measured.size(); ++k) {
            measured[k]->measured = (*figures)[k];
            peaks.push_back((*figures)[k] ? std::optional<double>((*figures)[k]->true_peak_for_limits()) : std::nullopt);
        }
        std::vector<CdRewrite> rewrites;
        std::vector<size_t> rewritten;
        for (size_t k = 0; k < to_measure.size(); ++k) {
            const size_t i = to_measure[k];
            const std::optional<double>& peak = peaks[k];
            if (!peak || !(*peak > settings.target_tp_db))
                continue;
            if (round == LOWERING_ROUNDS) {
                lowerings[i]->still_over = true;
                continue;
            }
            if (!lowerings[i])
                lowerings[i] = Lowering{*peak};
            // Down to the meter's highest figure under the ceiling, from the
            // unified file each time.
            lowerings[i]->gain_db -= *peak - true_peak_aim(settings.target_tp_db);
            rewrites.push_back({*resampled[i], lowerings[i]->gain_db});
            // Written anew: its figures come from the next measurement.
            resampled[i]->measured.reset();
            rewritten.push_back(i);
        }
        if (rewrites.empty())
            break;
        errors << rewrite_cd_copies(rewrites, settings.workers, ctx);
        to_measure = rewritten;
    }

    int lowered = 0;
    for (const auto& lowering : lowerings)
        lowered += lowering.has_value();
    if (lowered == 0)
        return;
    ctx.print_line(QStringLiteral("CD copies: %1 of %2 over the ").arg(lowered).arg(copies.size())
                   + shortest_number(settings.target_tp_db)
                   + QStringLiteral(" dB limit after resampling; each is lowered by its own excess"));
    for (size_t i = 0; i < resampled.size(); ++i)
        if (const auto& lowering = lowerings[i])
            ctx.print_line(QStringLiteral("  ") + QFileInfo(resampled[i]->output_path).fileName()
                           + cformat(": true peak %.2f dB, lowered by %.2f dB", lowering->first_peak, -lowering->gain_db)
                           + (lowering->still_over ? QStringLiteral("; still over the limit") : QString()));
    for (const QString& error : errors)
        ctx.print_line(error);
}

}  // namespace tonvale
