/*
 * Runs a scanned library album by album and reports how each one ended. run_library first tells
 * what the scan left out, then lets one or more threads draw album indexes from a shared counter;
 * AlbumTurn carries each album through record check, claim, processing and record saving. The
 * threads share one LibraryOutcome and the list of ended albums behind a single mutex, but call
 * the host without holding it, so a host gets calls from several threads when albums run at once.
 * After the threads have joined, the lists are put back into library order and the closing lines
 * are said.
 */
#include "run/library_run.h"

#include "run/album_claim.h"
#include "run/album_record.h"
#include "run/input_list.h"

#include "base/descriptor_limit.h"
#include "base/stage_pool.h"
#include "base/number_format.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>
#include <mutex>
#include <optional>

namespace tonvale {

namespace {

// One album's run seen from the library: its log goes on to the library's
// host as it comes and is kept for the run's own use.
class AlbumRunHost : public RunHost {
public:
    // The run options are copied, so one album's share of open files touches no other album; the
    // library host is only referenced and must outlive the run.
    AlbumRunHost(LibraryHost& library, int index, const RunOptions& options)
        : _library(library)
        , _index(index)
        , _options(options)
    {
    }

    // The lock covers this album's text alone and is let go before the library is called, so a
    // slow host does not block log_text.
    void log(const QString& text) override
    {
        {
            std::lock_guard lock(_mutex);
            _text += text;
        }
        _library.album_log(text);
    }
    // Status, completion and dialogs stop here: the library tells an album's end by its own line
    // and by album_ended.
    void status(const QString&) override {}
    void complete() override {}
    void message(DialogKind, const QString&, const QString&) override {}
    void progress(const ProgressEvent& event) override { _library.album_progress(_index, event); }
    RunOptions run_options() override { return _options; }
    QString log_text() override
    {
        std::lock_guard lock(_mutex);
        return _text;
    }
    bool cancel_requested() const override { return _library.cancel_requested(); }
    // The library's front end keeps the album's log as it comes: nothing
    // to wait for before the log is saved.
    void let_log_settle() override {}

private:
    LibraryHost& _library;
    int _index;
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
    // A reason may be absent from the map or empty; the file name then stands without a colon.
    QStringList named;
    for (const QString& input : inputs) {
        const auto reason = reasons.find(input);
        named << shown_file_name(input)
                     + (reason != reasons.end() && !reason->second.isEmpty() ? QStringLiteral(": ") + reason->second
                                                                             : QString());
    }
    // The last two texts go in by one arg call, which fills both places at once: a "%4" inside a
    // file name stays as it is instead of being taken for a place to fill.
    return QStringLiteral("%1 of %2 %3 (%4)").arg(inputs.size()).arg(total).arg(what, named.join(QStringLiteral(", ")));
}

// The spread is the highest less the lowest loudness after the run, over rows both measurable and
// saved: -14.10 and -13.90 give 0.20 LU. Without a summary the text is empty and the caller leaves
// it out of its line.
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
        // The first row that counts sets both bounds; compared with the starting 0.0, negative
        // loudness values would leave the highest stuck at 0.
        low = any ? std::min(low, row.after_lufs) : row.after_lufs;
        high = any ? std::max(high, row.after_lufs) : row.after_lufs;
        any = true;
    }
    return QStringLiteral("target %1 LUFS, spread %2 LU")
        .arg(QString::number(outcome.summary->target_lufs, 'f', 1), QString::number(high - low, 'f', 2));
}

// "1 album", "1,204 albums"; a shard's "shard 3 of 8: 1,204 albums".
QString albums_part(qsizetype count, const std::optional<LibraryShard>& shard)
{
    // English is named outright so that the thousands separator is a comma whatever the user's
    // locale.
    const QString albums = QLocale(QLocale::English).toString(static_cast<qlonglong>(count))
                           + (count == 1 ? QStringLiteral(" album") : QStringLiteral(" albums"));
    return shard ? QStringLiteral("shard %1 of %2: ").arg(shard->index).arg(shard->count) + albums : albums;
}

// Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
QString seconds_part(const QElapsedTimer& clock)
{
    return QStringLiteral(", %1 s").arg(static_cast<int>((clock.elapsed() + 500) / 1000));
}

}  // namespace

