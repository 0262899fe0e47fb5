/*
 * Loads a settings file into the engine's fields: the file must exist, then parse, and then its
 * values are taken section by section, with a preset laid over the general silence settings.
 * Failures are reported as a printed line rather than returned, so a caller cannot tell from the
 * call whether the settings were taken. Values go straight into the engine, so the order of the
 * assignments decides what is in force after a failure halfway.
 */
#include "engine/tonvale.h"

#include "base/output_sink.h"
#include "settings/panel_settings.h"

#include <QFileInfo>

#include <cmath>

namespace tonvale {

namespace {

// Takes the file's values in a fixed order; a bad value stops here with the
// ones before it already in force. Keys marked "absent: default" go back to
// the module constant, the others keep what the engine had.
void apply_settings(Tonvale& engine, const YAML::Node& document, const std::optional<QString>& preset)
{
    const SettingsSection top = SettingsSection::top_level(document);

    const SettingsSection processing = top.section(QStringLiteral("processing"));
    // A ceiling above full scale writes clipped files, one far below it
    // writes near silence, and a margin of zero or less never converges.
    // All three are checked before any is taken.
    const auto target_tp = processing.number("target_tp_db", MIN_TARGET_TP, MAX_TARGET_TP);
    const auto iterations = processing.integer("max_iterations", 1);
    // The three results are held in locals first, so a bad margin leaves even a valid new
    // target_tp_db unused.
    const auto margin = processing.number("tp_convergence_margin", 0.0, INFINITY, true);
    engine.target_tp_db = target_tp.value_or(engine.target_tp_db);
    engine.max_iterations = static_cast<int>(iterations.value_or(engine.max_iterations));
    // Loading a second file that has neither key keeps the first file's target_tp_db but sets the
    // margin back to the constant.
    engine.tp_convergence_margin = margin.value_or(DEFAULT_TP_CONVERGENCE);
    // Absent means off, even if the engine had the tags switched on before.
    engine.loudness_tags = processing.boolean("loudness_tags").value_or(false);

    const SettingsSection file_handling = top.section(QStringLiteral("file_handling"));
    engine.MIN_VALID_FILE_SIZE =
        file_handling.integer("min_valid_file_size", LLONG_MIN, LLONG_MAX).value_or(engine.MIN_VALID_FILE_SIZE);
    // The range of 1 to 2 means the narrowing to int loses nothing.
    engine.ambiguous_width = static_cast<int>(file_handling.integer("ambiguous_width", 1, 2).value_or(engine.ambiguous_width));

    const SettingsSection silence = top.section(QStringLiteral("silence_trimming"));
    // Shared by the general section and the preset, so a key obeys the same limits in both places.
    auto in_range = [](const SettingsSection& section, const char* key, const ValueRange& range) {
        return section.number(key, range.min, range.max);
    };
    // Threshold, head and tail keep the engine's values when absent; the minimum duration, frame
    // length and hop overlap return to their constants.
    engine.DEFAULT_SILENCE_THRESHOLD =
        in_range(silence, "threshold_db", SILENCE_THRESHOLD_RANGE).value_or(engine.DEFAULT_SILENCE_THRESHOLD);
    engine.silence_min_duration =
        in_range(silence, "min_silence_duration", MIN_SILENCE_DURATION_RANGE).value_or(DEFAULT_SILENCE_MIN_DURATION);
    engine.DEFAULT_HEAD_KEEP = in_range(silence, "head_keep_duration", KEEP_DURATION_RANGE).value_or(engine.DEFAULT_HEAD_KEEP);
    engine.DEFAULT_TAIL_KEEP = in_range(silence, "tail_keep_duration", KEEP_DURATION_RANGE).value_or(engine.DEFAULT_TAIL_KEEP);
    engine.silence_frame_length = in_range(silence, "frame_length", FRAME_LENGTH_RANGE).value_or(DEFAULT_SILENCE_FRAME_LENGTH);
    engine.silence_hop_overlap = in_range(silence, "hop_overlap", HOP_OVERLAP_RANGE).value_or(DEFAULT_SILENCE_HOP_OVERLAP);

    // Has to come after the general silence section: each value_or below falls back to what that
    // section has just set. A preset that gives only threshold_db thus replaces the threshold and
    // keeps the general head and tail durations. The other three silence settings are not read
    // from a preset.
    if (preset) {
        const SettingsSection presets = top.section(QStringLiteral("presets"));
        // A preset name that the file does not hold is passed over without a message, and the
        // general settings stand.
        if (presets.contains(*preset)) {
            const SettingsSection chosen = presets.section(*preset);
            print_line(QStringLiteral("Applying preset: ") + printable(*preset) + QStringLiteral(" - ")
                       + printable(chosen.text("description").value_or(QString())));
            const SettingsSection trimming = chosen.section(QStringLiteral("silence_trimming"), true);
            if (!trimming.is_empty()) {
                engine.DEFAULT_SILENCE_THRESHOLD =
                    in_range(trimming, "threshold_db", SILENCE_THRESHOLD_RANGE).value_or(engine.DEFAULT_SILENCE_THRESHOLD);
                engine.DEFAULT_HEAD_KEEP =
                    in_range(trimming, "head_keep_duration", KEEP_DURATION_RANGE).value_or(engine.DEFAULT_HEAD_KEEP);
                engine.DEFAULT_TAIL_KEEP =
                    in_range(trimming, "tail_keep_duration", KEEP_DURATION_RANGE).value_or(engine.DEFAULT_TAIL_KEEP);
            }
        }
    }

    // A time limit below one second would kill every FFmpeg run at once, and
    // the process runner reads a negative one as no limit at all.
    const SettingsSection ffmpeg = top.section(QStringLiteral("ffmpeg"));
    // The three time limits return to their constants when absent, so limits from an earlier load
    // do not carry over.
    engine.ffmpeg_check_timeout = static_cast<int>(ffmpeg.integer("check_timeout", 1).value_or(DEFAULT_FFMPEG_CHECK_TIMEOUT));
    engine.true_peak_timeout = static_cast<int>(ffmpeg.integer("true_peak_timeout", 1).value_or(DEFAULT_TRUE_PEAK_TIMEOUT));
    engine.alac_timeout = static_cast<int>(ffmpeg.integer("alac_conversion_timeout", 1).value_or(DEFAULT_ALAC_TIMEOUT));

    const SettingsSection parallel = top.section(QStringLiteral("parallel_processing"));
    // Taken last, so a bad value in any section above leaves the worker count as it was.
    engine.max_workers = static_cast<int>(parallel.integer("max_workers", 1).value_or(engine.max_workers));
}

}  // namespace

void Tonvale::load_config(const QString& config_file, const std::optional<QString>& preset, bool verbose)
{
    if (!QFileInfo::exists(config_file)) {
        print_line(QStringLiteral("Config file not found: ") + config_file + QStringLiteral(" - using defaults"));
        return;
    }
    // Parsing is finished before the engine is touched, so a file that cannot be parsed changes no
    // setting.
    const SettingsDocument parsed = parse_settings_file(config_file);
    if (!parsed.error.isEmpty()) {
        print_line((parsed.yaml_error ? QStringLiteral("Config file YAML error: ") : QStringLiteral("Config file loading error: "))
                   + parsed.error + QStringLiteral(" - using defaults"));
        return;
    }
    // A std::exception raised by a bad value ends here and does not reach the caller.
    try {
        apply_settings(*this, parsed.document, preset);
    } catch (const std::exception& error) {
        print_line(QStringLiteral("Config file loading error: ") + QString::fromStdString(error.what())
                   + QStringLiteral(" - using defaults"));
        return;
    }
    // Only this success line depends on `verbose`; the failure lines and the preset line are
    // printed either way.
    if (verbose)
        print_line(QStringLiteral("Config loaded: ") + QFileInfo(config_file).fileName());
}

}  // namespace tonvale
