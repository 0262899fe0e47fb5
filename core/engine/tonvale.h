#pragma once

#include "base/constants.h"
#include "base/records.h"
#include "conversion/alac_pass.h"
#include "conversion/cd_conversion.h"
#include "engine/file_analysis.h"
#include "engine/gain_iterations.h"
#include "engine/processing_report.h"
#include "metadata/m4a_metadata.h"
#include "settings/panel_settings.h"
#include "settings/run_settings.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tonvale {

// Raised by the constructor when FFmpeg cannot measure loudness.
class FfmpegRequirementError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by the constructor when the run was stopped while FFmpeg was being
// checked: a stop, not a missing FFmpeg.
class RunStoppedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every argument of the engine is optional.
struct TonvaleOptions {
    std::optional<double> target_tp_db;
    std::optional<int> max_iterations;
    std::optional<QString> config_file;
    std::optional<QString> preset;
    std::optional<int> max_workers;
    std::optional<int> ambiguous_width;
    bool verbose = true;
    std::function<bool()> cancel_callback;
};

// What the engine's arguments make of the settings sources.
SettingsSources settings_sources(const TonvaleOptions& options);

// The loudness engine. One engine serves one processing run.
class Tonvale {
public:
    // Resolves the settings from its arguments (printing what the settings
    // file gave rise to), then checks FFmpeg. Throws FfmpegRequirementError
    // when FFmpeg is not usable, RunStoppedError when the check was stopped.
    explicit Tonvale(const TonvaleOptions& options = {});
    // An engine that runs by settings already resolved.
    Tonvale(const RunSettings& settings, std::function<bool()> cancel_callback);

    // The whole loudness pipeline over a list of WAV files. Nothing when the
    // run ended early; otherwise the unified files it handled, in the order
    // their saves finished. Throws only when a folder cannot be created.
    std::optional<std::vector<SavedFile>> unify_lufs(const QStringList& file_paths,
                                                     const std::optional<QString>& output_dir = std::nullopt,
                                                     bool enable_trim = true,
                                                     std::optional<double> silence_threshold_db = std::nullopt,
                                                     std::optional<double> head_keep_duration = std::nullopt,
                                                     std::optional<double> tail_keep_duration = std::nullopt);

    // The worker count a run starts from, before the input sizes lower it:
    // the one asked for (or the default), bounded by the processors.
    int worker_limit() const { return _original_max_workers; }

    // Per-run worker count from the input sizes; prints its two lines when it
    // could size anything.
    int get_dynamic_workers_for_files(const QStringList& file_paths,
                                      const RunContext& ctx = RunContext::standalone()) const;

    std::optional<AnalysisOutcome> analyze_files(const QStringList& file_paths,
                                          std::optional<int> dynamic_workers = std::nullopt) const;

    // One gain iteration over every analysed file; see gain_iterations.h.
    std::optional<std::vector<IterationResult>> process_iteration(std::vector<FileCharacteristics>& file_characteristics,
                                                                  int iteration,
                                                                  std::optional<int> dynamic_workers = std::nullopt) const;
    std::pair<bool, double> check_convergence(const std::vector<IterationResult>& results, double target_lufs) const;
    double adjust_target_lufs_for_tp_limit(const std::vector<IterationResult>& results, double current_target_lufs) const;

    // Writes the unified files; see unified_writer.h.
    std::vector<SavedFile> save_final_results(const std::vector<IterationResult>& results, const QString& output_dir,
                                              const OriginalFilenames& original_filenames = {},
                                              std::optional<int> dynamic_workers = std::nullopt) const;

    // Prints the processing report and hands `saved_files` back.
    const std::vector<SavedFile>& generate_report(const std::vector<IterationResult>& results,
                                                  const std::vector<SavedFile>& saved_files, double target_lufs,
                                                  const QDateTime& start_time,
                                                  const OriginalFilenames& original_filenames) const;

    // Tags of a unified WAV file into the M4A file made from it; uses none
    // of the engine's state.
    bool copy_metadata_wav_to_m4a(const QString& wav_path, const QString& m4a_path) const
    {
        return tonvale::copy_metadata_wav_to_m4a(wav_path, m4a_path);
    }

    // ALAC stage, once per engine, on at most four of this run's workers;
    // see alac_pass.h and alac_encoding.h.
    bool test_alac_conversion() const { return tonvale::test_alac_conversion(); }
    FfmpegInputPath safe_filename_for_ffmpeg(const QString& filepath) const
    {
        return tonvale::safe_filename_for_ffmpeg(filepath);
    }
    bool convert_to_alac(const QString& source_path, const QString& target_path) const
    {
        return tonvale::convert_to_alac(source_path, target_path, {alac_timeout, MIN_VALID_FILE_SIZE});
    }
    AlacResult convert_single_file_to_alac(const SavedFile& file_info, const QString& album_dir) const
    {
        return tonvale::convert_single_file_to_alac(file_info, album_dir, {alac_timeout, MIN_VALID_FILE_SIZE});
    }
    std::optional<AlacCounts> perform_final_alac_conversion(const std::vector<SavedFile>& saved_files,
                                                            const QString& output_dir,
                                                            const RunContext& ctx = RunContext::standalone(),
                                                            std::vector<AlacFileOutcome>* outcomes = nullptr)
    {
        return _alac_pass.perform_final_alac_conversion(
            saved_files, output_dir,
            {{alac_timeout, MIN_VALID_FILE_SIZE}, dynamic_workers.value_or(max_workers), cancel_callback, outcomes},
            ctx);
    }
    AlacCounts create_album_folders_and_convert_to_alac(const std::vector<SavedFile>& saved_files,
                                                        const QString& output_dir) const
    {
        return tonvale::create_album_folders_and_convert_to_alac(
            saved_files, output_dir,
            {{alac_timeout, MIN_VALID_FILE_SIZE}, dynamic_workers.value_or(max_workers), cancel_callback});
    }
    std::optional<QString> get_album_name_from_metadata(const QString& file_path) const
    {
        return tonvale::get_album_name_from_metadata(file_path);
    }

