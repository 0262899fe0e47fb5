/*
 * Carries one album through trimming, measuring, gain iterations and saving, and holds the
 * settings each of these steps runs by. The constructors fill the settings fields and then check
 * FFmpeg, so an engine that exists has passed that check. `unify_lufs` hands the engine and its
 * tracks to a `Unification`, runs the stages in order and afterwards sorts the inputs by what the
 * stages left in the tracks. Most other methods are thin: they add the engine's settings, worker
 * count and cancel callback to a call of the namespace function of the same name.
 */
#include "engine/tonvale.h"

#include "base/file_operations.h"
#include "base/number_format.h"
#include "base/output_sink.h"
#include "base/program_location.h"
#include "base/run_marks.h"
#include "engine/album_gains.h"
#include "engine/cd_ceiling.h"
#include "engine/ffmpeg_measurement.h"
#include "engine/processing_report.h"
#include "engine/unification.h"
#include "engine/unified_writer.h"
#include "engine/worker_count.h"
#include "trimming/batch_trimming.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace tonvale {

QString resolve_output_dir(const QStringList& file_paths, const std::optional<QString>& output_dir)
{
    // Tests whether a folder was given, not whether its text is empty: a given empty string is
    // returned as it is.
    if (output_dir)
        return *output_dir;
    // `value(0)` yields an empty string on an empty list, where `at(0)` would assert. For
    // "/music/a/01.wav" the result is "/music/a/output_unified"; inputs from other folders have no
    // say.
    return QDir(QFileInfo(file_paths.value(0)).absolutePath()).filePath(QStringLiteral("output_unified"));
}

QString trimmed_dir_for(const QString& output_dir)
{
    // Goes by the parent, so the trimmed folder is a sibling: "/music/a/output_unified" gives
    // "/music/a/trimmed".
    return QDir(QFileInfo(output_dir).absolutePath()).filePath(QStringLiteral("trimmed"));
}

// Arguments left unset stay unset here, so the resolver can tell them from values that were asked
// for. The cancel callback is no setting; the constructor takes it directly.
SettingsSources settings_sources(const TonvaleOptions& options)
{
    SettingsSources sources;
    sources.target_tp_db = options.target_tp_db;
    sources.max_iterations = options.max_iterations;
    sources.max_workers = options.max_workers;
    sources.ambiguous_width = options.ambiguous_width;
    sources.config_file = options.config_file;
    sources.preset = options.preset;
    sources.verbose = options.verbose;
    return sources;
}

Tonvale::Tonvale(const TonvaleOptions& options)
    : cancel_callback(options.cancel_callback)
{
    program_dir = program_directory();
    const ResolvedSettings resolved = resolve_settings(settings_sources(options));
    // Printed before the FFmpeg check, so the notes on the settings file are seen even when that
    // check throws.
    for (const QString& note : resolved.notes)
        print_line(note);
    // Has to come before `_check_ffmpeg`, which reads the timeout this call sets.
    _take(resolved.settings);
    _check_ffmpeg();
}

// Resolves nothing and prints no notes. The callback must already be in its member when the body
// runs, because the FFmpeg check asks it whether a failure was really a stop.
Tonvale::Tonvale(const RunSettings& settings, std::function<bool()> cancel)
    : cancel_callback(std::move(cancel))
{
    program_dir = program_directory();
    _take(settings);
    _check_ffmpeg();
}

// The callback is asked only after a failed check; a stop requested during a check that succeeds
// does not throw here.
void Tonvale::_check_ffmpeg() const
{
    const auto [available, message] = check_ffmpeg_availability(ffmpeg_check_timeout);
    // A check stopped with its run proves nothing about FFmpeg.
    if (!available && cancel_callback && cancel_callback())
        throw RunStoppedError("stopped during the FFmpeg check");
    if (!available)
        throw FfmpegRequirementError(
            (QStringLiteral("FFmpeg requirement not met: ") + message
             + QStringLiteral("\nPlease install FFmpeg with ebur128 filter support."))
                .toStdString());
}

// The counterpart of `settings()`: a new setting belongs in both. `load_config` passes every value
// through the pair, so a field missing from `settings()` alone would fall back to its
// `RunSettings` default there, and one missing here would never reach the engine.
void Tonvale::_take(const RunSettings& s)
{
    target_tp_db = s.target_tp_db;
    max_iterations = s.max_iterations;
    tp_convergence_margin = s.tp_convergence_margin;
    // Two separate numbers: the limit is what sizing by input files starts from, `max_workers` is
    // the count used when a call brings none of its own.
    _original_max_workers = s.worker_limit;
    max_workers = s.max_workers;
    DEFAULT_SILENCE_THRESHOLD = s.silence_threshold_db;
    silence_min_duration = s.silence_min_duration;
    DEFAULT_HEAD_KEEP = s.head_keep;
    DEFAULT_TAIL_KEEP = s.tail_keep;
    silence_frame_length = s.silence_frame_length;
    silence_hop_overlap = s.silence_hop_overlap;
    trim_judged_at_output = s.trim_judged_at_output;
    mono_as_dual_mono = s.mono_as_dual_mono;
    ffmpeg_check_timeout = s.ffmpeg_check_timeout;
    true_peak_timeout = s.true_peak_timeout;
    alac_timeout = s.alac_timeout;
    MIN_VALID_FILE_SIZE = s.min_valid_file_size;
    ambiguous_width = s.ambiguous_width;
    loudness_tags = s.loudness_tags;
    output_format = s.output_format;
}

