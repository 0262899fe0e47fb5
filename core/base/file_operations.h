#pragma once

#include <QSet>
#include <QString>

#include <filesystem>

namespace tonvale {

// A path for the standard file-system calls: wide on Windows, the file
// system's own encoding elsewhere.
std::filesystem::path native_path(const QString& path);

// Moves `from` to `to` in one step, replacing a file already at `to`: a
// reader never sees a half-written `to`. Both must be on one file system.
// Returns an error text, empty on success.
QString replace_file(const QString& from, const QString& to);

// Writes `bytes` to `path` whole or not at all: into a file of its own
// beside it (marked as this run's), checked, then moved over `path`. On a
// full disk `path` is left as it was. Returns an error text that says why
// ("No space left on device"), empty on success.
QString write_file_whole(const QString& path, const QByteArray& bytes);

// A run that could not write `path` leaves nothing there that it does not
// vouch for: a file an earlier run left under that name is removed. Returns
// what to add to the reason ("; the earlier file of that name was
// removed"), empty when nothing was there.
QString removed_earlier_output(const QString& path);

// Makes the folder `path` and any folders above it that are missing.
// Returns why it cannot ("Permission denied", "Not a directory", "No space
// left on device"), empty when the folder is there.
QString create_folder(const QString& path);

// Whether `path` is a regular file, or a link to one: not a folder, named
// pipe, socket or device, which opening would misread or wait on forever.
// Looks without opening.
bool is_regular_file(const QString& path);

// Why nothing can be looked at under `path`, in the system's words ("No such
// file or directory", "Too many levels of symbolic links", "Permission
// denied"); empty when something is there.
QString why_not_found(const QString& path);

// The longest file name, in bytes of UTF-8, that the common file systems
// take (255 on ext4, NTFS and APFS counted in their own units, which a
// UTF-8 length never undercounts).
inline constexpr qsizetype MAX_FILE_NAME_BYTES = 255;

// `stem` + `suffix`, the stem shortened at a character boundary when the
// name would pass `max_bytes`, so that the suffix (and with it the
// extension) always survives. `reserve` more bytes are left free for a
// longer suffix that a later stage puts on the same stem.
QString fit_file_name(const QString& stem, const QString& suffix, qsizetype reserve = 0,
                      qsizetype max_bytes = MAX_FILE_NAME_BYTES);

// The first of "{stem}{suffix}", "{stem}_2{suffix}", "{stem}_3{suffix}"…
// (each fitted as above) whose case-folded form is not in `taken`, and adds
// that form to `taken`: on some file systems "Song.wav" and "song.wav" are
// one file.
QString distinct_file_name(const QString& stem, const QString& suffix, QSet<QString>& taken, qsizetype reserve = 0);

// A file name without its last extension ("01. Intro.wav" -> "01. Intro").
QString file_stem(const QString& file_name);

}  // namespace tonvale
