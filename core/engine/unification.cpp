#include "engine/unification.h"

#include "base/file_operations.h"
#include "base/number_format.h"
#include "base/run_marks.h"
#include "base/run_progress.h"
#include "base/stage_pool.h"
#include "engine/album_gains.h"
#include "engine/analysis_tables.h"
#include "engine/file_analysis.h"
#include "engine/gain_iterations.h"
#include "engine/tonvale.h"
#include "engine/unified_writer.h"
#include "trimming/batch_trimming.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tonvale {

namespace {

// Whether no stage has left the track out so far.
bool still_in_run(const Track& track)
{
    return track.why_not_unified() == nullptr;
}

}  // namespace

std::vector<Track> tracks_of(const QStringList& paths)
{
    std::vector<Track> tracks;
    for (int i = 0; i < paths.size(); ++i) {
        Track track;
        track.index = i;
        track.input_path = paths[i];
        tracks.push_back(std::move(track));
    }
    return tracks;
}

Unification::Unification(Tonvale& engine, std::vector<Track>& tracks, const QString& output_dir, const RunContext& ctx)
    : _engine(engine)
    , _tracks(tracks)
    , _output_dir(output_dir)
    , _ctx(ctx)
{
}

Unification::~Unification()
{
    _cleanup();
}

Track* Unification::_track(int index)
{
    for (Track& track : _tracks)
        if (track.index == index)
            return &track;
    return nullptr;
}

bool Unification::_cancelled() const
{
    return _engine.cancel_callback && _engine.cancel_callback();
}

void Unification::_cleanup()
{
    if (!_trimmed_dir || !QFileInfo(*_trimmed_dir).isDir())
        return;
    // Its marker last, so that a clean-up cut short leaves a folder the
    // next run recognises.
    if (!remove_marked_folder(*_trimmed_dir))
        _ctx.print_line(QStringLiteral("Warning: Could not delete trimmed folder: ")
                        + QStringLiteral("some files in %1 could not be removed").arg(*_trimmed_dir));
    else
        _ctx.print_line(QStringLiteral("Cleaned up intermediate files: ") + *_trimmed_dir);
    _trimmed_dir.reset();
}

void Unification::_set_target(double target)
{
    _target_lufs = target;
    // Every iteration applies the whole gain to the analysed file again.
    set_album_target(_records, target, _engine.target_tp_db);
}

void Unification::begin()
{
    _start_time = QDateTime::currentDateTime();
    if (!_engine.analysis_only)
        if (const QString error = create_folder(_output_dir); !error.isEmpty())
            throw std::runtime_error((QStringLiteral("Cannot create output folder: ") + QDir::toNativeSeparators(_output_dir)
                                      + QStringLiteral(": ") + error)
                                         .toStdString());
    QStringList paths;
    for (const Track& track : _tracks)
        if (still_in_run(track))
            paths << track.analysed_path();
    _workers = _engine.get_dynamic_workers_for_files(paths, _ctx);
    _engine.dynamic_workers = _workers;
    _ctx.print_line(QStringLiteral("MEMORY SAFE: Using %1 threads for all processing stages").arg(_workers));
    _ctx.print_line();
}

