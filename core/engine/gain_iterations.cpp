/*
 * Applies each record's gain to its analysed file, measures the gained signal through FFmpeg, and
 * works out from the readings how the album's target or a file's own gain has to move.
 * process_iteration makes one two-part task per record, runs them on the worker pool and returns
 * the results in index order. The convergence check and the two target functions then read those
 * results through one helper that counts measurable files only; lower_gains_over_ceiling deals
 * with the others. None of them writes required_gain, which the next iteration reads, so a new
 * target or reduction takes effect only once the gains are worked out again.
 */
#include "engine/gain_iterations.h"

#include "base/gain_processing.h"
#include "base/number_format.h"
#include "base/output_sink.h"
#include "base/run_progress.h"
#include "base/stage_pool.h"
#include "engine/ffmpeg_measurement.h"
#include "engine/unified_writer.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <memory>

namespace tonvale {

namespace {

// The summary prints the true peak to 0.1 dB: -0.46 reads as -0.5 and would
// pass a -0.5 ceiling. Limits are judged on the meter's finer figure. Only
// the files with a loudness of their own answer to the album's target;
// the others are held under the ceiling each on its own.
double highest_true_peak(const std::vector<IterationResult>& results)
{
    // Starts at minus infinity, so a set that is empty or has nothing measurable gives minus
    // infinity. That is over no ceiling, and tp_short_of_ceiling filters it out with isfinite.
    double peak = -std::numeric_limits<double>::infinity();
    for (const auto& result : results)
        if (result.measurable())
            peak = std::max(peak, result.after_tp_for_limits());
    return peak;
}

}  // namespace

namespace {

// The first part of an iteration task opens the analysed file; the second
// streams the gained signal into FFmpeg block by block (writing the unified
// file beside it when asked), and makes the record of the measurement.
std::function<IterationOutcome()> prepare_iteration_task(const FileCharacteristics& record, int true_peak_timeout,
                                                         const QString& unified_output_dir, bool mono_as_dual_mono,
                                                         bool flac)
{
    // Holds copies of the three fields, not a reference to the record: the second part carries
    // this lambda along and runs after this function has returned.
    auto failure = [index = record.index, file_name = record.file_name, track = record.track](const QString& reason) {
        return IterationOutcome(
            IterationFailure{index, file_name, QStringLiteral("Processing failed: ") + reason, false, track});
    };

    QString error;
    // Shared ownership, because std::function needs a copyable callable and the returned second
    // part keeps the stream open until it has run.
    std::shared_ptr<GainedStream> stream =
        GainedStream::open(record.file_path, record.required_gain, record.sample_mean, &error);
    // A file that cannot be opened still yields a second part, one that just hands back the
    // failure. So the stage gets an outcome for it like any other, and the progress count still
    // reaches the total.
    if (!stream)
        return [outcome = failure(error)] { return outcome; };
    // Set before the second part pulls its first block, so that the whole file goes through the
    // same way.
    if (record.not_measurable == NotMeasurable::DigitalSilence)
        stream->pass_unchanged();

    return [record, stream, true_peak_timeout, unified_output_dir, mono_as_dual_mono, flac,
            failure]() -> IterationOutcome {
        const int sample_rate = stream->sample_rate();
        std::shared_ptr<StagedUnifiedFile> staged;
        // Feeds the whole signal to the writer that measure_blocks passes in. An empty string
        // means success, any other text is the reason for the failure. `staged` is declared
        // outside so that the result can take it over afterwards.
        auto fill = [&](const BlockWriter& copy) -> QString {
            // Writing the unified file ahead is an offer, not a duty: when it
            // fails, the saving stage writes the file itself and reports.
            QString ignored;
            // Without an output folder `staged` stays null, and the pass only measures.
            staged = unified_output_dir.isEmpty()
                         ? nullptr
                         : StagedUnifiedFile::create(unified_output_dir, record.file_path, record.required_gain,
                                                     *stream, flac, &ignored);
            while (stream->next()) {
                const SampleBlock block = stream->output();
                // The two receivers are treated differently. A block FFmpeg does not take ends the
                // file with an error, while a block the staged file does not take only drops that
                // file and the measurement goes on.
                if (QString copy_error = copy(block); !copy_error.isEmpty())
                    return copy_error;
                if (staged && !staged->write(*stream, &block).isEmpty())
                    staged.reset();
            }
            // The loop ends on a read error as well as at the end of the signal, so the error is
            // looked at before the staged file is finished. Otherwise a file cut off halfway could
            // be kept as a complete one.
            if (!stream->error().isEmpty())
                return stream->error();
            if (staged && !staged->finish().isEmpty())
                staged.reset();
            return QString();
        };
        const MeasurementOutcome measured = measure_blocks(
            {stream->channels(), sample_rate, !stream->is_int16(), stream->frames(), stream->channel_map(), mono_as_dual_mono},
            fill,
            true_peak_timeout);
        // No result is made here, so the staged file has no one to carry it and is released with
        // the locals.
        if (!measured.measurement)
            return failure(measured.error);
        IterationResult result;
        result.index = record.index;
        result.file_name = record.file_name;
        result.file_path = record.file_path;
        result.applied_gain = record.required_gain;
        result.before_lufs = record.current_lufs;
        result.after_lufs = measured.measurement->integrated_lufs;
        result.before_rms = record.rms_db;
        // Not measured again: a gain in dB shifts the RMS by the same amount, so -20 dB with a
        // gain of +3 dB gives -17 dB.
        result.after_rms = record.rms_db + record.required_gain;
        result.before_tp = record.current_true_peak_db;
        result.before_tp_bound = record.true_peak_bound_db;
        result.after_tp = measured.measurement->true_peak_db;
        result.after_tp_bound = measured.measurement->true_peak_bound_db;
        result.sample_rate = sample_rate;
        result.target_lufs = record.target_lufs;
        result.sample_mean = record.sample_mean;
        result.duration_seconds = record.duration_seconds;
        result.not_measurable = record.not_measurable;
        // Null when no folder was asked for or the writing ahead failed; the saving stage then has
        // to write the file itself.
        result.staged_output = staged;
        result.track = record.track;
        return result;
    };
}

}  // namespace

IterationOutcome process_iteration_worker(const FileCharacteristics& record, int true_peak_timeout,
                                          const QString& unified_output_dir, bool mono_as_dual_mono)
{
    // The trailing call runs the second part at once on the calling thread. The last argument is
    // fixed to false, so a file written ahead by this route is not FLAC.
    return prepare_iteration_task(record, true_peak_timeout, unified_output_dir, mono_as_dual_mono, false)();
}

std::optional<std::vector<IterationResult>> process_iteration(std::vector<FileCharacteristics>& file_characteristics,
                                                              int iteration, int workers,
                                                              const IterationSettings& settings, const RunContext& ctx)
{
    ctx.print_line();
    ctx.print_line(QStringLiteral("<<< Iteration %1 >>>").arg(iteration));
    ctx.print_line();
    ctx.print_line(
        QStringLiteral("Adjusting gain and re-measuring with FFmpeg ebur128... (Parallel: %1 threads)").arg(workers));
    ctx.print_line();

    std::vector<TwoPartTask<IterationOutcome>> tasks;
    for (size_t i = 0; i < file_characteristics.size(); ++i) {
        // The index must be the record's place in this vector and be set before the record is
        // copied into its task: a failure finds its input's path through it, and the results are
        // sorted by it.
        file_characteristics[i].index = static_cast<int>(i);
        const bool flac = unified_is_flac(file_characteristics[i].file_path, file_characteristics[i].file_name,
                                          settings.input_names, settings.output_format);
        // Each task owns copies of its record and settings, so the workers do not read the
        // caller's vector while it runs.
        tasks.emplace_back([record = file_characteristics[i], timeout = settings.true_peak_timeout,
                            dir = settings.unified_output_dir, dual = settings.mono_as_dual_mono, flac] {
            return prepare_iteration_task(record, timeout, dir, dual, flac);
        });
    }

    std::vector<IterationResult> results;
    const size_t total = file_characteristics.size();
    ctx.stage_started(RunStage::Iteration, static_cast<int>(total), iteration);
    int finished = 0;
    // The callback changes `finished` and `results` without a lock, so it relies on the stage
    // handing it one outcome at a time.
    const bool completed = run_two_part_stage<IterationOutcome>(workers, std::move(tasks), [&](IterationOutcome&& outcome) {
        // Asked as each outcome arrives, before it is used: on a cancel the outcome in hand is
        // dropped too.
        if (settings.cancel_callback && settings.cancel_callback()) {
            ctx.print_line(QStringLiteral("  Processing cancelled by user"));
            return false;
        }
        if (auto* result = std::get_if<IterationResult>(&outcome)) {
            // The number printed is the file's place in the list, while `finished` counts
            // completions. If the third of ten files is done first, the line says 3/10 and the
            // progress says 1 of 10.
            ctx.print_line(QStringLiteral("  Completed (%1/%2): ").arg(result->index + 1).arg(total) + result->file_name);
            ctx.file_finished(RunStage::Iteration, result->file_path, ++finished, static_cast<int>(total),
                              FileOutcome::Done, QString(), iteration);
            results.push_back(std::move(*result));
        } else {
            const auto& failure = std::get<IterationFailure>(outcome);
            const QString& path = file_characteristics[static_cast<size_t>(failure.index)].file_path;
            ctx.print_line(QStringLiteral("  Error: ") + input_name_of(settings.input_names, path) + QStringLiteral(" - ")
                           + failure.error);
            // A failed file counts as finished and the stage goes on with the others; it is only
            // left out of the results.
            ctx.file_finished(RunStage::Iteration, path, ++finished, static_cast<int>(total), FileOutcome::Failed,
                              QStringLiteral("could not be processed"), iteration);
            if (settings.failures)
                settings.failures->push_back(failure);
        }
        return true;
    });
    if (!completed)
        return std::nullopt;

    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return results;
}

std::pair<bool, double> check_convergence(const std::vector<IterationResult>& results, double target_tp_db,
                                          const RunContext& ctx)
{
    const double peak = highest_true_peak(results);
    ctx.print_line();
    ctx.print_line(QStringLiteral("Checking results:"));
    ctx.print_line(cformat("  Max True Peak: %.1f dB (Limit: ", peak) + shortest_number(target_tp_db)
               + QStringLiteral(" dB) [FFmpeg ebur128 unified measurement]"));
    // A peak exactly on the ceiling passes, and so does a set with nothing measurable.
    if (!(peak > target_tp_db))
        return {true, peak};
    ctx.print_line(QStringLiteral("  -> TP over limit, adjusting target LUFS..."));
    return {false, peak};
}

bool tp_short_of_ceiling(const std::vector<IterationResult>& results, double target_tp_db, double tp_convergence_margin)
{
    const double peak = highest_true_peak(results);
    // The lower of the two floors wins. Say the margin puts the floor at -0.55 dB and the meter's
    // step under the aim is -0.6: the floor is then -0.6, and a peak of -0.58 is left alone. With
    // the margin alone the target could be raised again and again for a gap the meter cannot
    // resolve.
    const double band_floor =
        std::min(target_tp_db - tp_convergence_margin, true_peak_step_under(true_peak_aim(target_tp_db)));
    return std::isfinite(peak) && peak < band_floor;
}

double raise_target_lufs_for_tp_shortfall(const std::vector<IterationResult>& results, double current_target_lufs,
                                          double target_tp_db, double tp_convergence_margin, const RunContext& ctx)
{
    if (!tp_short_of_ceiling(results, target_tp_db, tp_convergence_margin))
        return current_target_lufs;
    const double peak = highest_true_peak(results);
    // Peaks move dB for dB with the target. With a target of -14.0, an aim of -0.5 and a peak of
    // -2.0, the new target is -12.5.
    const double new_target = current_target_lufs + (true_peak_aim(target_tp_db) - peak);
    ctx.print_line(QStringLiteral("  -> TP under limit, adjusting target LUFS..."));
    // Shown against the ceiling, while the target moves by the distance to the aim, so this figure
    // can differ from the change in the next line.
    ctx.print_line(cformat("  TP shortfall: %.2f dB", target_tp_db - peak));
    ctx.print_line(cformat("  Adjusting target LUFS: %.1f -> %.1f dB", current_target_lufs, new_target));
    return new_target;
}

// The counterpart of the raising function. With a margin of zero or more the two cannot both move
// the target for the same results, as one needs a peak over the ceiling and the other a peak under
// the band.
double adjust_target_lufs_for_tp_limit(const std::vector<IterationResult>& results, double current_target_lufs,
                                       double target_tp_db, const RunContext& ctx)
{
    const double peak = highest_true_peak(results);
    if (!(peak > target_tp_db))
        return current_target_lufs;
    // Down to the aim, not to the ceiling itself: the meter's next reading
    // of a peak aimed at the ceiling can be a step over it.
    const double new_target = current_target_lufs - (peak - true_peak_aim(target_tp_db));
    ctx.print_line(cformat("  TP excess: %.2f dB", peak - target_tp_db));
    ctx.print_line(cformat("  Adjusting target LUFS: %.1f -> %.1f dB", current_target_lufs, new_target));
    return new_target;
}

bool lower_gains_over_ceiling(std::vector<FileCharacteristics>& records, const std::vector<IterationResult>& results,
                              double target_tp_db, const RunContext& ctx)
{
    bool lowered = false;
    for (const IterationResult& result : results) {
        // The excess over the ceiling decides whether to act; the distance to the aim decides by
        // how much. With a peak of 0.2, a ceiling of -0.5 and an aim of -0.6, the file is 0.7 dB
        // over and is lowered by 0.8 dB.
        const double excess = result.after_tp_for_limits() - target_tp_db;
        // Measurable files follow the album's target instead, and a file written unchanged has no
        // gain to lower. A peak exactly on the ceiling is left alone.
        if (result.measurable() || result.written_unchanged() || !(excess > 0.0))
            continue;
        for (FileCharacteristics& record : records)
            if (record.file_path == result.file_path) {
                const double lowering = result.after_tp_for_limits() - true_peak_aim(target_tp_db);
                // Added to what earlier iterations took off, not put in its place: 0.4 dB and then
                // 0.1 dB make 0.5 dB.
                record.own_gain_reduction += lowering;
                lowered = true;
                ctx.print_line(QStringLiteral("  ") + result.file_name
                               + cformat(": true peak %.2f dB over the limit; its gain is lowered by %.2f dB", excess,
                                         lowering));
            }
    }
    return lowered;
}

QStringList off_target_lines(const std::vector<IterationResult>& results, double target_lufs, double tolerance)
{
    QStringList lines;
    for (const IterationResult& result : results) {
        // The tolerance itself still counts as on target. With a target of -14.0 and a tolerance
        // of 0.5, a file at -14.5 gives no line and one at -14.6 is listed with -0.60 LU.
        if (!result.measurable() || std::abs(result.after_lufs - target_lufs) <= tolerance)
            continue;
        lines << QStringLiteral("  ") + result.file_name
                     + cformat(": %.2f LUFS after processing, %+.2f LU from the target %.2f LUFS; not unified",
                               result.after_lufs, result.after_lufs - target_lufs, target_lufs);
    }
    return lines;
}

}  // namespace tonvale
