/*
 * Decides whether an album must be run again, and writes the JSON record that decision rests on.
 * write_album_record stores the settings, the inputs, a listing of the output folder and the run's
 * figures; check_album_record reads that back and compares it with the present state, stopping at
 * the first difference. Both sides get file times from modified_ns and inputs from album_inputs,
 * so the two must keep giving the same form or every old record stops matching. The outputs are
 * listed from disk while the record is built, so it has to be written after the run's last output
 * file is in place.
 */
#include "run/album_record.h"

#include "base/constants.h"
#include "base/file_operations.h"
#include "base/program_location.h"
#include "run/album_claim.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <QSet>

#include <algorithm>
#include <filesystem>

namespace tonvale {

namespace {

const QString RECORD_KIND = QStringLiteral("tonvale album record");
// 2: outputs known by size and modification time, each input's unified
// file named.
constexpr int RECORD_FORMAT = 2;
constexpr qint64 MAX_RECORD_BYTES = 16 * 1024 * 1024;

// Counts from the epoch of the file clock, which need not be 1970, so the value is only good for
// comparing with another result of this function. A time that cannot be read gives -1.
qint64 modified_ns(const QString& path)
{
    std::error_code error;
    const auto time = std::filesystem::last_write_time(native_path(path), error);
    if (error)
        return -1;
    return static_cast<qint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// An input's entry without what the run made of it: what identifies it.
QJsonObject identity_of(QJsonObject input)
{
    input.remove(QStringLiteral("unified"));
    return input;
}

// album_inputs never sets "unified", so that key has to go before a recorded list can equal a
// fresh one. The arrays compare element by element: the same files in another order count as
// changed.
QJsonArray identities_of(const QJsonArray& inputs)
{
    QJsonArray identities;
    for (const QJsonValue& input : inputs)
        identities.append(identity_of(input.toObject()));
    return identities;
}

// Whether `path`, as a record names it, lies inside the album's output
// folder: relative, and no step out of it.
bool inside_output_folder(const LibraryAlbum& album, const QString& path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return false;
#ifdef _WIN32
    // The split below knows only '/', while Windows also separates folders with a backslash and
    // reads a colon as part of a drive name. Without this test "Out/..\x.wav" would pass as two
    // harmless parts.
    if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':')))
        return false;
#endif
    const QString output_folder = QFileInfo(album.output_dir()).fileName();
    const QStringList parts = path.split(QLatin1Char('/'));
    // With an output folder "Out", "Out/01.wav" passes; "Out" alone has too few parts,
    // "Other/01.wav" starts elsewhere and "Out/../01.wav" holds a step upwards. Paths are relative
    // to the album's folder, so this relies on the output folder lying directly in it.
    return parts.size() >= 2 && parts.first() == output_folder
           && std::none_of(parts.begin(), parts.end(), [](const QString& part) {
                  return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
              });
}

