/*
 * Turns the results of a run into a summary with one row per file, and into the lines of the plan
 * or the final report. summarize_results is the common base: report_lines calls it for its table
 * and deviations, while plan_lines lays out a summary it is given. names_told_apart makes the
 * labels that rows and failure lines use in place of the analysed files' own names. The lines are
 * returned, not printed here.
 */
#include "engine/processing_report.h"

#include "base/display_width.h"
#include "base/number_format.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace tonvale {

namespace {

// Divides by the number of values, not by one less, as the files are the whole album and not a
// sample of it. For -16, -14 and -12 the mean is -14, the squares add up to 8, and the root of 8/3
// is about 1.63. One value gives 0, and the empty list returns early to avoid dividing by zero.
double population_stddev(const std::vector<double>& values)
{
    if (values.empty())
        return 0.0;
    double mean = 0.0;
    for (const double v : values)
        mean += v;
    mean /= static_cast<double>(values.size());
    double squares = 0.0;
    for (const double v : values)
        squares += (v - mean) * (v - mean);
    return std::sqrt(squares / static_cast<double>(values.size()));
}

bool was_saved(const std::vector<SavedFile>& saved_files, const IterationResult& result)
{
    // The source path decides when the saved record has one, since two inputs in different folders
    // can share a file name. The name is only the fallback. One successful save is enough, even
    // beside a failed one.
    return std::any_of(saved_files.begin(), saved_files.end(), [&](const SavedFile& saved) {
        return saved.success
               && (saved.source_path.isEmpty() ? saved.file_name == result.file_name
                                               : saved.source_path == result.file_path);
    });
}

}  // namespace

// Labels each input with as much of the end of its path as it takes to tell it apart. All start
// with the bare file name, and those that share a label gain one folder per round. one/01.wav,
// two/01.wav and two/02.wav end up as one/01.wav, two/01.wav and 02.wav.
OriginalFilenames names_told_apart(const std::vector<std::pair<QString, QString>>& analysed_inputs)
{
    std::vector<QStringList> parts;  // each input's path, name last
    std::vector<qsizetype> depth(analysed_inputs.size(), 1);
    // Cleaned first, so that a/./x.wav and a/x.wav count as the same path, and separators are made
    // alike for the split.
    for (const auto& entry : analysed_inputs)
        parts.push_back(QDir::cleanPath(QDir::fromNativeSeparators(entry.second)).split(QLatin1Char('/')));
    auto label = [&](std::size_t i) { return parts[i].mid(parts[i].size() - depth[i]).join(QLatin1Char('/')); };
    // Comes to an end because a round goes on only if some depth grew, and no depth can pass the
    // number of parts in its path.
    for (bool deepened = true; deepened;) {
        deepened = false;
        std::map<QString, std::vector<std::size_t>> sharing;
        // Grouped afresh each round, as the longer labels can part some inputs and still leave
        // others alike.
        for (std::size_t i = 0; i < parts.size(); ++i)
            sharing[label(i)].push_back(i);
        for (const auto& [shown, members] : sharing) {
            QSet<QString> paths;
            for (const std::size_t i : members)
                paths.insert(parts[i].join(QLatin1Char('/')));
            // A group with a single path is the same file listed more than once. No number of
            // folders would part its members, so they keep the same label.
            if (paths.size() < 2)
                continue;
            // A path already shown in full stays as it is while the others grow. With x.wav and
            // a/x.wav, only the second can gain a folder, and that is enough to part them.
            for (const std::size_t i : members)
                if (depth[i] < parts[i].size()) {
                    ++depth[i];
                    deepened = true;
                }
        }
    }
    OriginalFilenames names;
    for (std::size_t i = 0; i < analysed_inputs.size(); ++i)
        names.emplace_back(analysed_inputs[i].first, label(i));
    return names;
}