bool Unification::trim(bool enabled)
{
    std::vector<Track*> in_run;
    QStringList paths;
    for (Track& track : _tracks)
        if (still_in_run(track)) {
            in_run.push_back(&track);
            paths << track.analysed_path();
        }
    if (!enabled) {
        _ctx.print_line();
        _ctx.print_line(QStringLiteral("Silence trimming: Skipped"));
        for (const Track* track : in_run)
            _names.emplace_back(track->analysed_path(), track->name());
        return true;
    }

    _trimming = true;
    _ctx.print_line();
    _ctx.print_line(QStringLiteral("【STEP 1】 Silence trimming..."));
    _ctx.print_line();
    _ctx.print_line(QStringLiteral("Settings: Threshold ") + shortest_number(_engine.DEFAULT_SILENCE_THRESHOLD)
                    + QStringLiteral("dB, Head protection ") + shortest_number(_engine.DEFAULT_HEAD_KEEP)
                    + QStringLiteral("s, Tail protection ") + shortest_number(_engine.DEFAULT_TAIL_KEEP)
                    + QStringLiteral("s"));
    _ctx.print_line();
    std::vector<double> level_gains;
    if (_engine.trim_judged_at_output) {
        auto planned = _planned_gains(in_run);
        if (!planned) {
            _ctx.print_line(QStringLiteral("  Silence trimming cancelled by user"));
            _ctx.print_line(QStringLiteral("Processing cancelled by user."));
            return false;
        }
        level_gains = std::move(*planned);
    }
    const SilenceTrimmer trimmer({_engine.DEFAULT_SILENCE_THRESHOLD, _engine.silence_min_duration,
                                  _engine.DEFAULT_HEAD_KEEP, _engine.DEFAULT_TAIL_KEEP, _engine.silence_frame_length,
                                  _engine.silence_hop_overlap},
                                 false, _engine.cancel_callback, _ctx);
    // The run fills, and at its end deletes, only a folder it made itself: a
    // "trimmed" folder the user already keeps there is left alone. Marked as
    // this run's, so that the next run removes it should this one be killed
    // before its clean-up.
    _trimmed_dir = create_trimmed_dir(_engine.intermediate_dir.isEmpty()
                                          ? trimmed_dir_for(_output_dir)
                                          : QDir(_engine.intermediate_dir).filePath(QStringLiteral("trimmed")),
                                      TrimDirMode::new_folder, _ctx);
    mark_folder_as_own(*_trimmed_dir);
    const TrimBatch batch = trimmer.process_files(paths, *_trimmed_dir, _workers, true, level_gains);
    _trimmed_dir = batch.trimmed_dir;

    for (Track* track : in_run) {
        const QString source = track->analysed_path();
        for (const auto& [trimmed, input] : batch.metadata_mapping)
            if (input == source) {
                track->trimmed_path = trimmed;
                track->step(TrackStep::Trimming) = {StepState::Done, {}};
            }
        for (const auto& [input, why] : batch.failures)
            if (input == source)
                track->step(TrackStep::Trimming) = {StepState::Failed, why};
    }
    if (batch.trimmed_files.isEmpty()) {
        _ctx.print_line(QStringLiteral("Error: No files remaining after silence trimming process"));
        _stop_reason = QStringLiteral("no file could be trimmed");
        return false;
    }
    // In the run's order, which decides who keeps the plain output name when
    // two inputs share a stem.
    for (const Track* track : in_run)
        if (!track->trimmed_path.isEmpty())
            _names.emplace_back(track->trimmed_path, track->name());
    _ctx.print_line();
    _ctx.print_line(QStringLiteral("Silence trimming completed: %1 files").arg(batch.trimmed_files.size()));
    _ctx.print_line(QStringLiteral("Intermediate files saved: ") + *_trimmed_dir);
    return true;
}