// A cancel outranks the other results. After it, 1 means that only failures, or nothing at all,
// came of the run, an empty shard excepted, and 4 that something failed or had problems otherwise.
// Three written and one failed give 4, two failed alone give 1, and one with problems alone gives
// 4.
int LibraryOutcome::exit_status() const
{
    if (cancelled)
        return 130;
    if (written.isEmpty() && analysed.isEmpty() && up_to_date.isEmpty() && with_problems.isEmpty() && to_do.isEmpty()
        && elsewhere.isEmpty() && !empty_shard)
        return 1;
    return with_problems.isEmpty() && failed.isEmpty() ? 0 : 4;
}

namespace {

// One album of a library run, from its record to its line; `outcome` is
// shared with the albums run beside it.
class AlbumTurn {
public:
    AlbumTurn(const LibraryRunOptions& options, const QJsonObject& settings, LibraryHost& host, LibraryOutcome& outcome,
              std::mutex& outcome_mutex, int count, bool shared)
        : _options(options)
        , _settings(settings)
        , _host(host)
        , _outcome(outcome)
        , _mutex(outcome_mutex)
        , _count(count)
        , _shared(shared)
    {
    }

    // False when the run was cancelled.
    bool take(int index, const LibraryAlbum& album)
    {
        const QString head =
            QStringLiteral("[%1/%2] %3 (%4): ").arg(index + 1).arg(_count).arg(album.name, tracks(album.files.size()));
        // Forcing skips the record check altogether; "forced" is then the reason a dry run shows.
        const RecordCheck check = _options.force ? RecordCheck{false, QStringLiteral("forced"), {}}
                                                 : check_album_record(album, _settings);
        if (!check.note.isEmpty())
            _host.say(check.note);
        // This comes before the mode is looked at, so analyse-only and dry runs also pass over an
        // album whose record holds.
        if (check.up_to_date) {
            _host.say(head + QStringLiteral("up to date"));
            add(&LibraryOutcome::up_to_date, album.name);
            keep(index, album, QStringLiteral("up to date"), {}, std::nullopt);
            return true;
        }
        // A dry run leaves here, ahead of the claim and the processing, which is why it can add no
        // album to the failed list.
        if (_options.dry_run) {
            _host.say(head + QStringLiteral("to do (") + check.why + QLatin1Char(')'));
            add(&LibraryOutcome::to_do, album.name);
            keep(index, album, QStringLiteral("to do"), check.why, std::nullopt);
            return true;
        }
        // An album stopped here gets no line and no entry among the albums kept, since nothing was
        // begun for it.
        if (_host.cancel_requested())
            return false;

        // A run that writes claims the album first: another run (another
        // shard, another machine, the window) may hold it. Once claimed its
        // record is read again, as that run may have just finished it.
        std::unique_ptr<AlbumClaim> claim;
        if (!_options.analyse_only) {
            AlbumClaim::Attempt attempt = AlbumClaim::take(album.output_dir());
            // `other` supplies the text for the line: the holder of the album or the reason the
            // claim failed. Both of those cases return true, because one album that cannot be had
            // must not stop the thread from going on to the next.
            switch (attempt.outcome) {
            case AlbumClaim::Outcome::Elsewhere:
                _host.say(head + QStringLiteral("under way elsewhere (") + attempt.other + QLatin1Char(')'));
                add(&LibraryOutcome::elsewhere, album.name);
                keep(index, album, QStringLiteral("under way elsewhere"), attempt.other, std::nullopt);
                return true;
            case AlbumClaim::Outcome::Failed:
                _host.say(head + QStringLiteral("failed: ") + attempt.other);
                add(&LibraryOutcome::failed, album.name);
                keep(index, album, QStringLiteral("failed"), attempt.other, std::nullopt);
                return true;
            case AlbumClaim::Outcome::TakenOver:
                _host.say(head + QStringLiteral("took over the claim of a run that ended (") + attempt.other
                          + QLatin1Char(')'));
                break;
            case AlbumClaim::Outcome::Taken:
                break;
            }
            // Held until take returns, so the record is still written under the claim.
            claim = std::move(attempt.claim);
            if (!_options.force && check_album_record(album, _settings).up_to_date) {
                _host.say(head + QStringLiteral("up to date"));
                add(&LibraryOutcome::up_to_date, album.name);
                keep(index, album, QStringLiteral("up to date"), {}, std::nullopt);
                return true;
            }
        }

        // The inputs as they are before the run: one replaced while the
        // album runs leaves outputs made from the old file.
        const QJsonArray inputs = album_inputs(album);
        _host.album_started(index, _count, album);
        QElapsedTimer clock;
        clock.start();
        // Albums run beside each other take their tasks' places from the
        // library's workers, so each may use all of them while the others
        // wait on a stage's last file or their own steps; their open files
        // are split between them.
        RunOptions run_options = _options.run;
        // With albums side by side the process limit is divided: a limit of 1024 and album_jobs of
        // 4 give each run 256. The max keeps a setting of 0 from dividing by zero. A lone album
        // keeps the value its options came with.
        if (_shared)
            run_options.open_files = open_file_limit() / std::max(1, _options.album_jobs);
        AlbumRunHost album_host(_host, index, run_options);
        const RunOutcome run = process_files(album.files, album_host, album.output_dir(),
                                             _options.analyse_only ? RunMode::AnalyseOnly : RunMode::Write);
        _host.album_finished(index);

        // No record is written for a cancelled album, and the false return makes the calling loop
        // stop the other threads from starting more. What the run did get done is still kept for
        // the outcome.
        if (run.ending == RunOutcome::Ending::Cancelled) {
            _host.say(head + QStringLiteral("cancelled"));
            keep(index, album, QStringLiteral("cancelled"), {}, run);
            return false;
        }
        // Leaves before the record is written: an analysis must not make the album look up to date
        // to a later run that writes.
        if (_options.analyse_only) {
            analysed(index, album, head, run, clock);
            return true;
        }
        const auto [ending, detail] = written(album, head, run, clock);
        // Only a notice. The record below is given the list taken before the run, so it describes
        // the files that were in fact read.
        if (album_inputs(album) != inputs)
            _host.say(QStringLiteral("  An input changed while the album ran: it runs again next time"));
        // Damaged inputs decode the same way every time: the album is up to
        // date until they change, though this run had problems to tell.
        const QString recorded = ending == QLatin1String("written with problems") && run.all_made_that_the_inputs_allow()
                                     ? QStringLiteral("written")
                                     : ending;
        // A failed album gets a record too, with "failed" as its ending. Trouble in saving adds a
        // line but does not change how the album is counted.
        if (const QString error = write_album_record(album, _settings, run, recorded, inputs); !error.isEmpty())
            _host.say(QStringLiteral("  Could not save the album record: ") + error);
        // Passes `ending`, not `recorded`: the host and the outcome still hear of problems where
        // the record says "written".
        keep(index, album, ending, detail, run);
        return true;
    }

private:
    // The line of an album that ran, and how it ended: "written", "written
    // with problems" or "failed", with what the line says after it.
    std::pair<QString, QString> written(const LibraryAlbum& album, const QString& head, const RunOutcome& run,
                                        const QElapsedTimer& clock)
    {
        QString ending;
        QString detail;
        // A run that did not end as Failed still counts as failed here when it wrote no unified
        // files.
        if (run.ending == RunOutcome::Ending::Failed || !run.unified_files_written) {
            // Why the album came to nothing, and what each file's own trouble was.
            QStringList reasons;
            // Only the first line of the error is used, as the album's report is a single line.
            if (run.ending == RunOutcome::Ending::Failed && !run.error.isEmpty())
                reasons << run.error.section(QLatin1Char('\n'), 0, 0);
            if (!run.stop_reason.isEmpty())
                reasons << run.stop_reason;
            if (!run.failed_inputs.isEmpty())
                reasons << fault_part(QStringLiteral("not written"), run.failed_inputs, run.reasons, album.files.size());
            const QString reason = reasons.isEmpty() ? QStringLiteral("the run failed") : reasons.join(QStringLiteral("; "));
            _host.say(head + QStringLiteral("failed: ") + reason);
            add(&LibraryOutcome::failed, album.name);
            ending = QStringLiteral("failed");
            detail = reason;
        } else if (run.all_made()) {
            detail = figures_part(run);
            _host.say(head + QStringLiteral("written") + (detail.isEmpty() ? QString() : QStringLiteral(", ") + detail)
                      + seconds_part(clock));
            add(&LibraryOutcome::written, album.name);
            ending = QStringLiteral("written");
        } else {
            // Each list is looked at on its own, so one album can show several faults, joined by
            // "; ". Every count is out of all the album's tracks, not out of those that were
            // written.
            QStringList faults;
            const qsizetype total = album.files.size();
            if (!run.failed_inputs.isEmpty())
                faults << fault_part(QStringLiteral("not written"), run.failed_inputs, run.reasons, total);
            // Inputs off the target have no map of reasons, so an empty one is passed and the
            // names stand alone.
            if (!run.off_target_inputs.isEmpty())
                faults << fault_part(QStringLiteral("off the album's loudness"), run.off_target_inputs, {}, total);
            if (const QStringList failed = run.failed_alac_copies(); !failed.isEmpty())
                faults << fault_part(QStringLiteral("without an ALAC copy"), failed, run.alac_reasons, total);
            if (!run.skipped_alac_copies.isEmpty())
                faults << fault_part(QStringLiteral("with the ALAC copy skipped"), run.skipped_alac_copies, run.alac_reasons,
                                     total);
            if (!run.missing_cd_copies.isEmpty())
                faults << fault_part(QStringLiteral("without a CD copy"), run.missing_cd_copies, run.cd_reasons, total);
            if (!run.decoded_with_errors.isEmpty())
                faults << fault_part(QStringLiteral("decoded with errors"), run.decoded_with_errors,
                                     run.decoding_errors, total);
            if (!run.missing_loudness_tags.isEmpty())
                faults << fault_part(QStringLiteral("without loudness tags"), run.missing_loudness_tags, run.tag_reasons,
                                     total);
            if (!run.no_album_gain.isEmpty())
                faults << QStringLiteral("no album gain ") + run.no_album_gain;
            detail = faults.join(QStringLiteral("; "));
            _host.say(head + QStringLiteral("written with problems: ") + detail + seconds_part(clock));
            add(&LibraryOutcome::with_problems, album.name);
            ending = QStringLiteral("written with problems");
        }
        return {ending, detail};
    }