// A snapshot of the current values, including silence and keep durations that an earlier
// `unify_lufs` call replaced.
RunSettings Tonvale::settings() const
{
    RunSettings s;
    s.target_tp_db = target_tp_db;
    s.max_iterations = max_iterations;
    s.tp_convergence_margin = tp_convergence_margin;
    s.worker_limit = _original_max_workers;
    s.max_workers = max_workers;
    s.silence_threshold_db = DEFAULT_SILENCE_THRESHOLD;
    s.silence_min_duration = silence_min_duration;
    s.head_keep = DEFAULT_HEAD_KEEP;
    s.tail_keep = DEFAULT_TAIL_KEEP;
    s.silence_frame_length = silence_frame_length;
    s.silence_hop_overlap = silence_hop_overlap;
    s.trim_judged_at_output = trim_judged_at_output;
    s.mono_as_dual_mono = mono_as_dual_mono;
    s.ffmpeg_check_timeout = ffmpeg_check_timeout;
    s.true_peak_timeout = true_peak_timeout;
    s.alac_timeout = alac_timeout;
    s.min_valid_file_size = MIN_VALID_FILE_SIZE;
    s.ambiguous_width = ambiguous_width;
    s.loudness_tags = loudness_tags;
    s.output_format = output_format;
    return s;
}

void Tonvale::load_config(const QString& config_file, const std::optional<QString>& preset, bool verbose)
{
    // The file is applied to a copy of the values in force, not to fresh defaults, so earlier
    // settings are the base it changes.
    RunSettings s = settings();
    QStringList notes;
    apply_settings_file(s, config_file, preset, verbose, notes);
    _take(s);
    for (const QString& note : notes)
        print_line(note);
}

// Only returns the count; storing it in `dynamic_workers` is up to the caller. Without inputs, or
// when no sizing comes back, the limit is returned unchanged and nothing is printed.
int Tonvale::get_dynamic_workers_for_files(const QStringList& file_paths, const RunContext& ctx) const
{
    if (file_paths.isEmpty())
        return _original_max_workers;
    const auto sizing = size_workers_for_files(readable_file_sizes(file_paths), _original_max_workers);
    if (!sizing)
        return _original_max_workers;

    // Two files of 40 and 60 MB would print "Avg: 50.0MB, Max: 60.0MB", followed by the size
    // category in brackets.
    ctx.print_line(cformat("MEMORY SAFE: File sizes - Avg: %.1fMB, Max: %.1fMB (", sizing->avg_file_size_mb,
                           sizing->max_file_size_mb)
                   + sizing->size_category + QLatin1Char(')'));
    ctx.print_line(
        QStringLiteral("MEMORY SAFE: Dynamic workers: %1 (from %2)").arg(sizing->workers).arg(_original_max_workers));
    return sizing->workers;
}

// Without a count this falls back to `max_workers`, not to `dynamic_workers`; the same holds for
// `process_iteration` and `save_final_results`.
std::optional<AnalysisOutcome> Tonvale::analyze_files(const QStringList& file_paths,
                                                      std::optional<int> workers) const
{
    AnalysisSettings settings{target_tp_db, ambiguous_width, true_peak_timeout, cancel_callback};
    settings.mono_as_dual_mono = mono_as_dual_mono;
    return tonvale::analyze_files(file_paths, workers.value_or(max_workers), settings);
}

std::optional<std::vector<IterationResult>> Tonvale::process_iteration(
    std::vector<FileCharacteristics>& file_characteristics, int iteration, std::optional<int> workers) const
{
    IterationSettings settings{true_peak_timeout, cancel_callback};
    settings.mono_as_dual_mono = mono_as_dual_mono;
    return tonvale::process_iteration(file_characteristics, iteration, workers.value_or(max_workers), settings);
}

// The second argument is not read; convergence is judged from the results and the engine's true
// peak target.
std::pair<bool, double> Tonvale::check_convergence(const std::vector<IterationResult>& results, double) const
{
    // The `tonvale::` prefix is essential: unqualified, this two-argument call would find the
    // member itself and recurse without end.
    return tonvale::check_convergence(results, target_tp_db);
}

