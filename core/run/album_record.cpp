#include "run/album_record.h"

#include "base/constants.h"
#include "base/file_operations.h"
#include "base/program_location.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <filesystem>

namespace tonvale {

namespace {

const QString RECORD_KIND = QStringLiteral("tonvale album record");
constexpr int RECORD_FORMAT = 1;

qint64 modified_ns(const QString& path)
{
    std::error_code error;
    const auto time = std::filesystem::last_write_time(native_path(path), error);
    if (error)
        return -1;
    return static_cast<qint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

QJsonArray inputs_of(const LibraryAlbum& album)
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

// Every file now in the album's output folder but the record itself,
// relative to the album's folder.
QJsonArray outputs_of(const LibraryAlbum& album)
{
    QStringList files;
    QDirIterator it(album.output_dir(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    QJsonArray outputs;
    const QDir folder(album.folder);
    for (const QString& file : files) {
        if (file == album_record_path(album))
            continue;
        outputs.append(QJsonObject{{QStringLiteral("path"), folder.relativeFilePath(file)},
                                   {QStringLiteral("size"), QFileInfo(file).size()}});
    }
    return outputs;
}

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
    return QDir(album.output_dir()).filePath(QStringLiteral("tonvale-album.json"));
}

QJsonObject album_run_settings(const RunSettings& s)
{
    // Every value the outputs depend on; the worker counts, which follow
    // the machine, do not change a file.
    return QJsonObject{{QStringLiteral("target_tp_db"), s.target_tp_db},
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
}

QJsonObject album_run_settings(const RunOptions& options)
{
    return album_run_settings(resolve_settings(settings_sources(options)).settings);
}

RecordCheck check_album_record(const LibraryAlbum& album, const QJsonObject& settings)
{
    RecordCheck check;
    const QString path = album_record_path(album);
    if (!QFileInfo::exists(path)) {
        check.why = QStringLiteral("not run before");
        return check;
    }
    QFile file(path);
    QJsonParseError parse_error{};
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) && file.size() <= 16 * 1024 * 1024
            ? QJsonDocument::fromJson(file.readAll(), &parse_error)
            : QJsonDocument();
    const QJsonObject record = document.object();
    if (!document.isObject() || record.value(QStringLiteral("kind")).toString() != RECORD_KIND
        || record.value(QStringLiteral("format")).toInt() != RECORD_FORMAT) {
        check.why = QStringLiteral("no record of ours");
        check.note = QStringLiteral("the album record %1 is not one this program can read; the album is run again")
                         .arg(QDir::toNativeSeparators(path));
        return check;
    }
    if (record.value(QStringLiteral("program_version")).toString() != QString::fromLatin1(VERSION)) {
        check.why = QStringLiteral("made by another version");
        return check;
    }
    if (record.value(QStringLiteral("settings")).toObject() != settings) {
        check.why = QStringLiteral("the settings changed");
        return check;
    }
    if (record.value(QStringLiteral("inputs")).toArray() != inputs_of(album)) {
        check.why = QStringLiteral("its files changed");
        return check;
    }
    if (record.value(QStringLiteral("ending")).toString() != QStringLiteral("written")) {
        check.why = QStringLiteral("its last run left problems");
        return check;
    }
    const QDir folder(album.folder);
    for (const QJsonValue& value : record.value(QStringLiteral("outputs")).toArray()) {
        const QJsonObject output = value.toObject();
        const QFileInfo info(folder.filePath(output.value(QStringLiteral("path")).toString()));
        if (!info.isFile() || info.size() != output.value(QStringLiteral("size")).toInteger(-1)) {
            check.why = QStringLiteral("an output is missing or changed");
            return check;
        }
    }
    check.up_to_date = true;
    return check;
}

QString write_album_record(const LibraryAlbum& album, const QJsonObject& settings, const RunOutcome& outcome,
                           const QString& ending)
{
    const QJsonObject record{{QStringLiteral("kind"), RECORD_KIND},
                             {QStringLiteral("format"), RECORD_FORMAT},
                             {QStringLiteral("program_version"), QString::fromLatin1(VERSION)},
                             {QStringLiteral("settings"), settings},
                             {QStringLiteral("inputs"), inputs_of(album)},
                             {QStringLiteral("outputs"), outputs_of(album)},
                             {QStringLiteral("figures"), figures_of(outcome)},
                             {QStringLiteral("ending"), ending}};
    if (const QString error = create_folder(album.output_dir()); !error.isEmpty())
        return error;
    return write_file_whole(album_record_path(album), QJsonDocument(record).toJson(QJsonDocument::Indented));
}

}  // namespace tonvale