// The gain each track is about to get, as the analysis will plan it, from
// the untrimmed tracks (trimming takes only what lies under the threshold
// at that level, so the trimmed tracks plan within a hair of it) and their
// sample peaks (a quick measure: the true peak, a few tenths of a dB above,
// would only lower every gain alike); in the order of `in_run`. A track
// that cannot be measured is judged as it is, and so is every track of an
// album without a loudness. Nothing when cancelled.
std::optional<std::vector<double>> Unification::_planned_gains(const std::vector<Track*>& in_run)
{
    _ctx.print_line(QStringLiteral("Judged at the output level: planning each track's gain... (Parallel: %1 threads)")
                        .arg(_workers));
    std::vector<std::function<AnalysisResult()>> tasks;
    for (size_t i = 0; i < in_run.size(); ++i)
        tasks.emplace_back([path = in_run[i]->analysed_path(), index = static_cast<int>(i),
                            timeout = _engine.true_peak_timeout, dual = _engine.mono_as_dual_mono] {
            return plan_file_worker(path, index, timeout, dual);
        });
    const int total = static_cast<int>(in_run.size());
    _ctx.stage_started(RunStage::Planning, total);
    std::vector<FileCharacteristics> records;
    int finished = 0;
    const bool completed = run_stage<AnalysisResult>(_workers, std::move(tasks), [&](AnalysisResult&& result) {
        if (_cancelled())
            return false;
        const int index = std::holds_alternative<FileCharacteristics>(result)
                              ? std::get<FileCharacteristics>(result).index
                              : std::get<AnalysisFailure>(result).index;
        // What cannot be measured here is said by the trimming and the analysis.
        _ctx.file_finished(RunStage::Planning, in_run[static_cast<size_t>(index)]->analysed_path(), ++finished, total,
                           FileOutcome::Done, QString());
        if (auto* record = std::get_if<FileCharacteristics>(&result))
            records.push_back(std::move(*record));
        return true;
    });
    if (!completed)
        return std::nullopt;

    std::vector<double> gains(in_run.size(), 0.0);
    if (!any_measurable(records)) {
        _ctx.print_line(QStringLiteral("  No track has a loudness yet: silence is judged on the inputs as they are"));
        _ctx.print_line();
        return gains;
    }
    set_album_target(records, unified_target(records, _engine.target_tp_db), _engine.target_tp_db);
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    for (const FileCharacteristics& record : records) {
        gains[static_cast<size_t>(record.index)] = record.required_gain;
        _ctx.print_line(QStringLiteral("  ") + in_run[static_cast<size_t>(record.index)]->name()
                        + cformat(": threshold %s dB after a gain of %+.2f dB",
                                  qPrintable(shortest_number(_engine.DEFAULT_SILENCE_THRESHOLD)), record.required_gain));
    }
    _ctx.print_line();
    return gains;
}

bool Unification::analyse()
{
    _ctx.print_line();
    _ctx.print_line(QStringLiteral("【STEP 2】 LUFS Normalization..."));
    _ctx.print_line();

    QStringList paths;
    std::vector<int> tracks;
    for (const Track& track : _tracks)
        // A trim cut short by a cancel leaves tracks it did not reach: they
        // are not measured untrimmed.
        if (still_in_run(track) && (!_trimming || !track.trimmed_path.isEmpty())) {
            paths << track.analysed_path();
            tracks.push_back(track.index);
        }
    QString nothing_to_unify;
    std::vector<AnalysisFailure> failures;
    auto analysis = analyze_files(paths, _workers,
                                  AnalysisSettings{_engine.target_tp_db, _engine.ambiguous_width,
                                                   _engine.true_peak_timeout, _engine.cancel_callback, &nothing_to_unify,
                                                   _names, tracks, &failures, _engine.mono_as_dual_mono},
                                  _ctx);
    for (const AnalysisFailure& failure : failures)
        if (Track* track = _track(failure.track))
            track->step(TrackStep::Analysis) = {StepState::Failed, failure.reason};
    if (!analysis) {
        _stop_reason = nothing_to_unify;
        _ctx.print_line(_cancelled() ? QStringLiteral("Processing cancelled by user.")
                                     : QStringLiteral("No processable files available."));
        return false;
    }
    for (const FileCharacteristics& record : analysis->records)
        if (Track* track = _track(record.track))
            track->step(TrackStep::Analysis) = {StepState::Done, record.measurable() ? cformat("%.1f LUFS", record.current_lufs)
                                                                                     : not_measurable_reason(record)};
    _records = std::move(analysis->records);
    _target_lufs = analysis->target_lufs;
    return true;
}

