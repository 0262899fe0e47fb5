#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tonvale {

// TagLib is a required dependency, so tag support is known when we compile.
// The callers keep their checks so that the behaviour without it stays
// written down in one place each.
inline constexpr bool TAG_SUPPORT_AVAILABLE = true;

// The nine text keys. Their TagLib property names are the same in upper
// case ("tracknumber" -> "TRACKNUMBER"), as are their Vorbis field names.
inline constexpr const char* TEXT_KEYS[] = {
    "title", "artist", "album", "date", "genre", "tracknumber", "albumartist", "composer", "discnumber",
};

// An attached picture. `type` is the picture type that ID3v2 APIC frames and
// FLAC picture blocks share (3 = front cover).
struct CoverArt {
    QByteArray data;
    QString mime;
    int type = 3;
    QString desc;

    bool operator==(const CoverArt&) const = default;
};

// The tags carried from one file to the next.
//
// Text keys come from a closed set: title, artist, album, date, genre,
// tracknumber, albumartist, composer, discnumber. An absent key means the
// file has no such tag; a present key may hold an empty text. Texts are kept
// as read: not trimmed, track and disc numbers not parsed. These nine and the
// first picture are what the album grouping and the printed tag counts use.
//
// Everything else a file holds travels beside them: `extra_fields` under
// TagLib's property names ("COMMENT", "ISRC", "LYRICS", or a custom name such
// as "MOOD"), each with its values in file order, and every picture after the
// first in `more_pictures`.
struct TrackMetadata {
    QMap<QString, QString> texts;
    std::optional<CoverArt> cover_art;
    QMap<QString, QStringList> extra_fields;
    QList<CoverArt> more_pictures;

    // Number of the nine keys present; the cover counts as one.
    int tag_count() const { return int(texts.size()) + (cover_art ? 1 : 0); }
    int extra_count() const { return int(extra_fields.size()) + int(more_pictures.size()); }
    bool empty() const { return tag_count() == 0 && extra_count() == 0; }

    bool operator==(const TrackMetadata&) const = default;
};

}  // namespace tonvale