ProcessingSummary summarize_results(const std::vector<IterationResult>& results,
                                    const std::vector<SavedFile>& saved_files, double target_lufs,
                                    const OriginalFilenames& original_filenames, double target_tp_db)
{
    ProcessingSummary summary;
    summary.target_lufs = target_lufs;
    summary.target_tp_db = target_tp_db;
    // Pointers into `results`, so the rows can be put in order without copying or changing the
    // caller's list.
    std::vector<const IterationResult*> sorted;
    std::vector<double> before;
    std::vector<double> after;
    for (const auto& result : results) {
        sorted.push_back(&result);
        // A file without a loudness keeps its row but stays out of the deviations, where a reading
        // at the meter's floor would swamp the real spread.
        if (!result.measurable())
            continue;
        before.push_back(result.before_lufs);
        after.push_back(result.after_lufs);
    }
    summary.std_before = population_stddev(before);
    summary.std_after = population_stddev(after);
    // In the run's order, as the list and the other tables go.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->index < b->index; });
    for (const auto* r : sorted) {
        // Falls back to the analysed file's own name when the list has no entry for it.
        const auto* entry = find_original_entry(original_filenames, r->file_path, r->file_name);
        ReportRow row{entry ? entry->second : r->file_name, r->applied_gain, r->before_rms, r->before_lufs,
                      r->after_lufs, r->before_tp, r->after_tp, was_saved(saved_files, *r),
                      r->measurable()};
        // The finer figure if the meter gave one, otherwise the printed one. plan_lines shows
        // these fine figures, report_lines the plain ones.
        row.before_tp_fine = r->before_tp_bound.value_or(r->before_tp);
        row.after_tp_fine = r->after_tp_for_limits();
        row.duration_seconds = r->duration_seconds;
        row.analysed_path = r->file_path;
        row.input_path = r->file_path;
        row.track = r->track;
        // Matched by path alone, without the fallback to the name that was_saved has. If several
        // saves of the same file succeeded, the last one's path stands.
        for (const SavedFile& saved : saved_files)
            if (saved.success && saved.source_path == r->file_path)
                row.output_path = saved.output_path;
        summary.rows.push_back(std::move(row));
    }
    return summary;
}

QStringList plan_lines(const ProcessingSummary& summary, int ambiguous_width)
{
    QStringList lines{
        QString(),
        QStringLiteral("【Analysis Only】 Nothing was written."),
        QStringLiteral("File Name") + QString(27, QLatin1Char(' ')) + QStringLiteral("Planned Gain    LUFS Now -> Planned    TP Now -> Planned"),
        QString(94, QLatin1Char('-')),
    };
    for (const ReportRow& r : summary.rows) {
        const QString name = truncate_filename_display(r.name, 30, ambiguous_width);
        // Both forms fill 22 columns, so the true peak column stays in line whichever is used. A
        // change to one format needs the same change in the other.
        const QString lufs = r.measurable ? cformat("%5.1f -> %5.1f        ", r.before_lufs, r.after_lufs)
                                          : QStringLiteral("not measurable        ");
        // Padded by display width, not by character count, since wide characters take two columns.
        // A name is cut at 30 and padded to 36, which keeps a gap before the gain.
        lines << pad_to_display_width(name, 36, ambiguous_width)
                     + cformat("%+7.2f dB      ", r.applied_gain) + lufs
                     + cformat("%5.1f -> %.1f", r.before_tp_fine, r.after_tp_fine);
    }
    double loudest = -std::numeric_limits<double>::infinity();
    // Takes in the rows without a loudness as well, unlike the peak that steers the album's
    // target. A summary without rows leaves minus infinity.
    for (const ReportRow& r : summary.rows)
        loudest = std::max(loudest, r.after_tp_fine);
    lines << QString(94, QLatin1Char('-')) << QString();
    lines << cformat("Planned album target: %.2f LUFS (%d iteration(s))", summary.target_lufs, summary.iterations);
    lines << cformat("Planned loudest true peak: %.2f dBTP (Limit: ", loudest) + shortest_number(summary.target_tp_db)
                 + QStringLiteral(" dB)");
    lines << cformat("Standard deviation: %.2f dB before, %.2f dB planned", summary.std_before, summary.std_after);
    lines << QString();
    return lines;
}