bool Unification::iterate()
{
    _final_results.reset();
    const int max_iterations = _engine.max_iterations;
    for (; _iteration <= max_iterations; ++_iteration) {
        if (_cancelled()) {
            _ctx.print_line(QStringLiteral("  LUFS normalization cancelled by user"));
            return false;
        }
        // The unified files are written as the files are read for their
        // measurement; those of an iteration that does not converge go with it.
        std::vector<IterationFailure> failures;
        auto results = process_iteration(
            _records, _iteration, _workers,
            IterationSettings{_engine.true_peak_timeout, _engine.cancel_callback,
                              _engine.analysis_only ? QString() : _output_dir, _names, &failures,
                              _engine.mono_as_dual_mono, _engine.output_format},
            _ctx);
        for (const IterationFailure& failure : failures)
            if (Track* track = _track(failure.track))
                track->step(TrackStep::Iteration) = {StepState::Failed, QStringLiteral("could not be processed")};
        // Without a measured file in it, an iteration says nothing of the
        // album's loudness.
        if (!results || std::none_of(results->begin(), results->end(), [](const auto& r) { return r.measurable(); })) {
            _ctx.print_line(_cancelled() ? QStringLiteral("  Processing cancelled by user")
                                         : QStringLiteral("Processing failed."));
            _stop_reason = QStringLiteral("no file could be processed in iteration %1").arg(_iteration);
            return false;
        }
        const double ceiling = _engine.target_tp_db;
        const double margin = _engine.tp_convergence_margin;
        const bool tp_converged = check_convergence(*results, ceiling, _ctx).first;
        // A file without a loudness of its own over the ceiling is held down
        // on its own; the album's target stays.
        const bool own_gains_lowered = lower_gains_over_ceiling(_records, *results, ceiling, _ctx);
        double target = _target_lufs;
        if (tp_converged && !own_gains_lowered) {
            // Within the ceiling, but possibly well under it: files that failed
            // no longer hold the target down, and DC removal can lower a peak
            // below what the analysis saw. The last iteration's files stand.
            const double raised = _iteration < max_iterations
                                      ? raise_target_lufs_for_tp_shortfall(*results, target, ceiling, margin, _ctx)
                                      : target;
            if (raised == target) {
                // Within the ceiling; unified only when every measured file
                // also reached the target.
                const QStringList off_target = off_target_lines(*results, target, LOUDNESS_TOLERANCE_LU);
                if (off_target.isEmpty()) {
                    _ctx.print_line(QStringLiteral("  -> Converged in iteration %1!").arg(_iteration));
                } else {
                    _ctx.print_line(QStringLiteral("  -> Not unified in iteration %1: %2 file(s) more than %3 LU from the target")
                                        .arg(_iteration)
                                        .arg(off_target.size())
                                        .arg(shortest_number(LOUDNESS_TOLERANCE_LU)));
                    for (const QString& line : off_target)
                        _ctx.print_line(line);
                }
                _final_results = std::move(results);
                ++_iteration;
                return true;
            }
            target = raised;
        } else if (!tp_converged) {
            target = adjust_target_lufs_for_tp_limit(*results, target, ceiling, _ctx);
        }
        _set_target(target);
    }
    _ctx.print_line(QStringLiteral("Processing was not completed."));
    _stop_reason = QStringLiteral("the true peak was still over the limit after %1 iteration(s)").arg(max_iterations);
    return false;
}

bool Unification::_round_after_failed_saves(const std::vector<IterationResult>& written)
{
    // The files that could not be written leave the album, and what the
    // others can reach decides the target again.
    for (const SavedFile& saved : _saved_files)
        if (!saved.success)
            _unwritten.push_back(saved);
    std::erase_if(_records, [&](const FileCharacteristics& record) {
        return std::none_of(written.begin(), written.end(),
                            [&](const IterationResult& result) { return result.file_path == record.file_path; });
    });
    _ctx.print_line();
    _ctx.print_line(QStringLiteral("Files that could not be written no longer hold the album's target down:"));
    _set_target(raise_target_lufs_for_tp_shortfall(written, _target_lufs, _engine.target_tp_db,
                                                   _engine.tp_convergence_margin, _ctx));
    return iterate();
}

