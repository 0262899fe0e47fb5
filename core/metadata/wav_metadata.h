#pragma once

#include "metadata/track_metadata.h"

#include <QByteArray>
#include <QString>

#include <taglib/tiostream.h>

namespace tonvale {

// A path in the form TagLib opens: wide characters on Windows, the local
// 8-bit encoding elsewhere. Keep the object alive while TagLib uses the name.
class TagLibFileName {
public:
    explicit TagLibFileName(const QString& path);
    operator TagLib::FileName() const;

private:
#ifdef Q_OS_WIN
    QString _path;
#else
    QByteArray _encoded;
#endif
};

// The tags of a WAV file: the RIFF INFO list, overlaid by the ID3v2 tag where
// both hold a key; the cover comes from the first APIC frame only. Never
// fails: problems are printed as warnings and what was read is returned.
TrackMetadata _read_wav_metadata(const QString& wav_file_path);

// Stores `metadata` in the WAV file's ID3v2 tag (version 2.3), keeping the
// frames it does not set, the INFO list and the audio as they are. Returns
// false after printing a warning when the tag could not be saved.
bool _write_id3v2_to_wav(const QString& wav_file_path, const TrackMetadata& metadata);

// Copies the tags of one WAV file into another. Returns true when the
// target's tag was saved; with `verbose` the outcome is printed in one line.
bool simple_metadata_copy(const QString& source_path, const QString& target_path, bool verbose = false);

}  // namespace tonvale
