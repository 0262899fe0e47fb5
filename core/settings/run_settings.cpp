/*
 * Works out the settings of a run by laying sources over each other, the later one winning:
 * built-in defaults with the front end's values, then one settings file, then the window's panel,
 * then values named explicitly. resolve_settings drives this order; it picks the file with
 * settings_file_to_read unless one is given, and calls apply_settings_file and apply_panel. The
 * file's values go through SettingsSection in take_document. A bad file does not stop a run: it
 * leaves a line in `notes`, and the values read before the fault stay in force.
 */
#include "settings/run_settings.h"

#include "base/number_format.h"
#include "base/program_location.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>

namespace tonvale {

// A request is only capped: 10 on 8 processors gives 8. Without one it is half the processors, but
// no less than DEFAULT_MAX_WORKERS and no more than there are: with a default of 4, 16 processors
// give 8, 6 give 4 and 2 give 2. A processor count below one is taken as one.
int default_worker_count(int logical_processors, std::optional<int> requested)
{
    const int c = std::max(logical_processors, 1);
    if (requested)
        return std::min(*requested, c);
    return std::min(std::max(DEFAULT_MAX_WORKERS, c / 2), c);
}

double round_to_hundredths(double value)
{
    return cformat("%.2f", value).toDouble();
}

namespace {

// The file's values in a fixed order; a bad value stops here with the ones
// before it already in force. Keys marked "absent: default" go back to the
// module constant, the others keep what the settings had.
void take_document(RunSettings& s, const YAML::Node& document, const std::optional<QString>& preset, QStringList& notes)
{
    // Throws for an empty file, so a file without settings ends up as a note in
    // apply_settings_file.
    const SettingsSection top = SettingsSection::top_level(document);

    const SettingsSection processing = top.section(QStringLiteral("processing"));
    // A ceiling above full scale writes clipped files, one far below it
    // writes near silence, and a margin of zero or less never converges.
    // All three are checked before any is taken.
    const auto target_tp = processing.number("target_tp_db", MIN_TARGET_TP, MAX_TARGET_TP);
    const auto iterations = processing.integer("max_iterations", 1);
    const auto margin = processing.number("tp_convergence_margin", 0.0, INFINITY, true);
    // An absent ceiling or iteration count keeps the front end's value, while an absent margin
    // returns to its constant.
    s.target_tp_db = target_tp.value_or(s.target_tp_db);
    s.max_iterations = static_cast<int>(iterations.value_or(s.max_iterations));
    s.tp_convergence_margin = margin.value_or(DEFAULT_TP_CONVERGENCE);
    s.loudness_tags = processing.boolean("loudness_tags").value_or(false);
    // The accepted spellings come from output_format_name, so a name changed there changes what
    // files may say. An absent key takes the first entry, Wav.
    const QStringList formats{output_format_name(OutputFormat::Wav), output_format_name(OutputFormat::Flac),
                              output_format_name(OutputFormat::Same)};
    s.output_format = parse_output_format(processing.choice("output_format", formats).value_or(formats.first()))
                          .value_or(OutputFormat::Wav);
    s.mono_as_dual_mono = processing.boolean("mono_as_dual_mono").value_or(DEFAULT_MONO_AS_DUAL_MONO);

    const SettingsSection file_handling = top.section(QStringLiteral("file_handling"));
    // The bounds are widened to long long because integer() otherwise stops at int, and a byte
    // count may be larger.
    s.min_valid_file_size =
        file_handling.integer("min_valid_file_size", LLONG_MIN, LLONG_MAX).value_or(s.min_valid_file_size);
    s.ambiguous_width = static_cast<int>(file_handling.integer("ambiguous_width", 1, 2).value_or(s.ambiguous_width));

    const SettingsSection silence = top.section(QStringLiteral("silence_trimming"));
    // Applies the same ranges the panel reader uses, so both readings accept the same values.
    auto in_range = [](const SettingsSection& section, const char* key, const ValueRange& range) {
        return section.number(key, range.min, range.max);
    };
    s.silence_threshold_db = in_range(silence, "threshold_db", SILENCE_THRESHOLD_RANGE).value_or(s.silence_threshold_db);
    s.silence_min_duration =
        in_range(silence, "min_silence_duration", MIN_SILENCE_DURATION_RANGE).value_or(DEFAULT_SILENCE_MIN_DURATION);
    s.head_keep = in_range(silence, "head_keep_duration", KEEP_DURATION_RANGE).value_or(s.head_keep);
    s.tail_keep = in_range(silence, "tail_keep_duration", KEEP_DURATION_RANGE).value_or(s.tail_keep);
    s.silence_frame_length = in_range(silence, "frame_length", FRAME_LENGTH_RANGE).value_or(DEFAULT_SILENCE_FRAME_LENGTH);
    s.silence_hop_overlap = in_range(silence, "hop_overlap", HOP_OVERLAP_RANGE).value_or(DEFAULT_SILENCE_HOP_OVERLAP);
    // True for "output" and for an absent key; "input" gives false, and any other text throws.
    s.trim_judged_at_output =
        silence.choice("judged_at", {QStringLiteral("output"), QStringLiteral("input")}).value_or(QStringLiteral("output"))
        == QStringLiteral("output");

    // Runs after the main silence_trimming section, so the preset's values replace those. A preset
    // the file does not have is passed over without a note.
    if (preset) {
        const SettingsSection presets = top.section(QStringLiteral("presets"));
        if (presets.contains(*preset)) {
            const SettingsSection chosen = presets.section(*preset);
            // Noted before the preset's values are checked, so the line can be followed by an
            // error about one of them.
            notes << QStringLiteral("Applying preset: ") + printable(*preset) + QStringLiteral(" - ")
                         + printable(chosen.text("description").value_or(QString()));
            // `true` lets a preset have an empty `silence_trimming:` that changes nothing; without
            // it the whole read would end there.
            const SettingsSection trimming = chosen.section(QStringLiteral("silence_trimming"), true);
            if (!trimming.is_empty()) {
                // Falls back to the value in force: with head_keep_duration 0.5 in the main
                // section and none in the preset, 0.5 stays. Only these three keys are read from a
                // preset.
                s.silence_threshold_db =
                    in_range(trimming, "threshold_db", SILENCE_THRESHOLD_RANGE).value_or(s.silence_threshold_db);
                s.head_keep = in_range(trimming, "head_keep_duration", KEEP_DURATION_RANGE).value_or(s.head_keep);
                s.tail_keep = in_range(trimming, "tail_keep_duration", KEEP_DURATION_RANGE).value_or(s.tail_keep);
            }
        }
    }

    // A time limit below one second would kill every FFmpeg run at once, and
    // the process runner reads a negative one as no limit at all.
    const SettingsSection ffmpeg = top.section(QStringLiteral("ffmpeg"));
    s.ffmpeg_check_timeout = static_cast<int>(ffmpeg.integer("check_timeout", 1).value_or(DEFAULT_FFMPEG_CHECK_TIMEOUT));
    s.true_peak_timeout = static_cast<int>(ffmpeg.integer("true_peak_timeout", 1).value_or(DEFAULT_TRUE_PEAK_TIMEOUT));
    s.alac_timeout = static_cast<int>(ffmpeg.integer("alac_conversion_timeout", 1).value_or(DEFAULT_ALAC_TIMEOUT));

    // Not bounded by the processors, and not the count a run starts from.
    const SettingsSection parallel = top.section(QStringLiteral("parallel_processing"));
    // Changes max_workers alone; worker_limit keeps the count capped by the processors.
    s.max_workers = static_cast<int>(parallel.integer("max_workers", 1).value_or(s.max_workers));
}

}  // namespace

// Picks a single file and ignores the rest. The order is by code point whatever the platform's
// case rule, so "B.yaml" comes before "a.yaml".
std::optional<QString> settings_file_to_read()
{
    // File names compare as the platform compares them; dot files are hidden
    // and never count.
#ifdef Q_OS_WIN
    const Qt::CaseSensitivity name_case = Qt::CaseInsensitive;
#else
    const Qt::CaseSensitivity name_case = Qt::CaseSensitive;
#endif
    const QDir dir(program_directory());
    std::optional<QString> first;
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (name.startsWith(QLatin1Char('.')) || !name.endsWith(QStringLiteral(".yaml"), name_case))
            continue;
        // Code points, not UTF-16 units: a name beyond U+FFFF sorts after
        // every name of the Basic Multilingual Plane.
        const QString path = dir.filePath(name);
        // Comparing whole paths amounts to comparing names, as all entries share the same folder.
        if (!first || path.toUcs4() < first->toUcs4())
            first = path;
    }
    if (first)
        return first;
    // An installed program's folder holds none: the user's own file then.
    if (QFileInfo::exists(user_settings_file()))
        return user_settings_file();
    return std::nullopt;
}

