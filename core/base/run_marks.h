#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace tonvale {

// Everything a run writes outside its final names carries the run's mark, a
// tag of this machine and this process ("1a2b3c4d-4711"): staged files
// (".tonvale_{tag}_XXXXXX.wav.part"), temporary files and folders
// ("tonvale_run_{tag}_XXXXXX"), and a marker file inside a folder the run
// made for itself (the intermediate "trimmed" folder). A run killed where no
// code of it could clean up (SIGKILL, power loss) is then recognised by the
// next one: a mark of this machine whose process no longer runs. A folder
// without a marker, such as a user's own "trimmed" folder, is never touched.

// This process's tag.
QString run_tag();

// Where the run of `tag` (as run_tag() gave it) stands, as the removal of
// marked entries judges it: another machine's (nothing known of it), one
// of this machine that runs (this process included), or one whose process
// is gone.
enum class RunState { OtherMachine, Running, Ended };
RunState run_state_of(const QString& tag);

// A template for QTemporaryFile and QTemporaryDir: "{prefix}{tag}_XXXXXX{suffix}".
QString marked_template(const QString& prefix, const QString& suffix = {});

// Puts the marker file into `folder`, which this run made and will remove
// whole. False when the marker could not be written.
bool mark_folder_as_own(const QString& folder);

enum class MarkedBy {
    EndedRuns,  // runs of this machine whose process is gone
    ThisRun,    // this process
};

// Removes the entries of `folder` marked by the runs that `by` selects: marked
// files and folders, and folders holding such a marker file, whole. Returns
// the paths removed.
QStringList remove_marked(const QString& folder, MarkedBy by);

// Removes a folder a run made for itself: everything in it first, its
// marker after that, the folder last, so that a removal cut short at any
// point leaves a folder the next run still knows for one to remove. True
// when the folder is gone.
bool remove_marked_folder(const QString& folder);

// For tests of a removal cut short: called once a marked folder's contents
// are gone and before its marker goes; returning false stops the removal
// there, as a kill would. Null: no such stop.
void set_marked_folder_removal_stop(std::function<bool(const QString& folder)> stop);

// The folders where a run leaves marked entries: the temporary folder, and
// for a run into `output_dir` that folder, its subfolders (album and CD
// folders) and its parent (the intermediate folder's place).
QStringList folders_marked_by_runs_into(const QString& output_dir);

// The output folder of a run this process starts, for remove_this_runs_files,
// which looks into every one noted.
void note_run_output_dir(const QString& output_dir);

// Removes every marked entry of this process in the temporary folder and
// around the noted output folder: for a program that must end at once.
QStringList remove_this_runs_files();

}  // namespace tonvale
