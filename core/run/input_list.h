#pragma once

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
QStringList collect_folder_audio_files(const QString& folder);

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
