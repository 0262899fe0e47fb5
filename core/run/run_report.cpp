/*
 * Turns the outcome of an album run or a library run into a RunReport and writes that as JSON or
 * CSV. Albums that ran go through album_report, which asks track_report for one entry an input;
 * albums that did not run get plain entries from their file lists. Input formats still unknown are
 * probed last, once every entry is in place. The input path, as the run spells it, is the key that
 * joins the outcome's lists and maps, so it is compared before it is changed to native separators.
 * The writers read nothing but the RunReport.
 */
#include "run/run_report.h"

#include "base/constants.h"
#include "base/descriptor_limit.h"
#include "base/file_operations.h"
#include "base/number_format.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

namespace tonvale {

namespace {

QString run_ending(const RunOutcome& outcome)
{
    if (outcome.ending == RunOutcome::Ending::Failed)
        return QStringLiteral("failed");
    if (outcome.ending == RunOutcome::Ending::Cancelled)
        return QStringLiteral("cancelled");
    // Analysis is told apart before the written files are looked at: the check below would call an
    // analysis that wrote no files "nothing written".
    if (outcome.analysis_only)
        return outcome.summary ? QStringLiteral("analysed") : QStringLiteral("nothing analysed");
    if (!outcome.unified_files_written)
        return QStringLiteral("nothing written");
    return outcome.all_made() ? QStringLiteral("completed") : QStringLiteral("completed with problems");
}

// A key that is not there gives an empty text, not an error. Callers rely on it: an empty output
// path means that no such file was made.
QString value_of(const std::map<QString, QString>& map, const QString& key)
{
    const auto found = map.find(key);
    return found != map.end() ? found->second : QString();
}

// Gathers what the outcome holds on one input: its format from the tracks, its figures from the
// summary's row, its outputs and problems from the maps and lists. Whatever is not found stays
// unset, and the writers show it as null or an empty field.
TrackReport track_report(const RunOutcome& outcome, const QString& input)
{
    TrackReport track;
    track.input = QDir::toNativeSeparators(input);
    for (const Track& run_track : outcome.tracks)
        if (run_track.input_path == input && run_track.input_format)
            track.format = run_track.input_format;
    // Points into the outcome's own summary, so it holds only as long as the outcome does. It
    // stays null when there is no summary or no row for this input.
    const ReportRow* row = nullptr;
    if (outcome.summary)
        for (const ReportRow& candidate : outcome.summary->rows)
            if (candidate.input_path == input)
                row = &candidate;
    if (row) {
        track.output_duration_seconds = row->duration_seconds;
        // Loudness is passed on only for a row that could be measured; peaks, gain and duration
        // are taken from any row.
        if (row->measurable) {
            track.lufs_before = row->before_lufs;
            track.lufs_after = row->after_lufs;
        }
        track.true_peak_before = row->before_tp_fine;
        track.true_peak_after = row->after_tp_fine;
        track.gain_db = row->applied_gain;
    }
    auto shown = [](const QString& path) { return QDir::toNativeSeparators(path); };
    track.unified_path = shown(value_of(outcome.unified_outputs, input));
    track.m4a_path = shown(value_of(outcome.m4a_outputs, input));
    track.cd_path = shown(value_of(outcome.cd_outputs, input));

    // Collected for every input, but reported only if the track turns out to be written. An
    // off-target track with no CD copy gets both texts, joined by "; ", and the status "written
    // with problems".
    QStringList problems;
    if (outcome.off_target_inputs.contains(input))
        problems << QStringLiteral("more than 0.1 LU from the album's loudness");
    // A skipped copy counts as a problem only when it is also listed as missing; the skipped list
    // just chooses the wording.
    if (outcome.missing_alac_copies.contains(input))
        problems << (outcome.skipped_alac_copies.contains(input) ? QStringLiteral("ALAC copy skipped: ")
                                                                 : QStringLiteral("no ALAC copy: "))
                        + value_of(outcome.alac_reasons, input);
    if (outcome.missing_cd_copies.contains(input))
        problems << QStringLiteral("no CD copy: ") + value_of(outcome.cd_reasons, input);
    if (outcome.missing_loudness_tags.contains(input))
        problems << QStringLiteral("no loudness tags: ") + value_of(outcome.tag_reasons, input);
    if (outcome.decoded_with_errors.contains(input))
        problems << QStringLiteral("decoded with errors: ") + value_of(outcome.decoding_errors, input);
    // The order decides the status. A recorded failure wins over everything else, and a unified
    // file is looked for before the cancelled ending, so a track finished before the run was
    // cancelled still reads "written".
    if (outcome.failed_inputs.contains(input)) {
        track.status = outcome.analysis_only ? QStringLiteral("not analysed") : QStringLiteral("not written");
        track.reason = value_of(outcome.reasons, input);
    } else if (outcome.analysis_only && row) {
        track.status = QStringLiteral("planned");
    } else if (!track.unified_path.isEmpty()) {
        track.status = problems.isEmpty() ? QStringLiteral("written") : QStringLiteral("written with problems");
        track.reason = problems.join(QStringLiteral("; "));
    } else if (outcome.ending == RunOutcome::Ending::Cancelled) {
        track.status = QStringLiteral("cancelled");
    } else {
        track.status = outcome.analysis_only ? QStringLiteral("not analysed") : QStringLiteral("not written");
        // No reason of the track's own is known here, so it takes the one that ended the whole
        // run.
        track.reason = outcome.ending == RunOutcome::Ending::Failed ? outcome.error : outcome.stop_reason;
    }
    return track;
}

AlbumReport album_report(const RunOutcome& outcome, const QString& folder)
{
    AlbumReport album;
    album.folder = QDir::toNativeSeparators(folder);
    album.output_folder = QDir::toNativeSeparators(outcome.output_dir);
    album.ending = run_ending(outcome);
    album.reason = outcome.ending == RunOutcome::Ending::Failed ? outcome.error : outcome.stop_reason;
    // The missing album gain is told only when neither an error nor a stop reason has filled the
    // field.
    if (album.reason.isEmpty() && !outcome.no_album_gain.isEmpty())
        album.reason = QStringLiteral("no album gain ") + outcome.no_album_gain;
    // Without a summary these figures stay unset rather than zero, so a reader can tell "not
    // known" from a real 0.
    if (const auto& summary = outcome.summary) {
        album.target_lufs = summary->target_lufs;
        album.ceiling_dbtp = summary->target_tp_db;
        album.spread_before = summary->std_before;
        album.spread_after = summary->std_after;
        album.iterations = summary->iterations;
    }
    // Goes by the inputs, not by the tracks or the summary's rows, so an input that got no further
    // still has its entry, and the entries keep the inputs' order.
    for (const QString& input : outcome.inputs)
        album.tracks.push_back(track_report(outcome, input));
    return album;
}

QString mode_name(bool analysis_only)
{
    return analysis_only ? QStringLiteral("analyse-only") : QStringLiteral("write");
}

// Figures to a ten-thousandth: finer than any the meter gives, and free of
// the binary noise of the last digits.
double fine(double value)
{
    // For example -9.03216 becomes -90321.6, rounds to -90322 and comes back as -9.0322.
    return std::round(value * 10000.0) / 10000.0;
}

// JSON has no infinity or NaN, so a figure that is not finite becomes null, just as an absent one
// does.
QJsonValue number(const std::optional<double>& value)
{
    return value && std::isfinite(*value) ? QJsonValue(fine(*value)) : QJsonValue(QJsonValue::Null);
}

// Only an unset value gives null; a 0 is written as 0.
QJsonValue whole(const std::optional<int>& value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue text_or_null(const QString& text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QJsonObject settings_object(const RunReport& report)
{
    QJsonObject settings;
    // Values keep their JSON type, so a number stays a number and a switch stays true or false.
    // QJsonObject sorts its keys, so the order of the report's settings is not kept here, while
    // the CSV keeps it.
    for (const auto& [name, value] : report.settings)
        settings.insert(name, QJsonValue::fromVariant(value));
    return settings;
}

// The same rounding and the same test as number(), so both formats show equal figures; what is
// null there is an empty field here.
QString csv_number(const std::optional<double>& value)
{
    return value && std::isfinite(*value) ? shortest_number(fine(*value)) : QString();
}

QString csv_whole(const std::optional<int>& value)
{
    return value ? QString::number(*value) : QString();
}

// RFC 4180: a field with a comma, a quote or a line break goes in quotes,
// its quotes doubled.
QString csv_field(const QString& text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n'))
        && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    // Quotes are doubled before the outer pair is added, or that pair would be doubled too. Live,
    // "Best" becomes "Live, ""Best""".
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Every track's input format that the run did not learn on its way,
// several probes at a time: a library's thousands of files are read in a
// fraction of the time one after another would take.
void probe_formats(RunReport& report)
{
    // These point into the report itself, so no album or track may be added or moved until the
    // probes have ended. That is why callers probe only after the last entry is in.
    std::vector<TrackReport*> tracks;
    for (AlbumReport& album : report.albums)
        for (TrackReport& track : album.tracks)
            if (!track.format)
                tracks.push_back(&track);
    // Each next++ hands out an index once, so no two threads write to the same track and the
    // tracks need no lock.
    std::atomic<std::size_t> next{0};
    auto probe = [&] {
        // The report holds native paths by now; they are turned back to Qt's separators before the
        // file is opened.
        for (std::size_t i = next++; i < tracks.size(); i = next++)
            tracks[i]->format = probe_input_format(QDir::fromNativeSeparators(tracks[i]->input));
    };
    // Between 2 and 8 by the processors, then fitted to the limit on open files, since each probe
    // needs descriptors of its own.
    const int probes = workers_for_open_files(std::clamp(QThread::idealThreadCount(), 2, 8), open_file_limit());
    // Declared after the list, the counter and the lambda, so it is destroyed first: its jthreads
    // join before anything they use goes away.
    std::vector<std::jthread> threads;
    // Counts from 1 because the calling thread is a probe too. With 3 tracks and 8 probes allowed,
    // two threads start; with one track or none, no thread does.
    for (int i = 1; i < probes && static_cast<std::size_t>(i) < tracks.size(); ++i)
        threads.emplace_back(probe);
    probe();
}

}  // namespace

RunReport report_of_run(const RunOutcome& outcome)
{
    RunReport report;
    report.mode = mode_name(outcome.analysis_only);
    report.ending = run_ending(outcome);
    report.created = QDateTime::currentDateTime();
    report.settings = outcome.settings;
    // A plain run's album folder is taken to be the one that holds the output folder:
    // /music/Album/Out gives /music/Album.
    report.albums.push_back(album_report(outcome, QFileInfo(outcome.output_dir).absolutePath()));
    probe_formats(report);
    return report;
}

RunReport report_of_library(const LibraryOutcome& outcome, const LibraryRunOptions& options)
{
    RunReport report;
    report.mode = mode_name(options.analyse_only);
    report.created = QDateTime::currentDateTime();
    const int problems = static_cast<int>(outcome.with_problems.size() + outcome.failed.size());
    // The first that applies wins: a cancelled run says so even with failed albums, and a dry run
    // that met no albums is still a "dry run". Albums held by another run do not count as
    // problems.
    report.ending = outcome.cancelled        ? QStringLiteral("cancelled")
                    : options.dry_run        ? QStringLiteral("dry run")
                    : outcome.albums.empty() ? QStringLiteral("no albums")
                    : problems > 0           ? QStringLiteral("completed with problems")
                                             : QStringLiteral("completed");
    for (const LibraryAlbumRun& album : outcome.albums) {
        if (album.run) {
            // One set of settings stands for the whole library: that of the first album run that
            // has any. When no album ran, it stays empty.
            if (report.settings.empty())
                report.settings = album.run->settings;
            AlbumReport entry = album_report(*album.run, album.album.folder);
            // The library's word for the album replaces the run's, so an album reads "written"
            // here where a plain run's report says "completed".
            entry.ending = album.ending;
            report.albums.push_back(std::move(entry));
            continue;
        }
        // An album that did not run, such as one up to date or to do, has no outcome to read. Its
        // files are listed from the scan, each with the album's ending as its status.
        AlbumReport entry;
        entry.folder = QDir::toNativeSeparators(album.album.folder);
        entry.output_folder = QDir::toNativeSeparators(album.album.output_dir());
        entry.ending = album.ending;
        for (const QString& input : album.album.files) {
            TrackReport track;
            track.input = QDir::toNativeSeparators(input);
            track.status = album.ending;
            entry.tracks.push_back(std::move(track));
        }
        report.albums.push_back(std::move(entry));
    }
    // Tracks of albums that did not run have no format yet, so their files are opened here, even
    // for a dry run.
    probe_formats(report);
    return report;
}

QByteArray report_json(const RunReport& report)
{
    QJsonArray albums;
    for (const AlbumReport& album : report.albums) {
        QJsonArray tracks;
        for (const TrackReport& track : album.tracks) {
            // Stays null when no format is known, so a reader must check it before looking for the
            // codec or sample rate inside.
            QJsonValue format(QJsonValue::Null);
            if (track.format)
                format = QJsonObject{
                    {QStringLiteral("codec"), text_or_null(track.format->codec)},
                    {QStringLiteral("sample_rate"), whole(track.format->sample_rate)},
                    {QStringLiteral("bits"), whole(track.format->bits)},
                    {QStringLiteral("channels"), whole(track.format->channels)},
                    {QStringLiteral("layout"), text_or_null(track.format->layout)},
                };
            tracks.append(QJsonObject{
                {QStringLiteral("input"), track.input},
                {QStringLiteral("format"), format},
                {QStringLiteral("duration_s"),
                 number(track.format ? track.format->duration_seconds : std::optional<double>())},
                {QStringLiteral("output_duration_s"), number(track.output_duration_seconds)},
                {QStringLiteral("lufs_before"), number(track.lufs_before)},
                {QStringLiteral("true_peak_before_dbtp"), number(track.true_peak_before)},
                {QStringLiteral("gain_db"), number(track.gain_db)},
                {QStringLiteral("lufs_after"), number(track.lufs_after)},
                {QStringLiteral("true_peak_after_dbtp"), number(track.true_peak_after)},
                {QStringLiteral("outputs"),
                 QJsonObject{{QStringLiteral("unified"), text_or_null(track.unified_path)},
                             {QStringLiteral("m4a"), text_or_null(track.m4a_path)},
                             {QStringLiteral("cd"), text_or_null(track.cd_path)}}},
                {QStringLiteral("status"), track.status},
                {QStringLiteral("reason"), text_or_null(track.reason)},
            });
        }
        albums.append(QJsonObject{
            {QStringLiteral("folder"), album.folder},
            {QStringLiteral("output_folder"), album.output_folder},
            {QStringLiteral("ending"), album.ending},
            {QStringLiteral("reason"), text_or_null(album.reason)},
            {QStringLiteral("target_lufs"), number(album.target_lufs)},
            {QStringLiteral("ceiling_dbtp"), number(album.ceiling_dbtp)},
            {QStringLiteral("spread_before_lu"), number(album.spread_before)},
            {QStringLiteral("spread_after_lu"), number(album.spread_after)},
            {QStringLiteral("iterations"), whole(album.iterations)},
            {QStringLiteral("tracks"), tracks},
        });
    }
    // The creation time is converted to a fixed offset first because Qt writes a local time in ISO
    // form without one; converted, it ends in its offset, such as +02:00.
    const QJsonObject root{
        {QStringLiteral("report_version"), REPORT_VERSION},
        {QStringLiteral("program"), QStringLiteral("Tonvale")},
        {QStringLiteral("program_version"), QString::fromLatin1(VERSION)},
        {QStringLiteral("created"), report.created.toOffsetFromUtc(report.created.offsetFromUtc()).toString(Qt::ISODate)},
        {QStringLiteral("mode"), report.mode},
        {QStringLiteral("ending"), report.ending},
        {QStringLiteral("settings"), settings_object(report)},
        {QStringLiteral("albums"), albums},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// One line a track, with the album's figures and the run's settings repeated on each, so that
// every line can be read or filtered by itself.
QByteArray report_csv(const RunReport& report)
{
    // Names and values are matched by position alone: a column added here needs its value at the
    // same place in the fields below.
    const QStringList header{
        QStringLiteral("report_version"), QStringLiteral("program_version"), QStringLiteral("mode"),
        QStringLiteral("settings"), QStringLiteral("album_folder"), QStringLiteral("album_ending"),
        QStringLiteral("target_lufs"), QStringLiteral("ceiling_dbtp"), QStringLiteral("spread_before_lu"),
        QStringLiteral("spread_after_lu"), QStringLiteral("iterations"), QStringLiteral("input"),
        QStringLiteral("codec"), QStringLiteral("sample_rate"), QStringLiteral("bits"), QStringLiteral("channels"),
        QStringLiteral("layout"), QStringLiteral("duration_s"), QStringLiteral("output_duration_s"),
        QStringLiteral("lufs_before"), QStringLiteral("true_peak_before_dbtp"), QStringLiteral("gain_db"),
        QStringLiteral("lufs_after"), QStringLiteral("true_peak_after_dbtp"), QStringLiteral("unified_path"),
        QStringLiteral("m4a_path"), QStringLiteral("cd_path"), QStringLiteral("status"), QStringLiteral("reason"),
    };
    QStringList settings;
    // All settings share one column: a = 1 and b = true become a=1;b=true.
    for (const auto& [name, value] : report.settings)
        settings << name + QLatin1Char('=') + value.toString();
    QString text = header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    // A null track stands for an album without tracks. Its track columns stay empty, and the last
    // one then gives the album's reason instead of a track's.
    auto line = [&](const AlbumReport& album, const TrackReport* track) {
        const std::optional<InputFormat> format = track ? track->format : std::nullopt;
        QStringList fields{
            QString::number(REPORT_VERSION), QString::fromLatin1(VERSION), report.mode,
            settings.join(QLatin1Char(';')), album.folder, album.ending, csv_number(album.target_lufs),
            csv_number(album.ceiling_dbtp), csv_number(album.spread_before), csv_number(album.spread_after),
            csv_whole(album.iterations), track ? track->input : QString(), format ? format->codec : QString(),
            csv_whole(format ? format->sample_rate : std::nullopt), csv_whole(format ? format->bits : std::nullopt),
            csv_whole(format ? format->channels : std::nullopt), format ? format->layout : QString(),
            csv_number(format ? format->duration_seconds : std::nullopt),
            csv_number(track ? track->output_duration_seconds : std::nullopt),
            csv_number(track ? track->lufs_before : std::nullopt),
            csv_number(track ? track->true_peak_before : std::nullopt),
            csv_number(track ? track->gain_db : std::nullopt), csv_number(track ? track->lufs_after : std::nullopt),
            csv_number(track ? track->true_peak_after : std::nullopt), track ? track->unified_path : QString(),
            track ? track->m4a_path : QString(), track ? track->cd_path : QString(),
            track ? track->status : QString(), track ? track->reason : album.reason,
        };
        // Each field is quoted before the joining; afterwards a comma inside a path could not be
        // told from one between fields.
        for (QString& field : fields)
            field = csv_field(field);
        text += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    };
    for (const AlbumReport& album : report.albums) {
        // An album without tracks still gets a line, or its ending and reason would be lost. A
        // report with no albums is the header alone.
        if (album.tracks.empty())
            line(album, nullptr);
        for (const TrackReport& track : album.tracks)
            line(album, &track);
    }
    return text.toUtf8();
}

QString write_report(const QString& path, const RunReport& report)
{
    // Only the name's ending chooses the format, in either case: report.CSV is written as CSV, and
    // any other name, even report.txt, as JSON.
    const bool csv = path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive);
    return write_file_whole(path, csv ? report_csv(report) : report_json(report));
}

}  // namespace tonvale
