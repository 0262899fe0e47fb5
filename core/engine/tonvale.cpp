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
    if (output_dir)
        return *output_dir;
    return QDir(QFileInfo(file_paths.value(0)).absolutePath()).filePath(QStringLiteral("output_unified"));
}

QString trimmed_dir_for(const QString& output_dir)
{
    return QDir(QFileInfo(output_dir).absolutePath()).filePath(QStringLiteral("trimmed"));
}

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
    for (const QString& note : resolved.notes)
        print_line(note);
    _take(resolved.settings);
    _check_ffmpeg();
}

Tonvale::Tonvale(const RunSettings& settings, std::function<bool()> cancel)
    : cancel_callback(std::move(cancel))
{
    program_dir = program_directory();
    _take(settings);
    _check_ffmpeg();
}

void Tonvale::_check_ffmpeg() const
{
    const auto [available, message] = check_ffmpeg_availability(ffmpeg_check_timeout);
    if (!available)
        throw FfmpegRequirementError(
            (QStringLiteral("FFmpeg requirement not met: ") + message
             + QStringLiteral("\nPlease install FFmpeg with ebur128 filter support."))
                .toStdString());
}

void Tonvale::_take(const RunSettings& s)
{
    target_tp_db = s.target_tp_db;
    max_iterations = s.max_iterations;
    tp_convergence_margin = s.tp_convergence_margin;
    _original_max_workers = s.worker_limit;
    max_workers = s.max_workers;
    DEFAULT_SILENCE_THRESHOLD = s.silence_threshold_db;
    silence_min_duration = s.silence_min_duration;
    DEFAULT_HEAD_KEEP = s.head_keep;
    DEFAULT_TAIL_KEEP = s.tail_keep;
    silence_frame_length = s.silence_frame_length;
    silence_hop_overlap = s.silence_hop_overlap;
    ffmpeg_check_timeout = s.ffmpeg_check_timeout;
    true_peak_timeout = s.true_peak_timeout;
    alac_timeout = s.alac_timeout;
    MIN_VALID_FILE_SIZE = s.min_valid_file_size;
    ambiguous_width = s.ambiguous_width;
    loudness_tags = s.loudness_tags;
}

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
    s.ffmpeg_check_timeout = ffmpeg_check_timeout;
    s.true_peak_timeout = true_peak_timeout;
    s.alac_timeout = alac_timeout;
    s.min_valid_file_size = MIN_VALID_FILE_SIZE;
    s.ambiguous_width = ambiguous_width;
    s.loudness_tags = loudness_tags;
    return s;
}

void Tonvale::load_config(const QString& config_file, const std::optional<QString>& preset, bool verbose)
{
    RunSettings s = settings();
    QStringList notes;
    apply_settings_file(s, config_file, preset, verbose, notes);
    _take(s);
    for (const QString& note : notes)
        print_line(note);
}

int Tonvale::get_dynamic_workers_for_files(const QStringList& file_paths) const
{
    if (file_paths.isEmpty())
        return _original_max_workers;
    const auto sizing = size_workers_for_files(readable_file_sizes(file_paths), _original_max_workers);
    if (!sizing)
        return _original_max_workers;

    print_line(cformat("MEMORY SAFE: File sizes - Avg: %.1fMB, Max: %.1fMB (", sizing->avg_file_size_mb,
                       sizing->max_file_size_mb)
               + sizing->size_category + QLatin1Char(')'));
    print_line(QStringLiteral("MEMORY SAFE: Dynamic workers: %1 (from %2)").arg(sizing->workers).arg(_original_max_workers));
    return sizing->workers;
}

std::optional<AnalysisOutcome> Tonvale::analyze_files(const QStringList& file_paths,
                                                      std::optional<int> workers) const
{
    return tonvale::analyze_files(file_paths, workers.value_or(max_workers),
                                  AnalysisSettings{target_tp_db, ambiguous_width, true_peak_timeout, cancel_callback});
}

std::optional<std::vector<IterationResult>> Tonvale::process_iteration(
    std::vector<FileCharacteristics>& file_characteristics, int iteration, std::optional<int> workers) const
{
    return tonvale::process_iteration(file_characteristics, iteration, workers.value_or(max_workers),
                                      IterationSettings{true_peak_timeout, cancel_callback});
}

std::pair<bool, double> Tonvale::check_convergence(const std::vector<IterationResult>& results, double) const
{
    return tonvale::check_convergence(results, target_tp_db, tp_convergence_margin);
}

double Tonvale::adjust_target_lufs_for_tp_limit(const std::vector<IterationResult>& results,
                                                double current_target_lufs) const
{
    return tonvale::adjust_target_lufs_for_tp_limit(results, current_target_lufs, target_tp_db, tp_convergence_margin);
}