double Tonvale::adjust_target_lufs_for_tp_limit(const std::vector<IterationResult>& results,
                                                double current_target_lufs) const
{
    return tonvale::adjust_target_lufs_for_tp_limit(results, current_target_lufs, target_tp_db);
}

std::vector<SavedFile> Tonvale::save_final_results(const std::vector<IterationResult>& results,
                                                   const QString& output_dir,
                                                   const OriginalFilenames& original_filenames,
                                                   std::optional<int> workers) const
{
    // Runs under the standalone context rather than one of the caller's, but still with the
    // engine's cancel callback.
    return tonvale::save_final_results(results, output_dir, original_filenames, workers.value_or(max_workers),
                                       cancel_callback, RunContext::standalone(), output_format);
}

// The returned reference is the caller's own `saved_files`, so it must not be kept beyond that
// vector's life, as would happen with a temporary.
const std::vector<SavedFile>& Tonvale::generate_report(const std::vector<IterationResult>& results,
                                                       const std::vector<SavedFile>& saved_files, double target_lufs,
                                                       const QDateTime& start_time,
                                                       const OriginalFilenames& original_filenames) const
{
    // Taken once, before the lines are built, so printing time is not counted; 2500 ms becomes 2.5
    // s.
    const double seconds = static_cast<double>(start_time.msecsTo(QDateTime::currentDateTime())) / 1000.0;
    for (const QString& line : report_lines(results, saved_files, target_lufs, seconds, original_filenames,
                                            ReportSettings{target_tp_db, ambiguous_width}))
        print_line(line);
    return saved_files;
}

std::optional<std::vector<CdCopy>> Tonvale::convert_to_cd_format(const std::vector<SavedFile>& saved_files,
                                                                 const QString& output_dir, const RunContext& ctx,
                                                                 std::vector<CdFailure>* failures) const
{
    // Prefers the count stored for this run, as the ALAC pass does, over the general one.
    const int workers = dynamic_workers.value_or(max_workers);
    auto copies = tonvale::convert_to_cd_format(saved_files, output_dir, workers, cancel_callback, ctx, failures);
    // The test for a missing result guards the dereference below. After a stop the copies already
    // written are still returned, without the pass that holds them under the ceiling.
    if (!copies || _cancel_requested())
        return copies;
    keep_cd_copies_under_ceiling(*copies, {target_tp_db, workers, true_peak_timeout, cancel_callback, mono_as_dual_mono},
                                 ctx);
    return copies;
}

std::optional<std::vector<SavedFile>> Tonvale::unify_lufs(const QStringList& input_paths,
                                                          const std::optional<QString>& output_dir_arg,
                                                          bool enable_trim,
                                                          std::optional<double> silence_threshold_db,
                                                          std::optional<double> head_keep_duration,
                                                          std::optional<double> tail_keep_duration)
{
    // The three overrides are written into the engine's fields, so they stay in force after this
    // call and show up in `settings()`.
    if (silence_threshold_db)
        DEFAULT_SILENCE_THRESHOLD = *silence_threshold_db;
    if (head_keep_duration)
        DEFAULT_HEAD_KEEP = *head_keep_duration;
    if (tail_keep_duration)
        DEFAULT_TAIL_KEEP = *tail_keep_duration;
    // Declared outside the block below because the closing loop reads the figures and paths the
    // stages leave in the tracks.
    std::vector<Track> tracks = tracks_of(input_paths);
    const RunContext ctx(nullptr, nullptr, cancel_callback);
    std::optional<std::vector<SavedFile>> saved;
    {
        Unification unification(*this, tracks, resolve_output_dir(input_paths, output_dir_arg), ctx);
        unification.begin();
        // The chain short-circuits: the first stage to return false keeps the later ones from
        // running and leaves `saved` without a value. The trim stage is called even when trimming
        // is off and gets the flag.
        if (unification.trim(enable_trim) && unification.analyse() && unification.iterate() && unification.save())
            saved = unification.saved_files();
        // Must be read while `unification` still exists. What counts is whether `saved` has a
        // value, so a completed run with an empty list also clears the reason.
        last_stop_reason = saved ? QString() : unification.stop_reason();
    }
    last_unwritten_inputs.clear();
    last_off_target_inputs.clear();
    for (const Track& track : tracks) {
        // A plan leaves out only the files the stages could not measure.
        const bool done = analysis_only ? track.figures.has_value() : !track.unified_path.isEmpty();
        // A run that ended early lists every input as unwritten, even one that already has a
        // unified path. In a completed run of three tracks where only the second lacks its path,
        // only the second is listed. An input lands in one of the two lists at most, so off-target
        // ones are always among those done.
        if (!saved || !done)
            last_unwritten_inputs << track.input_path;
        else if (track.figures && track.figures->off_target)
            last_off_target_inputs << track.input_path;
    }
    return saved;
}

}  // namespace tonvale
