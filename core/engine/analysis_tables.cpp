/*
 * Finds the loudness that the measured files can share under the true peak limit, and lays out the
 * text tables that show how it came about and what gain follows. The tables walk the records by
 * index through pointers, and cut and pad names by display width, so that wide characters do not
 * shift the columns.
 */
#include "engine/analysis_tables.h"

#include "base/display_width.h"
#include "base/number_format.h"
#include "engine/ffmpeg_measurement.h"

#include <algorithm>

namespace tonvale {

// 73 columns is the width of the ceiling table's header: 9 for "File Name", 37 spaces and 27 for
// the rest.
const QString TABLE_RULE(73, QLatin1Char('-'));

double unified_target(const std::vector<FileCharacteristics>& records, double target_tp_db)
{
    double target = 0.0;
    // The flag is needed because 0.0 is no neutral start: it would win over a ceiling above 0.
    bool first = true;
    for (const auto& record : records) {
        if (!record.measurable())
            continue;
        // On the meter's finer figure: a target from the summary's tenth of a
        // dB would need another iteration to take back the overshoot. Aimed
        // at the meter's highest figure under the ceiling, which the written
        // peak then reads.
        const double ceiling = record.current_lufs + (true_peak_aim(target_tp_db) - record.true_peak_for_limits());
        // The file with the least room decides. With an aim of -1 dB, -14 LUFS peaking at -3 dB
        // allows -12, and -9 LUFS peaking at -0.5 dB allows -9.5; the target is -12.
        if (first || ceiling < target)
            target = ceiling;
        first = false;
    }
    return target;
}

std::vector<const FileCharacteristics*> in_run_order(const std::vector<FileCharacteristics>& records)
{
    std::vector<const FileCharacteristics*> sorted;
    // The pointers lead into the caller's vector and hold only while it lives and is not resized.
    for (const auto& record : records)
        sorted.push_back(&record);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->index < b->index; });
    return sorted;
}

QStringList ceiling_table_lines(const std::vector<FileCharacteristics>& records, double target_tp_db,
                                int ambiguous_width)
{
    QStringList lines;
    lines << QStringLiteral("File Name") + QString(37, QLatin1Char(' ')) + QStringLiteral("LUFS    TP Margin  Max LUFS");
    lines << TABLE_RULE;
    for (const auto* record : in_run_order(records)) {
        if (!record->measurable())
            continue;
        // Margin to the limit itself, where unified_target works from true_peak_aim of it; the
        // lowest "Max LUFS" need not match the target exactly.
        const double headroom = target_tp_db - record->true_peak_for_limits();
        const double ceiling = record->current_lufs + headroom;
        const QString name = truncate_filename_display(record->file_name, 40, ambiguous_width);
        lines << pad_to_display_width(name, 44, ambiguous_width) + QLatin1Char(' ')
                     + cformat("%6.1f   %+7.1f   %6.1f", record->current_lufs, headroom, ceiling);
    }
    lines << TABLE_RULE;
    return lines;
}

QStringList target_table_lines(const std::vector<FileCharacteristics>& records, double target_lufs,
                               int ambiguous_width)
{
    QStringList lines;
    lines << QString();
    lines << cformat("Unified Target LUFS (T-LUFS): %.1f dB", target_lufs);
    lines << QString();
    lines << QStringLiteral("File Name") + QString(30, QLatin1Char(' ')) + QStringLiteral("T-LUFS    LUFS    Applied Gain (AG)");
    lines << TABLE_RULE;
    // Files without a loudness are listed too, as they also have a gain.
    for (const auto* record : in_run_order(records)) {
        const QString name = truncate_filename_display(record->file_name, 34, ambiguous_width);
        // A file without a loudness of its own shows no figure for it.
        const QString lufs = record->measurable() ? cformat("%6.1f", record->current_lufs) : QStringLiteral("     -");
        // The dash fills six columns as "%6.1f" does, which keeps the gains aligned. required_gain
        // is only read here, so set_album_target has to run first.
        lines << pad_to_display_width(name, 38, ambiguous_width) + QLatin1Char(' ') + cformat("%6.1f  ", target_lufs)
                     + lufs + cformat("        %+6.2f", record->required_gain);
    }
    lines << TABLE_RULE;
    return lines;
}

}  // namespace tonvale