std::vector<SavedFile> Tonvale::save_final_results(const std::vector<IterationResult>& results,
                                                   const QString& output_dir,
                                                   const OriginalFilenames& original_filenames,
                                                   std::optional<int> workers) const
{
    return tonvale::save_final_results(results, output_dir, original_filenames, workers.value_or(max_workers),
                                       cancel_callback);
}

const std::vector<SavedFile>& Tonvale::generate_report(const std::vector<IterationResult>& results,
                                                       const std::vector<SavedFile>& saved_files, double target_lufs,
                                                       const QDateTime& start_time,
                                                       const OriginalFilenames& original_filenames) const
{
    const double seconds = static_cast<double>(start_time.msecsTo(QDateTime::currentDateTime())) / 1000.0;
    for (const QString& line : report_lines(results, saved_files, target_lufs, seconds, original_filenames,
                                            ReportSettings{target_tp_db, tp_convergence_margin, ambiguous_width}))
        print_line(line);
    return saved_files;
}

void Tonvale::convert_to_cd_format(const std::vector<SavedFile>& saved_files, const QString& output_dir) const
{
    const int workers = dynamic_workers.value_or(max_workers);
    const auto copies = tonvale::convert_to_cd_format(saved_files, output_dir, workers, cancel_callback);
    if (!copies || _cancel_requested())
        return;
    keep_cd_copies_under_ceiling(*copies, {target_tp_db, tp_convergence_margin, workers, true_peak_timeout, cancel_callback});
}

bool Tonvale::cleanup_trimmed_folder()
{
    if (!_trimmed_dir_path || !QFileInfo(*_trimmed_dir_path).isDir())
        return false;
    // Its marker last, so that a clean-up cut short leaves a folder the
    // next run recognises.
    if (!remove_marked_folder(*_trimmed_dir_path)) {
        print_line(QStringLiteral("Warning: Could not delete trimmed folder: ")
                   + QStringLiteral("some files in %1 could not be removed").arg(*_trimmed_dir_path));
        return false;
    }
    print_line(QStringLiteral("Cleaned up intermediate files: ") + *_trimmed_dir_path);
    return true;
}