bool Unification::save()
{
    // Rounds of a save and, when files that could not be written had held
    // the album's target down, of iterations again.
    while (!_engine.analysis_only) {
        _saved_files = save_final_results(*_final_results, _output_dir, _names, _workers, _engine.cancel_callback, _ctx,
                                          _engine.output_format);
        std::vector<IterationResult> written;
        for (const IterationResult& result : *_final_results)
            if (std::any_of(_saved_files.begin(), _saved_files.end(),
                            [&](const SavedFile& s) { return s.success && s.source_path == result.file_path; }))
                written.push_back(result);
        if (written.size() == _final_results->size() || written.empty() || _iteration > _engine.max_iterations
            || _cancelled() || !tp_short_of_ceiling(written, _engine.target_tp_db, _engine.tp_convergence_margin))
            break;
        if (!_round_after_failed_saves(written))
            return false;
    }
    _saved_files.insert(_saved_files.end(), _unwritten.begin(), _unwritten.end());
    _take_results();

    if (_engine.analysis_only) {
        for (const QString& line : plan_lines(*_summary, _engine.ambiguous_width))
            _ctx.print_line(line);
        // The names a run would write under, where the container is not the
        // WAV that every plan means otherwise.
        if (_engine.output_format != OutputFormat::Wav) {
            QStringList names;
            for (const IterationResult& result : *_final_results)
                names << unified_output_name(result.file_path, result.file_name, _names, _engine.output_format);
            _ctx.print_line(QStringLiteral("Planned unified files: ") + names.join(QStringLiteral(", ")));
        }
        _cleanup();
        return true;
    }
    const double seconds = static_cast<double>(_start_time.msecsTo(QDateTime::currentDateTime())) / 1000.0;
    for (const QString& line : report_lines(*_final_results, _saved_files, _target_lufs, seconds, _summary_names,
                                            ReportSettings{_engine.target_tp_db, _engine.ambiguous_width}))
        _ctx.print_line(line);
    _ctx.print_line(QStringLiteral("Main LUFS processing completed successfully."));
    _ctx.print_line(QStringLiteral("Output files saved in: ") + _output_dir);
    _cleanup();
    return true;
}

// The tracks take what the last iteration measured and what was written,
// and the album's figures are summed up.
void Unification::_take_results()
{
    for (const SavedFile& saved : _saved_files)
        if (Track* track = _track(saved.track)) {
            if (saved.success) {
                track->unified_path = saved.output_path;
                track->step(TrackStep::Saving) = {StepState::Done, {}};
            } else {
                track->step(TrackStep::Saving) = {StepState::Failed,
                                                  saved.error.isEmpty() ? QStringLiteral("Unknown error") : saved.error};
            }
        }
    for (const IterationResult& result : *_final_results)
        if (Track* track = _track(result.track)) {
            track->step(TrackStep::Iteration) = {StepState::Done, {}};
            if (track->step(TrackStep::Saving).state == StepState::Done)
                track->step(TrackStep::Saving).detail =
                    result.written_unchanged() ? QStringLiteral("unchanged") : cformat("%+.2f dB", result.applied_gain);
            TrackFigures figures;
            if (result.measurable()) {
                figures.lufs_before = result.before_lufs;
                figures.lufs_after = result.after_lufs;
            }
            figures.true_peak_before = result.before_tp_bound.value_or(result.before_tp);
            figures.true_peak_after = result.after_tp_for_limits();
            figures.gain_db = result.applied_gain;
            figures.off_target = result.measurable() && std::abs(result.after_lufs - _target_lufs) > LOUDNESS_TOLERANCE_LU
                                 && (_engine.analysis_only || !track->unified_path.isEmpty());
            track->figures = figures;
        }

    // Rows of two inputs of one name show as much of their folders as
    // tells them apart.
    std::vector<std::pair<QString, QString>> analysed_inputs;
    for (const auto& [analysed, name] : _names)
        for (const Track& track : _tracks)
            if (track.analysed_path() == analysed)
                analysed_inputs.emplace_back(analysed, track.input_path);
    _summary_names = names_told_apart(analysed_inputs);
    _summary = summarize_results(*_final_results, _saved_files, _target_lufs, _summary_names, _engine.target_tp_db);
    _summary->iterations = _iteration - 1;
    _summary->planned = _engine.analysis_only;
    for (ReportRow& row : _summary->rows)
        if (const Track* track = _track(row.track))
            row.input_path = track->input_path;
    _engine.last_summary = _summary;
}

}  // namespace tonvale
