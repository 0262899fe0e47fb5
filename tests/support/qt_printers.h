/*
 * PrintTo overloads that GoogleTest finds by argument-dependent lookup, so they sit in the
 * namespace of the type they print: global for the Qt types, tonvale for the metadata. The
 * metadata printer writes texts, then extra fields, then pictures, shortening field values through
 * short_text and handing pictures to the CoverArt overload. Picture data shows only as a byte
 * count.
 */
#pragma once

// Lets GoogleTest show Qt texts as text in its failure messages.

#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '{';
    // The separator goes before every item but the first, so an empty list prints as {}.
    for (qsizetype i = 0; i < list.size(); ++i)
        *out << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *out << '}';
}

// Tag maps, with long texts shortened so that a megabyte of lyrics does not
// fill the failure message.
#include "metadata/track_metadata.h"

namespace tonvale {

inline std::string short_text(const QString& text)
{
    // A text of 60 UTF-16 units stays whole; one of 61 gives its first 60 and "... (61 chars)".
    return text.size() > 60 ? text.left(60).toStdString() + "... (" + std::to_string(text.size()) + " chars)"
                            : text.toStdString();
}

inline void PrintTo(const CoverArt& picture, std::ostream* out)
{
    *out << "picture(" << picture.mime.toStdString() << ", type " << picture.type << ", \""
         << picture.desc.toStdString() << "\", " << picture.data.size() << " bytes)";
}

inline void PrintTo(const TrackMetadata& metadata, std::ostream* out)
{
    *out << '{';
    for (auto it = metadata.texts.cbegin(); it != metadata.texts.cend(); ++it)
        *out << it.key().toStdString() << "=\"" << short_text(it.value()) << "\" ";
    for (auto it = metadata.extra_fields.cbegin(); it != metadata.extra_fields.cend(); ++it) {
        *out << it.key().toStdString() << "=[";
        for (const QString& value : it.value())
            *out << '"' << short_text(value) << "\" ";
        *out << "] ";
    }
    if (metadata.cover_art)
        PrintTo(*metadata.cover_art, out);
    for (const CoverArt& picture : metadata.more_pictures) {
        *out << ' ';
        PrintTo(picture, out);
    }
    *out << '}';
}

}  // namespace tonvale
