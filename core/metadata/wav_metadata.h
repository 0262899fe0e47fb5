#pragma once

#include "base/run_context.h"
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
// both hold a key or field; the cover is the first APIC frame, the other
// pictures follow in tag order. Totals kept in fields of their own are joined
// into the track and disc numbers. Never fails: problems are printed as
// warnings and what was read is returned.
TrackMetadata _read_wav_metadata(const QString& wav_file_path, const RunContext& ctx = RunContext::standalone());

// Stores `metadata` in the WAV file's ID3v2 tag (version 2.3), keeping the
// frames it does not set, the INFO list and the audio as they are. Extra
// fields go into the frames TagLib chooses for their names, extra pictures
// into APIC frames of their own. Returns false after printing a warning when
// the tag could not be saved.
bool _write_id3v2_to_wav(const QString& wav_file_path, const TrackMetadata& metadata, const RunContext& ctx = RunContext::standalone());

// Stores the keys and fields a RIFF INFO list can hold (title, artist, album,
// date, genre, track, album artist, composer, disc, comment, copyright,
// engineer, language, medium) in the WAV file's INFO list, which TagLib puts
// behind every other chunk. Empty texts are left out: INFO has no empty
// entries. Returns false after printing a warning when it could not be saved.
bool write_riff_info_to_wav(const QString& wav_file_path, const TrackMetadata& metadata, const RunContext& ctx = RunContext::standalone());

// Why TagLib must not be handed the WAV file for a tag change: not a
// RIFF/WAVE file, or a chunk that runs past the end of the file (TagLib
// would put the audio outside the RIFF chunk on saving). Empty when the
// file may be opened and saved; then TagLib's INFO texts are read as UTF-8
// as well, as for every other WAV file this program opens.
QString wav_tag_edit_refusal(const QString& wav_file_path);

// "Carried 3 more field(s) and 1 more picture(s)": the verbose report of what
// travelled beside the counted tags.
QString extra_tags_line(const TrackMetadata& metadata);

// What became of a copy of tags.
enum class TagCopy {
    Copied,
    NothingToCopy,  // the source has no tags
    Failed,         // including a build without the tag library
};

// Copies the tags of a WAV or FLAC file into a WAV file: the ID3v2 tag, then
// the INFO list. With `verbose` the outcome is printed in one line.
TagCopy copy_wav_tags(const QString& source_path, const QString& target_path, bool verbose = false,
                      const RunContext& ctx = RunContext::standalone());

// Whether copy_wav_tags saved the target's tag.
bool simple_metadata_copy(const QString& source_path, const QString& target_path, bool verbose = false,
                          const RunContext& ctx = RunContext::standalone());

}  // namespace tonvale