std::optional<std::vector<SavedFile>> Tonvale::unify_lufs(const QStringList& input_paths,
                                                          const std::optional<QString>& output_dir_arg,
                                                          bool enable_trim,
                                                          std::optional<double> silence_threshold_db,
                                                          std::optional<double> head_keep_duration,
                                                          std::optional<double> tail_keep_duration)
{
    const QString output_dir = resolve_output_dir(input_paths, output_dir_arg);

    // Every way out of the run, errors included, removes the intermediate folder.
    struct TrimmedFolderCleanup {
        Tonvale* engine;
        bool enabled;
        ~TrimmedFolderCleanup()
        {
            if (enabled)
                engine->cleanup_trimmed_folder();
        }
    } cleanup{this, enable_trim};

    const QDateTime start_time = QDateTime::currentDateTime();
    if (!analysis_only)
        if (const QString error = create_folder(output_dir); !error.isEmpty())
        throw std::runtime_error(
            (QStringLiteral("Cannot create output folder: ") + QDir::toNativeSeparators(output_dir) + QStringLiteral(": ") + error)
                .toStdString());

    const int workers = get_dynamic_workers_for_files(input_paths);
    dynamic_workers = workers;
    print_line(QStringLiteral("MEMORY SAFE: Using %1 threads for all processing stages").arg(workers));
    print_line();

    QStringList file_paths = input_paths;
    OriginalFilenames original_filenames;
    std::map<QString, QString> input_of;  // analysed file -> the input it came from
    last_unwritten_inputs = input_paths;
    last_off_target_inputs.clear();
    last_stop_reason.clear();
    auto input_path = [this](const QString& path) {
        const auto found = input_sources.find(path);
        return found != input_sources.end() ? found->second : path;
    };
    auto input_name = [&input_path](const QString& path) { return QFileInfo(input_path(path)).fileName(); };

    if (enable_trim) {
        const double threshold = silence_threshold_db.value_or(DEFAULT_SILENCE_THRESHOLD);
        const double head_keep = head_keep_duration.value_or(DEFAULT_HEAD_KEEP);
        const double tail_keep = tail_keep_duration.value_or(DEFAULT_TAIL_KEEP);
        print_line();
        print_line(QStringLiteral("【STEP 1】 Silence trimming..."));
        print_line();
        print_line(QStringLiteral("Settings: Threshold ") + shortest_number(threshold) + QStringLiteral("dB, Head protection ")
                   + shortest_number(head_keep) + QStringLiteral("s, Tail protection ") + shortest_number(tail_keep)
                   + QStringLiteral("s"));
        print_line();
        const SilenceTrimmer trimmer({threshold, silence_min_duration, head_keep, tail_keep, silence_frame_length,
                                      silence_hop_overlap},
                                     false, cancel_callback);
        // The run fills, and at its end deletes, only a folder it made
        // itself: a "trimmed" folder the user already keeps there is left
        // alone. Until the new folder exists there is nothing to delete, not
        // even the path of an earlier run.
        _trimmed_dir_path.reset();
        _trimmed_dir_path = create_trimmed_dir(intermediate_dir.isEmpty()
                                                   ? trimmed_dir_for(output_dir)
                                                   : QDir(intermediate_dir).filePath(QStringLiteral("trimmed")),
                                               TrimDirMode::new_folder);
        // Marked as this run's, so that the next run removes it should this
        // one be killed before its clean-up.
        mark_folder_as_own(*_trimmed_dir_path);
        const TrimBatch batch = trimmer.process_files(file_paths, *_trimmed_dir_path, workers, true);
        _trimmed_dir_path = batch.trimmed_dir;
        if (batch.trimmed_files.isEmpty()) {
            print_line(QStringLiteral("Error: No files remaining after silence trimming process"));
            last_stop_reason = QStringLiteral("no file could be trimmed");
            return std::nullopt;
        }
        // In the inputs' order, which decides who keeps the plain output
        // name when two inputs share a stem.
        for (const QString& input_path : file_paths)
            for (const auto& [trimmed_path, source] : batch.metadata_mapping)
                if (source == input_path) {
                    original_filenames.emplace_back(trimmed_path, input_name(input_path));
                    input_of[trimmed_path] = input_path;
                }
        print_line();
        print_line(QStringLiteral("Silence trimming completed: %1 files").arg(batch.trimmed_files.size()));
        print_line(QStringLiteral("Intermediate files saved: ") + *_trimmed_dir_path);
        file_paths = batch.trimmed_files;
    } else {
        print_line();
        print_line(QStringLiteral("Silence trimming: Skipped"));
        for (const QString& path : file_paths) {
            original_filenames.emplace_back(path, input_name(path));
            input_of[path] = path;
        }
    }

    print_line();
    print_line(QStringLiteral("【STEP 2】 LUFS Normalization..."));
    print_line();

    QString nothing_to_unify;
    auto analysis = tonvale::analyze_files(
        file_paths, workers,
        AnalysisSettings{target_tp_db, ambiguous_width, true_peak_timeout, cancel_callback, &nothing_to_unify,
                         original_filenames});
    if (!analysis) {
        last_stop_reason = nothing_to_unify;
        print_line(_cancel_requested() ? QStringLiteral("Processing cancelled by user.")
                                       : QStringLiteral("No processable files available."));
        return std::nullopt;
    }
    std::vector<FileCharacteristics>& records = analysis->records;
    double target_lufs = analysis->target_lufs;

    auto set_target = [&records, this](double target) {
        // Every iteration applies the whole gain to the analysed file again.
        set_album_target(records, target, target_tp_db);
    };

    std::optional<std::vector<IterationResult>> final_results;
    std::vector<SavedFile> saved_files;
    std::vector<SavedFile> unwritten;  // files of earlier rounds that could not be written
    int iteration = 1;
    // Rounds of iterations and a save: another round only when files that
    // could not be written had held the album's target down.
    for (;;) {
        final_results.reset();
        for (; iteration <= max_iterations; ++iteration) {
            if (_cancel_requested()) {
                print_line(QStringLiteral("  LUFS normalization cancelled by user"));
                return std::nullopt;
            }
            // The unified files are written as the files are read for their
            // measurement; those of an iteration that does not converge go with it.
            auto results = tonvale::process_iteration(
                records, iteration, workers,
                IterationSettings{true_peak_timeout, cancel_callback, analysis_only ? QString() : output_dir,
                                  original_filenames});
            // Without a measured file in it, an iteration says nothing of
            // the album's loudness.
            if (!results || std::none_of(results->begin(), results->end(), [](const auto& r) { return r.measurable(); })) {
                print_line(_cancel_requested() ? QStringLiteral("  Processing cancelled by user")
                                               : QStringLiteral("Processing failed."));
                last_stop_reason = QStringLiteral("no file could be processed in iteration %1").arg(iteration);
                return std::nullopt;
            }
            const bool tp_converged = check_convergence(*results, target_lufs).first;
            // A file without a loudness of its own over the ceiling is held
            // down on its own; the album's target stays.
            const bool own_gains_lowered =
                lower_gains_over_ceiling(records, *results, target_tp_db, tp_convergence_margin);
            if (tp_converged && !own_gains_lowered) {
                // Within the ceiling, but possibly well under it: files that
                // failed no longer hold the target down, and DC removal can
                // lower a peak below what the analysis saw. The last
                // iteration's files stand as they are.
                const double raised = iteration < max_iterations
                                          ? raise_target_lufs_for_tp_shortfall(*results, target_lufs, target_tp_db)
                                          : target_lufs;
                if (raised == target_lufs) {
                    // Within the ceiling; unified only when every measured
                    // file also reached the target.
                    const QStringList off_target = off_target_lines(*results, target_lufs, LOUDNESS_TOLERANCE_LU);
                    if (off_target.isEmpty()) {
                        print_line(QStringLiteral("  -> Converged in iteration %1!").arg(iteration));
                    } else {
                        print_line(QStringLiteral("  -> Not unified in iteration %1: %2 file(s) more than %3 LU from the target")
                                       .arg(iteration)
                                       .arg(off_target.size())
                                       .arg(shortest_number(LOUDNESS_TOLERANCE_LU)));
                        for (const QString& line : off_target)
                            print_line(line);
                    }
                    final_results = std::move(results);
                    ++iteration;
                    break;
                }
                target_lufs = raised;
            } else if (!tp_converged) {
                target_lufs = adjust_target_lufs_for_tp_limit(*results, target_lufs);
            }
            set_target(target_lufs);
        }
        if (!final_results) {
            print_line(QStringLiteral("Processing was not completed."));
            last_stop_reason = QStringLiteral("the true peak was still over the limit after %1 iteration(s)")
                                   .arg(max_iterations);
            return std::nullopt;
        }

        if (analysis_only)
            break;
        saved_files = save_final_results(*final_results, output_dir, original_filenames, workers);
        std::vector<IterationResult> written;
        for (const IterationResult& result : *final_results)
            if (std::any_of(saved_files.begin(), saved_files.end(),
                            [&](const SavedFile& s) { return s.success && s.source_path == result.file_path; }))
                written.push_back(result);
        if (written.size() == final_results->size() || written.empty() || iteration > max_iterations
            || _cancel_requested() || !(tp_shortfall(written, target_tp_db) > TP_SHORTFALL_LIMIT))
            break;
        // The files that could not be written leave the album, and what the
        // others can reach decides the target again.
        for (const SavedFile& saved : saved_files)
            if (!saved.success)
                unwritten.push_back(saved);
        std::erase_if(records, [&](const FileCharacteristics& record) {
            return std::none_of(written.begin(), written.end(),
                                [&](const IterationResult& result) { return result.file_path == record.file_path; });
        });
        print_line();
        print_line(QStringLiteral("Files that could not be written no longer hold the album's target down:"));
        target_lufs = raise_target_lufs_for_tp_shortfall(written, target_lufs, target_tp_db);
        set_target(target_lufs);
    }
    saved_files.insert(saved_files.end(), unwritten.begin(), unwritten.end());
    for (const SavedFile& saved : saved_files)
        if (saved.success)
            last_unwritten_inputs.removeAll(input_of[saved.source_path]);
    // A plan leaves out only the files the stages could not measure.
    if (analysis_only)
        for (const IterationResult& result : *final_results)
            last_unwritten_inputs.removeAll(input_of[result.file_path]);
    last_off_target_inputs.clear();
    for (const IterationResult& result : *final_results)
        if (result.measurable() && std::abs(result.after_lufs - target_lufs) > LOUDNESS_TOLERANCE_LU
            && !last_unwritten_inputs.contains(input_of[result.file_path]))
            last_off_target_inputs << input_of[result.file_path];

    // Rows of two inputs of one name show as much of their folders as
    // tells them apart.
    std::vector<std::pair<QString, QString>> analysed_inputs;
    for (const auto& [analysed, name] : original_filenames)
        analysed_inputs.emplace_back(analysed, input_path(input_of[analysed]));
    const OriginalFilenames row_names = names_told_apart(analysed_inputs);
    last_summary = summarize_results(*final_results, saved_files, target_lufs, row_names, target_tp_db);
    last_summary->iterations = iteration - 1;
    last_summary->planned = analysis_only;
    for (ReportRow& row : last_summary->rows)
        row.input_path = input_path(input_of[row.analysed_path]);
    if (analysis_only) {
        for (const QString& line : plan_lines(*last_summary, ambiguous_width))
            print_line(line);
        return saved_files;
    }
    generate_report(*final_results, saved_files, target_lufs, start_time, row_names);
    print_line(QStringLiteral("Main LUFS processing completed successfully."));
    print_line(QStringLiteral("Output files saved in: ") + output_dir);
    return saved_files;
}

}  // namespace tonvale