// Failures are noted even when `verbose` is off; that flag adds only the line for success. Nothing
// is returned, so a caller learns of a failure from `notes` alone.
void apply_settings_file(RunSettings& settings, const QString& path, const std::optional<QString>& preset,
                         bool verbose, QStringList& notes)
{
    if (!QFileInfo::exists(path)) {
        notes << QStringLiteral("Config file not found: ") + path + QStringLiteral(" - using defaults");
        return;
    }
    const SettingsDocument parsed = parse_settings_file(path);
    if (!parsed.error.isEmpty()) {
        notes << (parsed.yaml_error ? QStringLiteral("Config file YAML error: ") : QStringLiteral("Config file loading error: "))
                     + parsed.error + QStringLiteral(" - using defaults");
        return;
    }
    try {
        // Writes straight into `settings`, so a throw halfway leaves the earlier keys changed.
        take_document(settings, parsed.document, preset, notes);
    } catch (const std::exception& error) {
        notes << QStringLiteral("Config file loading error: ") + QString::fromStdString(error.what())
                     + QStringLiteral(" - using defaults");
        return;
    }
    if (verbose)
        notes << QStringLiteral("Config loaded: ") + QFileInfo(path).fileName();
}

// Replaces these values even where the file set them. What the panel lacks, such as the output
// format or the hop overlap, keeps the file's value. The worker request is capped by the
// processors and sets both the limit and the count.
void apply_panel(RunSettings& s, const PanelSettings& panel, int logical_processors)
{
    s.target_tp_db = panel.target_tp;
    s.max_iterations = panel.max_iter;
    s.worker_limit = s.max_workers = default_worker_count(logical_processors, panel.max_workers);
    s.tp_convergence_margin = panel.tp_convergence;
    s.silence_threshold_db = panel.silence_threshold;
    s.silence_min_duration = panel.min_duration;
    s.head_keep = panel.head_keep;
    s.tail_keep = panel.tail_keep;
    s.silence_frame_length = panel.frame_length;
    s.ffmpeg_check_timeout = panel.check_timeout;
    s.true_peak_timeout = panel.true_peak_timeout;
    s.alac_timeout = panel.alac_timeout;
}

