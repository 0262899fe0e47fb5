#pragma once

// The settings a run goes by, resolved once from everything that may set
// them: the built-in defaults, the front end's own values, a settings file,
// the window's panel and what the command line names. Which source wins is
// decided in resolve_settings alone; the run, its engine and its report
// read the one value it returns.

#include "base/constants.h"
#include "base/output_format.h"
#include "settings/panel_settings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tonvale {

// Worker count of a run: min(max(DEFAULT_MAX_WORKERS, c / 2), c) for c
// logical processors, or min(requested, c) when a count is asked for.
int default_worker_count(int logical_processors, std::optional<int> requested = std::nullopt);

struct RunSettings {
    double target_tp_db = DEFAULT_TARGET_TP;
    int max_iterations = DEFAULT_MAX_ITERATIONS;
    double tp_convergence_margin = DEFAULT_TP_CONVERGENCE;
    // The worker count a run's stages start from, bounded by the
    // processors; and the general count of a stage operation called without
    // one, which a settings file's parallel_processing may change.
    int worker_limit = 1;
    int max_workers = 1;
    // The open files the worker count was lowered to fit, when it was.
    int fitted_to_open_files = 0;

    double silence_threshold_db = DEFAULT_SILENCE_THRESHOLD;
    double silence_min_duration = DEFAULT_SILENCE_MIN_DURATION;
    double head_keep = DEFAULT_HEAD_KEEP;
    double tail_keep = DEFAULT_TAIL_KEEP;
    double silence_frame_length = DEFAULT_SILENCE_FRAME_LENGTH;
    double silence_hop_overlap = DEFAULT_SILENCE_HOP_OVERLAP;
    // Silence judged on the signal as it will be written, with the gain it
    // is about to get; false: on the input as it is.
    bool trim_judged_at_output = true;
    // A one-channel track measured as it plays, on two speakers.
    bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO;

    int ffmpeg_check_timeout = DEFAULT_FFMPEG_CHECK_TIMEOUT;
    int true_peak_timeout = DEFAULT_TRUE_PEAK_TIMEOUT;
    int alac_timeout = DEFAULT_ALAC_TIMEOUT;
    long long min_valid_file_size = MIN_VALID_FILE_SIZE;
    int ambiguous_width = DEFAULT_AMBIGUOUS_WIDTH;

    // The stages a front end ticks.
    bool silence_trimming = true;
    bool alac_conversion = true;
    bool cd_format = true;
    bool save_log = true;
    bool loudness_tags = false;
    // The container of the unified files.
    OutputFormat output_format = OutputFormat::Wav;

    bool operator==(const RunSettings&) const = default;
};

// Everything that may set a run's values, as its front end has them.
struct SettingsSources {
    // The front end's starting values (the engine's arguments): a settings
    // file overrides the ceiling and the iteration limit where it names them.
    // The ceiling is taken to hundredths of a dB, as a person sets it.
    std::optional<double> target_tp_db;
    std::optional<int> max_iterations;
    std::optional<int> max_workers;
    std::optional<int> ambiguous_width;
    // A settings file the caller names, relative to the program folder;
    // without one the first "*.yaml" beside the program, else the user's own.
    std::optional<QString> config_file;
    std::optional<QString> preset;
    // Whether the notes say which file was loaded, or that none was found.
    bool verbose = true;
    // The window's panel: all twelve of its values beat the file's.
    std::optional<PanelSettings> panel;
    // What the user named on the command line beats the file.
    std::optional<double> given_target_tp_db;
    std::optional<int> given_max_iterations;
    // The front end's word on loudness tags; without it, the file's.
    std::optional<bool> loudness_tags;
    // The front end's choice of container; without one, the file's.
    std::optional<OutputFormat> output_format;
    bool silence_trimming = true;
    bool alac_conversion = true;
    bool cd_format = true;
    bool save_log = true;
    // Logical processors; 0: this machine's.
    int logical_processors = 0;
};

// The settings, and the lines the reading of a settings file gave rise to
// ("Config loaded: tonvale.yaml", "Config file YAML error: … - using
// defaults"), for the caller to print. Reads files only: no process starts.
struct ResolvedSettings {
    RunSettings settings;
    QStringList notes;
};
ResolvedSettings resolve_settings(const SettingsSources& sources);

// The settings file a run reads when none is named: the first "*.yaml"
// beside the program by code point, else the user's own; nothing when
// neither exists.
std::optional<QString> settings_file_to_read();

// Takes the values of the settings file at `path` over `settings` in the
// file's fixed order; a bad value stops the reading with the ones before it
// already taken. Adds to `notes` what a person should know of it. Never throws.
void apply_settings_file(RunSettings& settings, const QString& path, const std::optional<QString>& preset,
                         bool verbose, QStringList& notes);

// The window's twelve values over `settings`.
void apply_panel(RunSettings& settings, const PanelSettings& panel, int logical_processors);

// The ceiling a person sets: rounded to hundredths the way a person reads
// the value, on its exact decimal expansion, ties to even.
double round_to_hundredths(double value);

}  // namespace tonvale
