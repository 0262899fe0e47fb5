#pragma once

#include "metadata/track_metadata.h"

#include <QByteArray>
#include <QString>

#include <taglib/tpropertymap.h>

#include <optional>

namespace tonvale {

// How the fields beyond the nine keys travel between formats. TagLib already
// translates its property names to and from ID3v2 frames, MP4 atoms and
// Vorbis fields; what it does not cover is mapped here, once per direction:
// the RIFF INFO list and MP4 freeform atoms for names TagLib has no atom for.

// TagLib text and our text.
QString to_qstring(const TagLib::String& text);
TagLib::String to_taglib(const QString& text);
TagLib::StringList to_taglib(const QStringList& texts);
QByteArray to_bytes(const TagLib::ByteVector& bytes);
TagLib::ByteVector to_byte_vector(const QByteArray& bytes);

// Throws std::runtime_error ("cannot read FLAC tags of /x.flac") for a file
// whose tags of kind `what` cannot be read.
[[noreturn]] void fail_reading_tags(const QString& what, const QString& path);

// Adds every property of `properties` that is not one of the nine keys to
// `metadata.extra_fields`, replacing fields of the same name. Fields that
// would be wrong in an output are left out: the encoding program, the
// length, loudness corrections (ReplayGain, R128, Sound Check) and gapless
// information measured on the input.
void add_extra_fields(const TagLib::PropertyMap& properties, TrackMetadata& metadata);

// TRACKTOTAL/TOTALTRACKS and DISCTOTAL/TOTALDISCS are joined into the track
// and disc numbers as "n/total" ("6" and "8" give "6/8"); where the number
// already holds a total or where a total is empty, the number stays as it
// is. A total field whose number exists is consumed either way; without the
// number it stays an extra field.
void join_totals(TrackMetadata& metadata);

// Reading: the key or extra field name of a RIFF INFO entry id, or nothing
// for ids that are not carried. The nine keys come back in lower case
// ("title"), extra fields as property names ("COMMENT"). "IPRT", the track
// entry FFmpeg writes, gives "tracknumber" as well; the reader prefers ITRK.
std::optional<QString> name_for_info_id(const QByteArray& id);
bool is_key(const QString& name);

// Writing: the INFO entry id for a key or an extra field name, or nothing
// when INFO has no entry for it.
std::optional<QByteArray> info_id_for(const QString& key_or_property);

// MP4 freeform atoms ("----:com.apple.iTunes:MOOD") for property names that
// TagLib has no atom for, and back.
TagLib::String freeform_atom_for(const QString& property);
std::optional<QString> property_for_freeform_atom(const TagLib::String& atom);

}  // namespace tonvale