    // The line of an album that was measured and planned only: no record,
    // nothing written.
    void analysed(int index, const LibraryAlbum& album, const QString& head, const RunOutcome& run,
                  const QElapsedTimer& clock)
    {
        // The code below reads the summary unchecked, so a run without one is turned away here
        // whatever its ending.
        if (run.ending == RunOutcome::Ending::Failed || !run.summary) {
            const QString reason = run.stop_reason.isEmpty() ? QStringLiteral("the analysis failed") : run.stop_reason;
            _host.say(head + QStringLiteral("failed: ") + reason);
            add(&LibraryOutcome::failed, album.name);
            keep(index, album, QStringLiteral("failed"), reason, run);
            return;
        }
        double lowest = 0.0;
        double highest = 0.0;
        // The first row sets both bounds: with gains of +1.50 and +3.20, starting from 0.0 would
        // report the lowest as +0.00. Without rows both stay at zero.
        for (std::size_t i = 0; i < run.summary->rows.size(); ++i) {
            const double gain = run.summary->rows[i].applied_gain;
            lowest = i == 0 ? gain : std::min(lowest, gain);
            highest = i == 0 ? gain : std::max(highest, gain);
        }
        QString detail = cformat("target %.2f LUFS, gains %+.2f to %+.2f dB", run.summary->target_lufs, lowest, highest);
        if (!run.failed_inputs.isEmpty())
            detail += QStringLiteral("; ")
                      + fault_part(QStringLiteral("not analysed"), run.failed_inputs, run.reasons, album.files.size());
        _host.say(head + QStringLiteral("analysed: ") + detail + seconds_part(clock));
        add(&LibraryOutcome::analysed, album.name);
        keep(index, album, QStringLiteral("analysed"), detail, run);
    }