    // CD-format copies of the saved unified files, on this run's worker count
    // (see cd_conversion.h), kept under the ceiling: resampling can lift a
    // true peak, and then that copy is lowered (see cd_ceiling.h).
    // The copies written, when the pass ran; those it could not write go to
    // `failures` when given.
    std::optional<std::vector<CdCopy>> convert_to_cd_format(const std::vector<SavedFile>& saved_files,
                                                            const QString& output_dir,
                                                            const RunContext& ctx = RunContext::standalone(),
                                                            std::vector<CdFailure>* failures = nullptr) const;

    // The settings in force, as one value.
    RunSettings settings() const;

    // Takes the settings of a YAML settings file over this engine's values;
    // prints why when it cannot and keeps what it had. Never throws.
    void load_config(const QString& config_file, const std::optional<QString>& preset = std::nullopt,
                     bool verbose = true);

    // Settings in force for this engine.
    std::function<bool()> cancel_callback;
    double target_tp_db = DEFAULT_TARGET_TP;
    int max_iterations = DEFAULT_MAX_ITERATIONS;
    int ambiguous_width = DEFAULT_AMBIGUOUS_WIDTH;
    double tp_convergence_margin = DEFAULT_TP_CONVERGENCE;
    // Whether the outputs get loudness tags when the front end leaves it to
    // the settings file.
    bool loudness_tags = false;
    // The container of the unified files.
    OutputFormat output_format = OutputFormat::Wav;
    double silence_min_duration = DEFAULT_SILENCE_MIN_DURATION;
    double silence_frame_length = DEFAULT_SILENCE_FRAME_LENGTH;
    double silence_hop_overlap = DEFAULT_SILENCE_HOP_OVERLAP;
    // Silence judged with the gain each track is about to get; false: on
    // the input as it is.
    bool trim_judged_at_output = true;
    // A one-channel track measured as it plays, on two speakers.
    bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO;
    // The engine's own copies of the trimming defaults and the size limit;
    // a settings file may change them for this engine only.
    double DEFAULT_SILENCE_THRESHOLD = tonvale::DEFAULT_SILENCE_THRESHOLD;
    double DEFAULT_HEAD_KEEP = tonvale::DEFAULT_HEAD_KEEP;
    double DEFAULT_TAIL_KEEP = tonvale::DEFAULT_TAIL_KEEP;
    long long MIN_VALID_FILE_SIZE = tonvale::MIN_VALID_FILE_SIZE;
    int ffmpeg_check_timeout = DEFAULT_FFMPEG_CHECK_TIMEOUT;
    int true_peak_timeout = DEFAULT_TRUE_PEAK_TIMEOUT;
    int alac_timeout = DEFAULT_ALAC_TIMEOUT;
    int max_workers = 1;
    QString program_dir;

    // Measures and plans only: the iterations run on the gained signal as
    // in a real run, but no unified file is written and no output folder
    // made; `last_summary` holds the plan.
    bool analysis_only = false;
    // Where the trimmed folder goes when set, in place of beside the output
    // folder.
    QString intermediate_dir;

    std::optional<int> dynamic_workers;
    // The files given to the last `unify_lufs` that got no unified file.
    QStringList last_unwritten_inputs;
    // Why the last `unify_lufs` ended without unified files, in a few words
    // ("no file has a loudness the meter can measure"); empty otherwise.
    QString last_stop_reason;
    // The files given to the last `unify_lufs` whose unified file was
    // written but measures more than the tolerance from the album's target.
    QStringList last_off_target_inputs;
    // The figures of the report of the last run that got as far as saving.
    std::optional<ProcessingSummary> last_summary;

private:
    void _take(const RunSettings& settings);
    void _check_ffmpeg() const;
    bool _cancel_requested() const { return cancel_callback && cancel_callback(); }

    int _original_max_workers = 1;
    AlacPass _alac_pass;
};

// The output folder of a run: `output_dir`, or "output_unified" beside the
// first input.
QString resolve_output_dir(const QStringList& file_paths, const std::optional<QString>& output_dir);

// Where a run's trimmed files go: "trimmed" in the parent of the output folder.
QString trimmed_dir_for(const QString& output_dir);

}  // namespace tonvale