// Every file now in the album's output folder but the record itself,
// relative to the album's folder, with its size and modification time.
QJsonArray outputs_of(const LibraryAlbum& album)
{
    QStringList files;
    QDirIterator it(album.output_dir(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // The iterator promises no order; sorting gives the same listing for the same files.
    files.sort();
    QJsonArray outputs;
    const QDir folder(album.folder);
    for (const QString& file : files) {
        // An earlier record would be listed with a size and time that the coming write replaces,
        // and a claim file goes when its run drops it. Either entry would make the next check find
        // a missing or changed output.
        if (file == album_record_path(album) || is_album_claim_file(file))
            continue;
        outputs.append(QJsonObject{{QStringLiteral("path"), folder.relativeFilePath(file)},
                                   {QStringLiteral("size"), QFileInfo(file).size()},
                                   {QStringLiteral("mtime_ns"), modified_ns(file)}});
    }
    return outputs;
}

// Without a summary the object stays empty. check_album_record does not read these figures, so
// they have no say in whether the album is run again.
QJsonObject figures_of(const RunOutcome& outcome)
{
    QJsonObject figures;
    if (!outcome.summary)
        return figures;
    const ProcessingSummary& summary = *outcome.summary;
    figures[QStringLiteral("target_lufs")] = summary.target_lufs;
    figures[QStringLiteral("ceiling_dbtp")] = summary.target_tp_db;
    QJsonArray tracks;
    for (const auto& row : summary.rows) {
        QJsonObject track{{QStringLiteral("name"), row.name},
                          {QStringLiteral("gain_db"), row.applied_gain},
                          {QStringLiteral("written"), row.saved},
                          {QStringLiteral("measurable"), row.measurable}};
        // A row that is not measurable gets no loudness keys at all, so a reader has to test
        // "measurable" before looking for them; the peaks are there for every row.
        if (row.measurable) {
            track[QStringLiteral("lufs_before")] = row.before_lufs;
            track[QStringLiteral("lufs_after")] = row.after_lufs;
        }
        track[QStringLiteral("true_peak_before_db")] = row.before_tp;
        track[QStringLiteral("true_peak_after_db")] = row.after_tp;
        tracks.append(track);
    }
    figures[QStringLiteral("tracks")] = tracks;
    return figures;
}

}  // namespace

QString album_record_path(const LibraryAlbum& album)
{
    return album_record_in(album.output_dir());
}

QString album_record_in(const QString& output_dir)
{
    return QDir(output_dir).filePath(QStringLiteral("tonvale-album.json"));
}

// Identifies inputs by path, size and time without reading their content. A file that has vanished
// gives size 0 and time -1, so it does not match the entry made while it was there.
QJsonArray album_inputs(const LibraryAlbum& album)
{
    QJsonArray inputs;
    const QDir folder(album.folder);
    for (const QString& file : album.files) {
        const QFileInfo info(file);
        inputs.append(QJsonObject{{QStringLiteral("path"), folder.relativeFilePath(file)},
                                  {QStringLiteral("size"), info.size()},
                                  {QStringLiteral("mtime_ns"), modified_ns(file)}});
    }
    return inputs;
}

// The whole object is compared with the recorded one, so a key added here unconditionally makes
// every existing record count as "the settings changed". A new setting can avoid that the way
// output_format does, by being named only when it differs from the former behaviour.
QJsonObject album_run_settings(const RunSettings& s)
{
    // Every value the outputs depend on; the worker counts, which follow
    // the machine, do not change a file.
    QJsonObject settings{{QStringLiteral("target_tp_db"), s.target_tp_db},
                       {QStringLiteral("max_iterations"), s.max_iterations},
                       {QStringLiteral("tp_convergence_margin"), s.tp_convergence_margin},
                       {QStringLiteral("silence_trimming"), s.silence_trimming},
                       {QStringLiteral("silence_threshold_db"), s.silence_threshold_db},
                       {QStringLiteral("silence_min_duration"), s.silence_min_duration},
                       {QStringLiteral("head_keep"), s.head_keep},
                       {QStringLiteral("tail_keep"), s.tail_keep},
                       {QStringLiteral("silence_frame_length"), s.silence_frame_length},
                       {QStringLiteral("silence_hop_overlap"), s.silence_hop_overlap},
                       {QStringLiteral("silence_judged_at_output"), s.trim_judged_at_output},
                       {QStringLiteral("mono_as_dual_mono"), s.mono_as_dual_mono},
                       {QStringLiteral("ffmpeg_check_timeout"), s.ffmpeg_check_timeout},
                       {QStringLiteral("true_peak_timeout"), s.true_peak_timeout},
                       {QStringLiteral("alac_timeout"), s.alac_timeout},
                       {QStringLiteral("min_valid_file_size"), s.min_valid_file_size},
                       {QStringLiteral("ambiguous_width"), s.ambiguous_width},
                       {QStringLiteral("alac_conversion"), s.alac_conversion},
                       {QStringLiteral("cd_format"), s.cd_format},
                       {QStringLiteral("save_log"), s.save_log},
                       {QStringLiteral("loudness_tags"), s.loudness_tags}};
    // Named only when not WAV: the records of the runs before the choice
    // existed stay up to date.
    if (s.output_format != OutputFormat::Wav)
        settings[QStringLiteral("output_format")] = output_format_name(s.output_format);
    return settings;
}

QJsonObject album_run_settings(const RunOptions& options)
{
    return album_run_settings(resolve_settings(settings_sources(options)).settings);
}

// `settings` has to come from album_run_settings, as the recorded ones do. The record's form and
// the paths it names are tested before anything is compared, and the outputs on disk come last.
// Files added to the output folder since the run are not noticed: only recorded outputs are looked
// up.
RecordCheck check_album_record(const LibraryAlbum& album, const QJsonObject& settings)
{
    RecordCheck check;
    const QString path = album_record_path(album);
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one; the second test keeps such a link
    // from passing as an album without a record.
    if (!info.exists() && !info.isSymLink()) {
        check.why = QStringLiteral("not run before");
        return check;
    }
    // For a record that cannot be relied on: besides `why` it sets `note`, which the ordinary
    // reasons for a new run leave empty.
    auto foreign = [&](const QString& what) {
        check.why = QStringLiteral("no record of ours");
        check.note = QStringLiteral("the album record %1 %2; the album is run again")
                         .arg(QDir::toNativeSeparators(path), what);
        return check;
    };
    // A named pipe would be waited on forever, a device read without end:
    // only a regular file of a sane size is opened.
    if (!is_regular_file(path))
        return foreign(QStringLiteral("is not a regular file"));
    if (info.size() > MAX_RECORD_BYTES)
        return foreign(QStringLiteral("is too large to be one of ours"));
    QFile file(path);
    QJsonParseError parse_error{};
    // A file that cannot be opened gives an empty document and is refused below like broken JSON.
    // The read is capped again because the file may have grown since its size was taken.
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.read(MAX_RECORD_BYTES), &parse_error) : QJsonDocument();
    const QJsonObject record = document.object();
    if (!document.isObject() || record.value(QStringLiteral("kind")).toString() != RECORD_KIND
        || record.value(QStringLiteral("format")).toInt() != RECORD_FORMAT)
        return foreign(QStringLiteral("is not one this program can read"));
    // What it names must be the album's own outputs, and a unified file
    // for every input among them.
    const QJsonArray outputs = record.value(QStringLiteral("outputs")).toArray();
    QSet<QString> output_paths;
    for (const QJsonValue& value : outputs) {
        const QString output = value.toObject().value(QStringLiteral("path")).toString();
        if (!inside_output_folder(album, output))
            return foreign(QStringLiteral("names an output outside the album's output folder"));
        output_paths.insert(output);
    }
    const QJsonArray recorded_inputs = record.value(QStringLiteral("inputs")).toArray();
    // Only a run that ended as "written" must have a unified file for each input; other endings
    // may lack some and are turned down further below.
    const bool claims_written = record.value(QStringLiteral("ending")).toString() == QStringLiteral("written");
    // An input without "unified" reads as an empty string, which is never in the set because
    // inside_output_folder refuses empty paths.
    for (const QJsonValue& value : recorded_inputs)
        if (claims_written && !output_paths.contains(value.toObject().value(QStringLiteral("unified")).toString()))
            return foreign(QStringLiteral("does not name a unified file for every input"));
    if (record.value(QStringLiteral("program_version")).toString() != QString::fromLatin1(VERSION)) {
        check.why = QStringLiteral("made by another version");
        return check;
    }
    if (record.value(QStringLiteral("settings")).toObject() != settings) {
        check.why = QStringLiteral("the settings changed");
        return check;
    }
    if (identities_of(recorded_inputs) != album_inputs(album)) {
        check.why = QStringLiteral("its files changed");
        return check;
    }
    if (!claims_written) {
        check.why = QStringLiteral("its last run left problems");
        return check;
    }
    // An output rewritten since (by a plain run with other settings, say)
    // keeps its name and often its size, never its modification time.
    const QDir folder(album.folder);
    for (const QJsonValue& value : outputs) {
        const QJsonObject output = value.toObject();
        const QString output_path = folder.filePath(output.value(QStringLiteral("path")).toString());
        const QFileInfo output_info(output_path);
        // Nor by way of a linked folder inside it.
        const QString resolved = output_info.canonicalFilePath();
        // A missing file has an empty canonical path, so it is left to the next test, which
        // reports it as missing. The added '/' keeps a neighbour such as "Out2" from matching
        // "Out".
        if (output_info.exists() && !resolved.startsWith(QFileInfo(album.output_dir()).canonicalFilePath() + QLatin1Char('/')))
            return foreign(QStringLiteral("names an output outside the album's output folder"));
        // isFile() follows links, hence the separate link test. The fallbacks differ from what a
        // file can give: no size is -1, and a recorded time that is absent becomes -2, since
        // modified_ns itself returns -1 on failure.
        if (output_info.isSymLink() || !output_info.isFile()
            || output_info.size() != output.value(QStringLiteral("size")).toInteger(-1)
            || modified_ns(output_path) != output.value(QStringLiteral("mtime_ns")).toInteger(-2)) {
            check.why = QStringLiteral("an output is missing or changed");
            return check;
        }
    }
    check.up_to_date = true;
    return check;
}

