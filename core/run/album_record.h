#pragma once

#include "run/album_run.h"
#include "run/library_albums.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace tonvale {

// "tonvale-album.json" in an album's output folder: what the album's last
// run was given and what it wrote, so that a later library run can tell
// whether the album is still up to date.
QString album_record_path(const LibraryAlbum& album);
// ... in an output folder, for a plain run that writes there.
QString album_record_in(const QString& output_dir);

// The album's inputs as a record identifies them: path, size and
// modification time. Taken before an album runs and written into its
// record, so that an input replaced during the run makes the album run again.
QJsonArray album_inputs(const LibraryAlbum& album);

// The settings that decide an album's outputs, as the run resolved them
// from its options and the settings files.
QJsonObject album_run_settings(const RunSettings& settings);
// ... and as a run with these options would resolve them.
QJsonObject album_run_settings(const RunOptions& options);

// Whether the album's record shows it up to date: the same program version
// and settings, the same inputs (path, size, modification time), every
// output there with its size and modification time, and a run that wrote
// every file it was asked for. `why` says what differs ("an input
// changed"); `note` is set when the record is not one of ours, and it then
// counts as no record: not a regular file, malformed, naming outputs
// outside the album's output folder, or no unified file for an input.
struct RecordCheck {
    bool up_to_date = false;
    QString why;
    QString note;
};
RecordCheck check_album_record(const LibraryAlbum& album, const QJsonObject& settings);

// Writes the album's record, whole or not at all. `ending` is how the run
// ended ("written", "written with problems", "failed"); `inputs` are the
// album's inputs as album_inputs() found them before the run. Returns an
// error text, empty on success.
QString write_album_record(const LibraryAlbum& album, const QJsonObject& settings, const RunOutcome& outcome,
                           const QString& ending, const QJsonArray& inputs);

}  // namespace tonvale
