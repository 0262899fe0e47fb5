#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace tonvale {

// TagLib is a required dependency, so tag support is known when we compile.
// The callers keep their checks so that the behaviour without it stays
// written down in one place each.
inline constexpr bool TAG_SUPPORT_AVAILABLE = true;

// An attached picture. `type` is the picture type that ID3v2 APIC frames and
// FLAC picture blocks share (3 = front cover).
struct CoverArt {
    QByteArray data;
    QString mime;
    int type = 3;
    QString desc;

    bool operator==(const CoverArt&) const = default;
};

// The tags carried from one file to the next. Text keys come from a closed
// set: title, artist, album, date, genre, tracknumber, albumartist, composer,
// discnumber. An absent key means the file has no such tag; a present key may
// hold an empty text. Texts are kept as read: not trimmed, track and disc
// numbers not parsed.
struct TrackMetadata {
    QMap<QString, QString> texts;
    std::optional<CoverArt> cover_art;

    // Number of keys; the cover counts as one.
    int tag_count() const { return int(texts.size()) + (cover_art ? 1 : 0); }
    bool empty() const { return tag_count() == 0; }

    bool operator==(const TrackMetadata&) const = default;
};

}  // namespace tonvale