QStringList report_lines(const std::vector<IterationResult>& results, const std::vector<SavedFile>& saved_files,
                         double target_lufs, double processing_seconds, const OriginalFilenames& original_filenames,
                         const ReportSettings& settings)
{
    QStringList lines{
        QString(),
        QStringLiteral("Audio Quality Enhancement Applied:"),
        QStringLiteral("  - DC component removal for accurate peak measurement"),
        QStringLiteral("  - Float64 precision calculation for minimal cumulative error"),
        QStringLiteral("  - Triangular dithering (16-bit integer output only)"),
        QString(),
        QStringLiteral("【Processing Report】"),
        QStringLiteral("File Name") + QString(31, QLatin1Char(' ')) + QStringLiteral("AG     RMS Change       LUFS Change       TP Change"),
        QString(94, QLatin1Char('-')),
    };

    // Without results the table has its heading but no rows, and the statistics are left out;
    // front() further down needs at least one result.
    if (!results.empty()) {
        const ProcessingSummary summary =
            summarize_results(results, saved_files, target_lufs, original_filenames, settings.target_tp_db);
        for (const ReportRow& r : summary.rows) {
            const QString name = truncate_filename_display(r.name, 30, settings.ambiguous_width);
            // The meter's floor or top is shown as what it is, not as a loudness.
            const QString lufs = r.measurable ? cformat("%5.1f -> %5.1f", r.before_lufs, r.after_lufs)
                                              : QStringLiteral("not measurable");
            lines << pad_to_display_width(name, 36, settings.ambiguous_width) + QLatin1Char(' ')
                         + cformat("%+6.2f  %5.1f -> %5.1f   ", r.applied_gain, r.before_rms, r.before_rms + r.applied_gain)
                         + lufs + cformat("   %5.1f -> %.1f", r.before_tp, r.after_tp);
        }
        lines << QString(94, QLatin1Char('-')) << QString();

        // Counts save records, while the line before it counts results, so the two differ when a
        // save failed.
        const auto successes = std::count_if(saved_files.begin(), saved_files.end(), [](const auto& s) { return s.success; });
        lines << QStringLiteral("Processed files: %1").arg(results.size());
        lines << QStringLiteral("Successfully saved: %1").arg(successes);
        lines << cformat("Processing time: %.1f seconds", processing_seconds);

        // Starts from the first result and takes in all of them, as files without a loudness are
        // held under the ceiling too.
        double final_tp = results.front().after_tp_for_limits();
        std::optional<double> lowest;
        std::optional<double> highest;
        for (const auto& r : results) {
            final_tp = std::max(final_tp, r.after_tp_for_limits());
            if (!r.measurable())
                continue;
            // The first measurable file sets both ends, as value_or falls back to its own reading.
            // Files at -14.2, -14.0 and -13.9 give a range of 0.30 dB.
            lowest = std::min(lowest.value_or(r.after_lufs), r.after_lufs);
            highest = std::max(highest.value_or(r.after_lufs), r.after_lufs);
        }
        const double std_before = summary.std_before;
        const double std_after = summary.std_after;

        lines << QString() << QStringLiteral("LUFS Unification Results:");
        lines << cformat("  Target LUFS: %.1f dB", target_lufs);
        lines << cformat("  Standard deviation before: %.2f dB", std_before);
        lines << cformat("  Standard deviation after: %.2f dB", std_after);
        // Both ends are set in the same step, so testing one is enough to read both. With nothing
        // measurable the range is 0.
        lines << cformat("  Range after processing: %.2f dB", highest ? *highest - *lowest : 0.0);
        // Skipped when there was no spread to begin with, as it would divide by zero. Going from
        // 2.0 to 0.5 dB is 75.0%, and a spread that grew gives a negative figure.
        if (std_before > 0)
            lines << cformat("  Unification improvement: %.1f%%", (std_before - std_after) / std_before * 100.0);

        lines << QString() << QStringLiteral("True Peak Control Results:");
        lines << cformat("  Max True Peak: %.1f dB (Limit: ", final_tp) + shortest_number(settings.target_tp_db)
                     + QStringLiteral(" dB)");
        // The ceiling is a ceiling: a hundredth over it is over it.
        lines << (!(final_tp > settings.target_tp_db) ? QStringLiteral("  -> Within limit: OK")
                      : QStringLiteral("  -> Exceeds limit: NG"));
    }

    // Outside the block for the results, so failed saves are listed even when there are no results
    // to show.
    std::vector<const SavedFile*> failures;
    for (const auto& saved : saved_files)
        if (!saved.success)
            failures.push_back(&saved);
    if (!failures.empty()) {
        lines << QString() << QStringLiteral("Save failed files: %1").arg(failures.size());
        for (const auto* saved : failures) {
            // Under the input's own name, like the rows above.
            const auto* entry = find_original_entry(original_filenames, saved->source_path, saved->file_name);
            lines << QStringLiteral("  ") + (entry ? entry->second : saved->file_name) + QStringLiteral(": ")
                         + (saved->error.isEmpty() ? QStringLiteral("Unknown error") : saved->error);
        }
    }
    lines << QString();
    return lines;
}

}  // namespace tonvale