// `inputs` is handed in rather than measured here: with a list taken before the run, a source file
// altered during the run no longer matches at the next check.
QString write_album_record(const LibraryAlbum& album, const QJsonObject& settings, const RunOutcome& outcome,
                           const QString& ending, const QJsonArray& inputs)
{
    // Each input with the unified file the run made of it.
    QJsonArray described;
    const QDir folder(album.folder);
    // The lists are paired by position, so inputs[i] must describe album.files[i]; the loop ends
    // with the shorter one.
    for (qsizetype i = 0; i < inputs.size() && i < album.files.size(); ++i) {
        QJsonObject input = inputs[i].toObject();
        // An input the run made nothing of keeps no "unified" key. If `ending` is "written" all
        // the same, the next check refuses the record and the album is run again.
        const auto unified = outcome.unified_outputs.find(album.files[i]);
        if (unified != outcome.unified_outputs.end())
            input[QStringLiteral("unified")] = folder.relativeFilePath(unified->second);
        described.append(input);
    }
    const QJsonObject record{{QStringLiteral("kind"), RECORD_KIND},
                             {QStringLiteral("format"), RECORD_FORMAT},
                             {QStringLiteral("program_version"), QString::fromLatin1(VERSION)},
                             {QStringLiteral("settings"), settings},
                             {QStringLiteral("inputs"), described},
                             {QStringLiteral("outputs"), outputs_of(album)},
                             {QStringLiteral("figures"), figures_of(outcome)},
                             {QStringLiteral("ending"), ending}};
    // A run that produced nothing may have left no output folder; the listing above is then empty,
    // and the folder is made so the record can still be stored.
    if (const QString error = create_folder(album.output_dir()); !error.isEmpty())
        return error;
    return write_file_whole(album_record_path(album), QJsonDocument(record).toJson(QJsonDocument::Indented));
}

}  // namespace tonvale
