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

// The true peak of each copy as the run measures it (nothing for one that
// cannot be measured: it is judged by nothing and left alone), or nothing
// at all when the run was cancelled.
std::optional<std::vector<std::optional<double>>> true_peaks_of(const std::vector<CdCopy>& copies,
                                                                const CdCeilingSettings& settings)
{
    std::vector<std::function<AnalysisResult()>> tasks;
    for (size_t i = 0; i < copies.size(); ++i)
        tasks.emplace_back([path = copies[i].output_path, index = static_cast<int>(i), timeout = settings.true_peak_timeout] {
            return analyze_file_worker(path, index, timeout);
        });
    std::vector<std::optional<double>> peaks(copies.size());
    const bool completed = run_stage<AnalysisResult>(settings.workers, std::move(tasks), [&](AnalysisResult&& result) {
        if (settings.cancel_callback && settings.cancel_callback())
            return false;
        if (const auto* record = std::get_if<FileCharacteristics>(&result))
            peaks[static_cast<size_t>(record->index)] = record->true_peak_for_limits();
        return true;
    });
    if (!completed)
        return std::nullopt;
    return peaks;
}

}  // namespace

void keep_cd_copies_under_ceiling(const std::vector<CdCopy>& copies, const CdCeilingSettings& settings,
                                  const RunContext& ctx)
{
    // A copy made as it was holds its unified file's samples, which are
    // under the ceiling already.
    std::vector<CdCopy> resampled;
    for (const CdCopy& copy : copies)
        if (copy.converted)
            resampled.push_back(copy);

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
        std::vector<CdCopy> measured;
        for (size_t i : to_measure)
            measured.push_back(resampled[i]);
        const auto peaks = true_peaks_of(measured, settings);
        if (!peaks)
            return;
        std::vector<CdRewrite> rewrites;
        std::vector<size_t> rewritten;
        for (size_t k = 0; k < to_measure.size(); ++k) {
            const size_t i = to_measure[k];
            const std::optional<double>& peak = (*peaks)[k];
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
            rewrites.push_back({resampled[i], lowerings[i]->gain_db});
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
            ctx.print_line(QStringLiteral("  ") + QFileInfo(resampled[i].output_path).fileName()
                           + cformat(": true peak %.2f dB, lowered by %.2f dB", lowering->first_peak, -lowering->gain_db)
                           + (lowering->still_over ? QStringLiteral("; still over the limit") : QString()));
    for (const QString& error : errors)
        ctx.print_line(error);
}

}  // namespace tonvale
