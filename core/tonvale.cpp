/*
 * Prepares a loudness run and takes it as far as the analysis. The constructor settles the targets
 * and the worker count and throws when the FFmpeg check fails, so an engine that exists has passed
 * it. `unify_lufs` then chooses and creates the output folder, sizes the workers for the input
 * files and hands both files and count to `analyze_files`. `_original_max_workers` is the base of
 * each sizing, so a count reduced for one run does not carry over to the next. `_trimmed_dir_path`
 * tells the cleanup which folder a trimming run uses.
 */
#include "tonvale.h"

#include "ffmpeg_measurement.h"
#include "number_format.h"
#include "output_sink.h"
#include "program_location.h"
#include "worker_count.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>

namespace tonvale {

QString resolve_output_dir(const QStringList& file_paths, const std::optional<QString>& output_dir)
{
    // A given folder is used exactly as passed. Otherwise the first input decides for the whole
    // list: "/music/a.wav" gives "/music/output_unified".
    if (output_dir)
        return *output_dir;
    // `value(0)` yields an empty string for an empty list, where plain indexing would be out of
    // range.
    return QDir(QFileInfo(file_paths.value(0)).absolutePath()).filePath(QStringLiteral("output_unified"));
}

// The folder lies beside the output folder, not in it: "/music/output_unified" gives
// "/music/trimmed". Intermediate files therefore do not mix with the results, and the cleanup can
// delete the folder whole.
QString trimmed_dir_for(const QString& output_dir)
{
    return QDir(QFileInfo(output_dir).absolutePath()).filePath(QStringLiteral("trimmed"));
}

Tonvale::Tonvale(const TonvaleOptions& options)
    : cancel_callback(options.cancel_callback)
    , target_tp_db(options.target_tp_db.value_or(DEFAULT_TARGET_TP))
    , max_iterations(options.max_iterations.value_or(DEFAULT_MAX_ITERATIONS))
    , ambiguous_width(options.ambiguous_width.value_or(DEFAULT_AMBIGUOUS_WIDTH))
{
    max_workers = default_worker_count(QThread::idealThreadCount(), options.max_workers);
    // Kept apart from `max_workers` as the starting point for per-run sizing.
    _original_max_workers = max_workers;
    program_dir = program_directory();

    _read_settings_file(options);

    // Runs last because it needs `ffmpeg_check_timeout` settled. Throwing from the constructor
    // means the caller never holds an engine without a usable FFmpeg.
    const auto [available, message] = check_ffmpeg_availability(ffmpeg_check_timeout);
    if (!available)
        throw FfmpegRequirementError(
            (QStringLiteral("FFmpeg requirement not met: ") + message
             + QStringLiteral("\nPlease install FFmpeg with ebur128 filter support."))
                .toStdString());
}

void Tonvale::_read_settings_file(const TonvaleOptions&)
{
    // The settings file of the program folder is not read yet: every value
    // keeps its built-in default or the caller's argument.
}

// Sizes the workers by the files that can be read. With no files, or no sizing from their sizes,
// the original count is returned and nothing is printed.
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
    // The namespace qualifier is needed: a plain `analyze_files` would find this member instead of
    // the free function. Without an explicit count the engine's `max_workers` applies, not the
    // count sized for the files.
    return tonvale::analyze_files(file_paths, workers.value_or(max_workers),
                                  AnalysisSettings{target_tp_db, ambiguous_width, true_peak_timeout, cancel_callback});
}

// Returns true only when a folder was really deleted; nothing to delete and a failed deletion both
// give false. The path stays set afterwards, so a second call finds no folder and returns false.
bool Tonvale::cleanup_trimmed_folder()
{
    if (!_trimmed_dir_path || !QFileInfo(*_trimmed_dir_path).isDir())
        return false;
    QDir dir(*_trimmed_dir_path);
    // Deletes everything under the folder, whoever put it there. Some files may already be gone
    // when this reports failure.
    if (!dir.removeRecursively()) {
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
        // Acts only for runs with trimming, so a run without it leaves a folder from an earlier
        // run alone.
        ~TrimmedFolderCleanup()
        {
            if (enabled)
                engine->cleanup_trimmed_folder();
        }
    } cleanup{this, enable_trim};

    const QDateTime start_time = QDateTime::currentDateTime();
    Q_UNUSED(start_time);  // read by the report
    // `mkpath` creates missing parents and also succeeds when the folder already exists, so only a
    // real failure throws.
    if (!QDir().mkpath(output_dir))
        throw std::runtime_error(("Cannot create output folder: " + output_dir).toStdString());

    // Sized once from the inputs and passed on explicitly, so the stages share one count.
    const int workers = get_dynamic_workers_for_files(input_paths);
    dynamic_workers = workers;
    print_line(QStringLiteral("MEMORY SAFE: Using %1 threads for all processing stages").arg(workers));
    print_line();

    QStringList file_paths = input_paths;
    // Path that enters analysis -> base name of the input it came from, in
    // insertion order.
    std::vector<std::pair<QString, QString>> original_filenames;

    if (enable_trim) {
        // Only an absent argument takes the default; an explicit 0 for a keep duration is
        // honoured.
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
        // From here the guard above knows the folder, and leaving the function removes whatever
        // exists at this path.
        _trimmed_dir_path = trimmed_dir_for(output_dir);
        // The silence trimmer is not part of the engine yet: no file comes
        // back from this stage, and the run ends here.
        print_line(QStringLiteral("Error: No files remaining after silence trimming process"));
        return std::nullopt;
    }

    print_line();
    print_line(QStringLiteral("Silence trimming: Skipped"));
    for (const QString& path : file_paths)
        original_filenames.emplace_back(path, QFileInfo(path).fileName());

    print_line();
    print_line(QStringLiteral("【STEP 2】 LUFS Normalization..."));
    print_line();

    const auto analysis = analyze_files(file_paths, workers);
    // An empty outcome can mean a cancelled run or no usable file; asking for the cancel state
    // picks the right message.
    if (!analysis) {
        print_line(_cancel_requested() ? QStringLiteral("Processing cancelled by user.")
                                       : QStringLiteral("No processable files available."));
        return std::nullopt;
    }

    // Gain iterations, saving and the report are not part of the engine yet.
    return std::nullopt;
}

}  // namespace tonvale
