#include "run/library_run.h"

#include "run/album_record.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <mutex>

namespace tonvale {

namespace {

// One album's run seen from the library: its log goes on to the library's
// host as it comes and is kept for the run's own use.
class AlbumRunHost : public RunHost {
public:
    AlbumRunHost(LibraryHost& library, const RunOptions& options) : _library(library), _options(options) {}

    void log(const QString& text) override
    {
        {
            std::lock_guard lock(_mutex);
            _text += text;
        }
        _library.album_log(text);
    }
    void status(const QString&) override {}
    void complete() override {}
    void message(DialogKind, const QString&, const QString&) override {}
    void progress(const ProgressEvent& event) override { _library.album_progress(event); }
    RunOptions run_options() override { return _options; }
    QString log_text() override
    {
        std::lock_guard lock(_mutex);
        return _text;
    }
    bool cancel_requested() const override { return _library.cancel_requested(); }

private:
    LibraryHost& _library;
    RunOptions _options;
    std::mutex _mutex;
    QString _text;
};

QString tracks(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 track") : QStringLiteral("%1 tracks").arg(count);
}

// "2 of 12 not written (02 broken.wav: cannot be read, 05.wav: …)"
QString fault_part(const QString& what, const QStringList& inputs, const std::map<QString, QString>& reasons,
                   qsizetype total)
{
    QStringList named;
    for (const QString& input : inputs) {
        const auto reason = reasons.find(input);
        named << QFileInfo(input).fileName()
                     + (reason != reasons.end() && !reason->second.isEmpty() ? QStringLiteral(": ") + reason->second
                                                                             : QString());
    }
    return QStringLiteral("%1 of %2 %3 (%4)").arg(inputs.size()).arg(total).arg(what, named.join(QStringLiteral(", ")));
}

QString figures_part(const RunOutcome& outcome)
{
    if (!outcome.summary)
        return {};
    double low = 0.0;
    double high = 0.0;
    bool any = false;
    for (const ReportRow& row : outcome.summary->rows) {
        if (!row.measurable || !row.saved)
            continue;
        low = any ? std::min(low, row.after_lufs) : row.after_lufs;
        high = any ? std::max(high, row.after_lufs) : row.after_lufs;
        any = true;
    }
    return QStringLiteral(", target %1 LUFS, spread %2 LU")
        .arg(QString::number(outcome.summary->target_lufs, 'f', 1), QString::number(high - low, 'f', 2));
}

QString seconds_part(const QElapsedTimer& clock)
{
    return QStringLiteral(", %1 s").arg(static_cast<int>((clock.elapsed() + 500) / 1000));
}

}  // namespace

int LibraryOutcome::exit_status() const
{
    if (cancelled)
        return 130;
    if (written.isEmpty() && up_to_date.isEmpty() && with_problems.isEmpty() && to_do.isEmpty())
        return 1;
    return with_problems.isEmpty() && failed.isEmpty() ? 0 : 4;
}

LibraryOutcome run_library(const LibraryScan& scan, const LibraryRunOptions& options, LibraryHost& host)
{
    LibraryOutcome outcome;
    for (const QString& folder : scan.unreadable_folders)
        host.say(QStringLiteral("Skipped (the folder cannot be read): ") + QDir::toNativeSeparators(folder));
    const int count = static_cast<int>(scan.albums.size());
    const QJsonObject settings = album_run_settings(options.run);

    for (int index = 0; index < count && !outcome.cancelled; ++index) {
        const LibraryAlbum& album = scan.albums[static_cast<size_t>(index)];
        const QString head = QStringLiteral("[%1/%2] %3 (%4): ").arg(index + 1).arg(count).arg(album.name, tracks(album.files.size()));
        const RecordCheck check = options.force ? RecordCheck{false, QStringLiteral("forced"), {}}
                                                : check_album_record(album, settings);
        if (!check.note.isEmpty())
            host.say(check.note);
        if (check.up_to_date) {
            host.say(head + QStringLiteral("up to date"));
            outcome.up_to_date << album.name;
            continue;
        }
        if (options.dry_run) {
            host.say(head + QStringLiteral("to do (") + check.why + QLatin1Char(')'));
            outcome.to_do << album.name;
            continue;
        }
        if (host.cancel_requested()) {
            outcome.cancelled = true;
            break;
        }

        // A record of an earlier run no longer tells the truth once this one
        // starts replacing its outputs.
        QFile::remove(album_record_path(album));
        host.album_started(index, count, album);
        QElapsedTimer clock;
        clock.start();
        AlbumRunHost album_host(host, options.run);
        const RunOutcome run = process_files(album.files, album_host, album.output_dir());

        if (run.ending == RunOutcome::Ending::Cancelled) {
            host.say(head + QStringLiteral("cancelled"));
            outcome.cancelled = true;
            break;
        }
        QString ending;
        if (run.ending == RunOutcome::Ending::Failed || !run.unified_files_written) {
            // Why the album came to nothing, and what each file's own trouble was.
            QStringList reasons;
            if (!run.stop_reason.isEmpty())
                reasons << run.stop_reason;
            if (!run.failed_inputs.isEmpty())
                reasons << fault_part(QStringLiteral("not written"), run.failed_inputs, run.reasons, album.files.size());
            const QString reason = reasons.isEmpty() ? QStringLiteral("the run failed") : reasons.join(QStringLiteral("; "));
            host.say(head + QStringLiteral("failed: ") + reason);
            outcome.failed << album.name;
            ending = QStringLiteral("failed");
        } else if (run.all_made()) {
            host.say(head + QStringLiteral("written") + figures_part(run) + seconds_part(clock));
            outcome.written << album.name;
            ending = QStringLiteral("written");
        } else {
            QStringList faults;
            const qsizetype total = album.files.size();
            if (!run.failed_inputs.isEmpty())
                faults << fault_part(QStringLiteral("not written"), run.failed_inputs, run.reasons, total);
            if (!run.off_target_inputs.isEmpty())
                faults << fault_part(QStringLiteral("off the album's loudness"), run.off_target_inputs, {}, total);
            if (!run.missing_alac_copies.isEmpty())
                faults << fault_part(QStringLiteral("without an ALAC copy"), run.missing_alac_copies, run.alac_reasons, total);
            if (!run.missing_cd_copies.isEmpty())
                faults << fault_part(QStringLiteral("without a CD copy"), run.missing_cd_copies, run.cd_reasons, total);
            host.say(head + QStringLiteral("written with problems: ") + faults.join(QStringLiteral("; "))
                     + seconds_part(clock));
            outcome.with_problems << album.name;
            ending = QStringLiteral("written with problems");
        }
        if (const QString error = write_album_record(album, settings, run, ending); !error.isEmpty())
            host.say(QStringLiteral("  Could not save the album record: ") + error);
    }

    host.say(QString());
    if (outcome.cancelled) {
        host.say(QStringLiteral("Library run cancelled: %1 written, %2 up to date before it stopped")
                     .arg(outcome.written.size())
                     .arg(outcome.up_to_date.size()));
        return outcome;
    }
    if (count == 0) {
        host.say(QStringLiteral("No albums found: no folder holds WAV, FLAC or M4A files"));
        return outcome;
    }
    if (options.dry_run) {
        host.say(QStringLiteral("%1 albums found: %2 to do, %3 up to date (nothing written)")
                     .arg(count)
                     .arg(outcome.to_do.size())
                     .arg(outcome.up_to_date.size()));
        return outcome;
    }
    host.say(QStringLiteral("Library: %1 albums: %2 written, %3 up to date, %4 with problems, %5 failed")
                 .arg(count)
                 .arg(outcome.written.size())
                 .arg(outcome.up_to_date.size())
                 .arg(outcome.with_problems.size())
                 .arg(outcome.failed.size()));
    if (!outcome.with_problems.isEmpty())
        host.say(QStringLiteral("With problems: ") + outcome.with_problems.join(QStringLiteral(", ")));
    if (!outcome.failed.isEmpty())
        host.say(QStringLiteral("Failed: ") + outcome.failed.join(QStringLiteral(", ")));
    return outcome;
}

}  // namespace tonvale
