#pragma once

#include <QString>
#include <QStringList>

namespace tonvale {

// Whether a path's extension is one the program takes (.wav, .flac, .m4a,
// in any letter case).
bool is_accepted_audio_file(const QString& path);

// The entries of one folder that the file list takes: first every "*.wav",
// then every "*.flac", then every "*.m4a" (letter case ignored), each group
// in the order the platform lists the folder. Subfolders are not entered.
QStringList collect_folder_audio_files(const QString& folder);

// Playing time in seconds: libsndfile's frames over rate, else the stream
// length the tag library finds in the file's content (M4A), else 0.0. Never
// reports anything.
double get_audio_duration(const QString& file_path);

}  // namespace tonvale