    // The host is told first and without the lock, so its work does not hold up other albums; the
    // entry is moved into the list only afterwards, as album_ended still needs it. The mutex is
    // not recursive, so neither this nor add may be called with it held.
    void keep(int index, const LibraryAlbum& album, const QString& ending, const QString& detail,
              const std::optional<RunOutcome>& run)
    {
        LibraryAlbumRun ended{album, ending, detail, run};
        _host.album_ended(index, ended);
        const std::lock_guard lock(_mutex);
        _kept.emplace_back(index, std::move(ended));
    }

public:
    // The albums met, in the library's order.
    std::vector<LibraryAlbumRun> albums_in_order()
    {
        // Entries were added in the order albums ended. Each index is handed out once, so sorting
        // by it settles the order fully: 2, 0, 1 come back as 0, 1, 2.
        const std::lock_guard lock(_mutex);
        std::sort(_kept.begin(), _kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<LibraryAlbumRun> albums;
        for (auto& [index, album] : _kept)
            albums.push_back(album);
        return albums;
    }

private:
    // A member pointer names the list, so the locking is written once for all the outcome's lists.
    void add(QStringList LibraryOutcome::*list, const QString& name)
    {
        const std::lock_guard lock(_mutex);
        (_outcome.*list) << name;
    }

    // The references point at run_library's arguments and locals, which must outlive this object
    // and the threads using it. `_mutex` guards the outcome's lists as well as `_kept`.
    const LibraryRunOptions& _options;
    const QJsonObject& _settings;
    LibraryHost& _host;
    LibraryOutcome& _outcome;
    std::mutex& _mutex;
    int _count;
    bool _shared;
    std::vector<std::pair<int, LibraryAlbumRun>> _kept;
};

}  // namespace

// Returns only when each album that was started has ended. With more than one job the calling
// thread takes no album itself and waits for the others.
LibraryOutcome run_library(const LibraryScan& scan, const LibraryRunOptions& options, LibraryHost& host)
{
    LibraryOutcome outcome;
    // Folders that cannot be read may hold albums: each is named, and
    // counted as failed.
    for (const QString& folder : scan.unreadable_folders) {
        host.say(QStringLiteral("Skipped (the folder cannot be read): ") + QDir::toNativeSeparators(folder));
        outcome.failed << QDir::toNativeSeparators(folder);
    }
    for (const QString& folder : scan.undecodable_folders) {
        // The same text is said and put on the failed list, so the closing "Failed" line matches
        // the notice given here.
        QString shown = QDir::toNativeSeparators(folder);
        shown.replace(QChar::ReplacementCharacter, QLatin1Char('?'));
        host.say(QStringLiteral("Skipped (folder name is not valid UTF-8): ") + shown);
        outcome.failed << shown;
    }
    // Duplicates are told but not counted as failures: the album still has the file by its other
    // path.
    for (const DuplicateFile& duplicate : scan.duplicates)
        host.say(QStringLiteral("Skipped (same file as %1): %2")
                     .arg(QDir::toNativeSeparators(duplicate.same_as), QDir::toNativeSeparators(duplicate.path)));
    // Kept apart from the album count, since these folders are on the failed list without ever
    // being drawn by a thread; the closing totals add the two.
    const int unread = static_cast<int>(scan.unreadable_folders.size() + scan.undecodable_folders.size());
    const int count = static_cast<int>(scan.albums.size());
    const QJsonObject settings = album_run_settings(options.run);
    // No more threads than albums: 8 jobs for 3 albums become 3, and 0 jobs become 1. For an empty
    // library the upper bound is raised to 1, as clamp needs bounds in order.
    const int jobs = std::clamp(options.album_jobs, 1, std::max(count, 1));
    std::mutex outcome_mutex;
    AlbumTurn turn(options, settings, host, outcome, outcome_mutex, count, jobs > 1);

    // The albums in order, `jobs` of them at a time; a cancel lets the ones
    // under way end and starts no other.
    std::atomic<int> next{0};
    // Set by whichever thread meets the cancel and read by the others before each new album, hence
    // atomic.
    std::atomic<bool> cancelled{false};
    // As many places as a run's engine would take workers: no more than the
    // processors, however many were asked for.
    SharedWorkers places(std::min(options.run.max_workers, std::max(1, QThread::idealThreadCount())));
    auto take_albums = [&] {
        // Made inside the lambda, so each thread has its own for as long as it takes albums, all
        // of them on the same `places`. A single job needs no sharing and gets none.
        const std::optional<ScopedSharedWorkers> sharing =
            jobs > 1 ? std::optional<ScopedSharedWorkers>(std::in_place, places) : std::nullopt;
        // The atomic increment gives each index to one thread only. Every thread draws one index
        // past the end before it stops, which is harmless because the bound is tested before the
        // album is read.
        for (int index = next++; index < count && !cancelled; index = next++)
            if (!turn.take(index, scan.albums[static_cast<size_t>(index)]))
                cancelled = true;
    };
    // One job runs on the calling thread, with no thread started.
    if (jobs == 1) {
        take_albums();
    } else {
        // The jthreads join when this vector goes out of scope. Everything after the block relies
        // on that: it reads the outcome without the mutex.
        std::vector<std::jthread> threads;
        for (int i = 0; i < jobs; ++i)
            threads.emplace_back(take_albums);
    }
    outcome.cancelled = cancelled;
    outcome.albums = turn.albums_in_order();
    // Albums run at once end in any order; the summary names them in the
    // library's, after the folders it could not read.
    std::map<QString, int> position;
    // Maps names back to indexes, because the outcome's lists hold names only.
    for (int index = 0; index < count; ++index)
        position.emplace(scan.albums[static_cast<size_t>(index)].name, index);
    // Unread folders are on the failed list by path and are not found in the map, so they get -1
    // and come first; the stable sort keeps them in the order they were reported.
    for (QStringList* list : {&outcome.written, &outcome.analysed, &outcome.up_to_date, &outcome.with_problems,
                              &outcome.failed, &outcome.to_do, &outcome.elsewhere})
        std::stable_sort(list->begin(), list->end(), [&position](const QString& a, const QString& b) {
            const auto at = [&position](const QString& name) {
                const auto found = position.find(name);
                return found == position.end() ? -1 : found->second;
            };
            return at(a) < at(b);
        });

    host.say(QString());
    // A cancelled run gets this one line whatever its mode, and the fuller summaries below are
    // passed over.
    if (outcome.cancelled) {
        host.say(QStringLiteral("Library run cancelled: %1 written, %2 up to date before it stopped")
                     .arg(outcome.written.size())
                     .arg(outcome.up_to_date.size()));
        return outcome;
    }
    // Unread folders rule this branch out: with those there is a failure to report even if no
    // album was found. For a shard, the flag set here makes exit_status return 0 instead of 1.
    if (count == 0 && unread == 0) {
        // A shard may hold none of a small library's albums: nothing to do.
        outcome.empty_shard = options.shard.has_value();
        host.say(options.shard ? QStringLiteral("Library: ") + albums_part(0, options.shard)
                               : QStringLiteral("No albums found: no folder holds WAV, FLAC or M4A files"));
        return outcome;
    }
    const QString library = options.shard ? QStringLiteral("Library: ") : QString();
    // The count here is of albums alone. In this mode the failed list holds nothing but unread
    // folders, so it can be shown whole as "Not read".
    if (options.dry_run) {
        host.say(library + QStringLiteral("%1 found: %2 to do, %3 up to date (nothing written)")
                     .arg(albums_part(count, options.shard))
                     .arg(outcome.to_do.size())
                     .arg(outcome.up_to_date.size()));
        if (unread > 0)
            host.say(QStringLiteral("Not read: ") + outcome.failed.join(QStringLiteral(", ")));
        return outcome;
    }
    // The total takes in unread folders because the failed figure does: 10 albums and 2 such
    // folders read as "12 albums", with at least 2 failed. Claims are not taken in this mode, so
    // there is no count of albums under way elsewhere.
    if (options.analyse_only) {
        host.say(QStringLiteral("Library: %1: %2 analysed, %3 up to date, %4 failed (nothing written)")
                     .arg(albums_part(count + unread, options.shard))
                     .arg(outcome.analysed.size())
                     .arg(outcome.up_to_date.size())
                     .arg(outcome.failed.size()));
        if (!outcome.failed.isEmpty())
            host.say(QStringLiteral("Failed: ") + outcome.failed.join(QStringLiteral(", ")));
        return outcome;
    }
    // The same total is used for a writing run. Albums held by another run are mentioned only when
    // there are some; with them, the figures add up to the total.
    host.say(QStringLiteral("Library: %1: %2 written, %3 up to date, %4 with problems, %5 failed")
                 .arg(albums_part(count + unread, options.shard))
                 .arg(outcome.written.size())
                 .arg(outcome.up_to_date.size())
                 .arg(outcome.with_problems.size())
                 .arg(outcome.failed.size())
             + (outcome.elsewhere.isEmpty() ? QString()
                                            : QStringLiteral(", %1 under way elsewhere").arg(outcome.elsewhere.size())));
    if (!outcome.with_problems.isEmpty())
        host.say(QStringLiteral("With problems: ") + outcome.with_problems.join(QStringLiteral(", ")));
    if (!outcome.failed.isEmpty())
        host.say(QStringLiteral("Failed: ") + outcome.failed.join(QStringLiteral(", ")));
    return outcome;
}

}  // namespace tonvale