ResolvedSettings resolve_settings(const SettingsSources& sources)
{
    ResolvedSettings resolved;
    RunSettings& s = resolved.settings;
    // Zero or a negative count means the caller did not say; Qt is asked then.
    const int processors = sources.logical_processors > 0 ? sources.logical_processors : QThread::idealThreadCount();

    // The built-in defaults under the front end's own values...
    s.target_tp_db = round_to_hundredths(sources.target_tp_db.value_or(DEFAULT_TARGET_TP));
    // Sits below the file: 10 here and 5 in the file give 5, unless given_max_iterations or the
    // panel overrides it further down.
    s.max_iterations = sources.max_iterations.value_or(DEFAULT_MAX_ITERATIONS);
    s.worker_limit = s.max_workers = default_worker_count(processors, sources.max_workers);
    s.ambiguous_width = sources.ambiguous_width.value_or(DEFAULT_AMBIGUOUS_WIDTH);

    // ... under the settings file ...
    bool file_names_tags = false;
    if (sources.config_file && !sources.config_file->isEmpty()) {
        // filePath resolves a relative name against the program's folder and returns an absolute
        // one unchanged.
        const QString path = QDir(program_directory()).filePath(*sources.config_file);
        // Tested here because apply_settings_file would note a missing file even when not verbose.
        if (QFileInfo::exists(path))
            apply_settings_file(s, path, sources.preset, sources.verbose, resolved.notes);
        else if (sources.verbose)
            resolved.notes << QStringLiteral("Config file not found: ") + path + QStringLiteral(" - using defaults");
        file_names_tags = QFileInfo::exists(path);
    } else if (const std::optional<QString> path = settings_file_to_read()) {
        apply_settings_file(s, *path, sources.preset, sources.verbose, resolved.notes);
        file_names_tags = true;
    } else if (sources.verbose) {
        resolved.notes << QStringLiteral("No .yaml config file found - using default settings");
    }
    // With no file to read, tags are off whatever RunSettings starts with; only
    // sources.loudness_tags can still turn them on.
    if (!file_names_tags)
        s.loudness_tags = false;

    // ... under the window's panel and what the command line names.
    if (sources.panel) {
        // A copy, since `sources` is const and the ceiling has to be rounded before it is applied.
        PanelSettings panel = *sources.panel;
        panel.target_tp = round_to_hundredths(panel.target_tp);
        apply_panel(s, panel, processors);
    }
    // Comes after the panel so that an explicit value wins over it; target_tp_db, without "given",
    // was only the starting value under the file.
    if (sources.given_target_tp_db)
        s.target_tp_db = round_to_hundredths(*sources.given_target_tp_db);
    if (sources.given_max_iterations)
        s.max_iterations = *sources.given_max_iterations;
    if (sources.loudness_tags)
        s.loudness_tags = *sources.loudness_tags;
    if (sources.output_format)
        s.output_format = *sources.output_format;

    // These four come from the front end alone; no file or panel value reaches them.
    s.silence_trimming = sources.silence_trimming;
    s.alac_conversion = sources.alac_conversion;
    s.cd_format = sources.cd_format;
    s.save_log = sources.save_log;
    return resolved;
}

}  // namespace tonvale
