#pragma once

#include "base/run_progress.h"
#include "run/album_run.h"
#include "run/library_albums.h"
#include "run/library_shard.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tonvale {

// Albums a library run runs at once unless told otherwise: with the
// workers shared, four keep them busy through each album's stage ends and
// steps of its own (a 20-album library on 15 processors: 76 s with 2, 62 s
// with 4, 58 s with 8).
inline constexpr int DEFAULT_ALBUM_JOBS = 4;

struct LibraryRunOptions {
    RunOptions run;        // every album's, as a plain run's
    bool force = false;    // run albums that are up to date too
    bool dry_run = false;  // say what would be done, write nothing
    // Measure and plan each album to do, as a plain run with RunMode::AnalyseOnly.
    bool analyse_only = false;
    // Albums run at once; their tasks together run on at most
    // `run.max_workers` workers.
    int album_jobs = DEFAULT_ALBUM_JOBS;
    // The share of the library this run takes, when it takes one: its
    // scan holds that share's albums only (shard_of_scan), and its lines
    // say which.
    std::optional<LibraryShard> shard;
};

// One album of a library run as it ended, for the run's report.
struct LibraryAlbumRun {
    LibraryAlbum album;
    // "written", "written with problems", "failed", "analysed", "up to date",
    // "to do", "under way elsewhere", "cancelled"
    QString ending;
    // What its line says after the ending: why it is to do or failed, its
    // problems, or a written album's figures ("target -9.0 LUFS, spread
    // 0.00 LU"); empty when there is nothing to add.
    QString detail;
    std::optional<RunOutcome> run;  // when it ran
};

// What a library run needs of its front end. Calls come from the thread
// that called run_library or, with albums run at once, from theirs; the
// progress also from the album runs' own threads.
class LibraryHost {
public:
    virtual ~LibraryHost() = default;
    // A line of the library's own: an album's outcome, the summary.
    virtual void say(const QString& line) = 0;
    // A text of the album run's log, as it comes.
    virtual void album_log(const QString& text) = 0;
    // The album `index` (from 0) of `count` begins.
    virtual void album_started(int index, int count, const LibraryAlbum& album) = 0;
    // The progress of the album `index`.
    virtual void album_progress(int index, const ProgressEvent& event) = 0;
    // The album `index` has ended, its line not yet said.
    virtual void album_finished(int index) { (void)index; }
    // The album `index` is settled, its line said: up to date, written,
    // failed... with why (`run.detail`). Every album met gets one.
    virtual void album_ended(int index, const LibraryAlbumRun& run)
    {
        (void)index;
        (void)run;
    }
    virtual bool cancel_requested() const = 0;
};

struct LibraryOutcome {
    QStringList written;
    QStringList analysed;  // an analysis-only run's albums that could be analysed
    QStringList up_to_date;
    QStringList with_problems;
    QStringList failed;
    QStringList to_do;  // a dry run's albums that a run would process
    // Albums another live run (another shard, another machine) holds.
    QStringList elsewhere;
    // A shard that holds none of the library's albums.
    bool empty_shard = false;
    bool cancelled = false;
    // Every album met, in the library's order.
    std::vector<LibraryAlbumRun> albums;

    // 0: every album written or up to date; 4: some with problems or failed;
    // 1: nothing could run (every album failed); 130: cancelled.
    int exit_status() const;
};

// Runs every album of `scan` as a plain run of its files would, one after
// another or `album_jobs` at once: outputs, log and clean-up where that run
// puts them, and then the album's record. An album whose record shows it up to date is skipped.
// One line an album, then the summary, go to `host.say`.
LibraryOutcome run_library(const LibraryScan& scan, const LibraryRunOptions& options, LibraryHost& host);

}  // namespace tonvale
