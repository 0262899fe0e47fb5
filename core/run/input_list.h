#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace tonvale {

// Whether a path's extension is one the program takes (.wav, .flac, .m4a,
// in any letter case).
bool is_accepted_audio_file(const QString& path);

// The entries of one folder that the file list takes: first every "*.wav",
// then every "*.flac", then every "*.m4a" (letter case ignored), each group
// in natural name order (see natural_name_less). Subfolders are not entered.
// A name that is not valid UTF-8 comes as its lossy decoding, which names no
// file (see is_undecodable_path).
QStringList collect_folder_audio_files(const QString& folder);

// Whether `path` is the lossy decoding of a file name that is not valid
// UTF-8: it holds U+FFFD and names nothing. Such a file cannot be opened
// through this path.
bool is_undecodable_path(const QString& path);

// The subfolders of `folder` whose names are not valid UTF-8 and that hold
// audio files (at any depth), as lossy paths (see is_undecodable_path):
// nothing inside them can be opened by such a path, and the framework's
// listing leaves them out.
QStringList undecodable_subfolders(const QString& folder);

// A path's file name for a message, with "?" for each byte that is not
// valid UTF-8: "Caf?.wav".
QString shown_file_name(const QString& path);

// Keeps each file once, whatever path it comes by: two paths are the same
// file when they lead to one file on one device (links, hard links and
// folders reached twice alike); elsewhere when their canonical paths are
// equal.
class DistinctFiles {
public:
    explicit DistinctFiles(const QStringList& taken = {});
    // Nothing when `path` is a file not taken before (it is taken now); the
    // path it was taken by otherwise.
    std::optional<QString> take(const QString& path);

private:
    static QString key_of(const QString& path);
    QHash<QString, QString> _taken;  // canonical path -> the path taken
};

// Names as a person orders them: numbers by their value ("Track 2" before
// "Track 10"), letters, accents and case as the user's language sorts them
// (English where the process has no language, the C locale, whose byte
// order puts every capital first).
bool natural_name_less(const QString& a, const QString& b);

// The disc and track numbers of a file's tags ("3/12" reads as 3); nothing
// for a number it lacks.
struct TrackPosition {
    std::optional<int> disc;
    std::optional<int> track;
};
TrackPosition read_track_position(const QString& path);

// Paths by their tags' disc and track numbers (files without a number
// after those with one), then by name, naturally.
QStringList sorted_by_track_number(const QStringList& paths);
// Paths by file name, naturally; two of one name by their folders.
QStringList sorted_by_name(const QStringList& paths);

// Playing time in seconds: libsndfile's frames over rate, else the stream
// length the tag library finds in the file's content (M4A), else 0.0. Never
// reports anything.
double get_audio_duration(const QString& file_path);

}  // namespace tonvale
