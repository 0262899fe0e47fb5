#include "metadata/tag_properties.h"

#include <stdexcept>

#include <taglib/tstringlist.h>

#include <algorithm>
#include <iterator>

namespace tonvale {

namespace {

// Fields that would be wrong in our outputs: the program that wrote the
// input; the input's length (trimming changes it); loudness corrections
// measured on the input (ReplayGain, R128, Sound Check), which a player
// would apply on top of our levelling; and the input encoder's gapless
// delay and padding, which a player would cut from our own encoding.
constexpr const char* NOT_CARRIED[] = {"ENCODER",          "ENCODEDBY",        "ENCODING", "LENGTH", "ITUNNORM",
                                       "COMMENT:ITUNNORM", "ITUNSMPB",         "COMMENT:ITUNSMPB"};
constexpr const char* NOT_CARRIED_PREFIXES[] = {"REPLAYGAIN_", "R128_"};

bool carried(const QString& property)
{
    if (is_key(property.toLower())) {
        return false;  // travels as one of the nine keys
    }
    for (const char* name : NOT_CARRIED) {
        if (property == QLatin1String(name)) {
            return false;
        }
    }
    for (const char* prefix : NOT_CARRIED_PREFIXES) {
        if (property.startsWith(QLatin1String(prefix))) {
            return false;
        }
    }
    return true;
}

struct InfoEntry {
    const char* id;
    const char* name;  // one of the nine keys, or an extra field's property name
    bool written;      // false: read only
};

// RIFF INFO entries in both directions. Ids are compared byte for byte.
// IPRT is the track entry FFmpeg writes: it is read as the track number
// (ITRK wins when both are there) and never written.
constexpr InfoEntry INFO_ENTRIES[] = {
    {"INAM", "title", true},        {"IART", "artist", true},    {"IPRD", "album", true},
    {"ICRD", "date", true},         {"IGNR", "genre", true},     {"ITRK", "tracknumber", true},
    {"IPRT", "tracknumber", false}, {"IAAR", "albumartist", true}, {"IMUS", "composer", true},
    {"IDSC", "discnumber", true},   {"ICMT", "COMMENT", true},   {"ICOP", "COPYRIGHT", true},
    {"IENG", "ENGINEER", true},     {"ILNG", "LANGUAGE", true},  {"IMED", "MEDIA", true},
};

constexpr const char* FREEFORM_PREFIX = "----:com.apple.iTunes:";

}  // namespace

QString to_qstring(const TagLib::String& text)
{
    return QString::fromStdString(text.to8Bit(true));
}

TagLib::String to_taglib(const QString& text)
{
    return TagLib::String(text.toStdString(), TagLib::String::UTF8);
}

TagLib::StringList to_taglib(const QStringList& texts)
{
    TagLib::StringList list;
    for (const QString& text : texts) {
        list.append(to_taglib(text));
    }
    return list;
}

QByteArray to_bytes(const TagLib::ByteVector& bytes)
{
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

TagLib::ByteVector to_byte_vector(const QByteArray& bytes)
{
    return TagLib::ByteVector(bytes.constData(), static_cast<unsigned int>(bytes.size()));
}

bool is_key(const QString& name)
{
    return std::any_of(std::begin(TEXT_KEYS), std::end(TEXT_KEYS),
                       [&](const char* key) { return name == QLatin1String(key); });
}

void add_extra_fields(const TagLib::PropertyMap& properties, TrackMetadata& metadata)
{
    for (const auto& [name, values] : properties) {
        const QString property = to_qstring(name);
        if (!carried(property) || values.isEmpty()) {
            continue;
        }
        QStringList texts;
        for (const TagLib::String& value : values) {
            texts << to_qstring(value);
        }
        metadata.extra_fields.insert(property, texts);
    }
}

void join_totals(TrackMetadata& metadata)
{
    struct Total {
        const char* key;
        const char* names[2];
    };
    constexpr Total TOTALS[] = {
        {"tracknumber", {"TRACKTOTAL", "TOTALTRACKS"}},
        {"discnumber", {"DISCTOTAL", "TOTALDISCS"}},
    };
    for (const auto& total : TOTALS) {
        const auto number = metadata.texts.find(QString::fromLatin1(total.key));
        if (number == metadata.texts.end()) {
            continue;
        }
        QString total_text;
        for (const char* name : total.names) {
            const QStringList values = metadata.extra_fields.take(QString::fromLatin1(name));
            if (total_text.isEmpty() && !values.isEmpty()) {
                total_text = values.front().trimmed();
            }
        }
        if (!total_text.isEmpty() && !number->contains(u'/')) {
            *number += u'/' + total_text;
        }
    }
}

std::optional<QString> name_for_info_id(const QByteArray& id)
{
    for (const auto& row : INFO_ENTRIES) {
        if (id == row.id) {
            return QString::fromLatin1(row.name);
        }
    }
    return std::nullopt;
}

std::optional<QByteArray> info_id_for(const QString& key_or_property)
{
    for (const auto& row : INFO_ENTRIES) {
        if (row.written && key_or_property == QLatin1String(row.name)) {
            return QByteArray(row.id);
        }
    }
    return std::nullopt;
}

TagLib::String freeform_atom_for(const QString& property)
{
    return TagLib::String(FREEFORM_PREFIX) + to_taglib(property);
}

std::optional<QString> property_for_freeform_atom(const TagLib::String& atom)
{
    const TagLib::String prefix(FREEFORM_PREFIX);
    if (!atom.startsWith(prefix) || atom.size() == prefix.size()) {
        return std::nullopt;
    }
    return to_qstring(atom.substr(prefix.size())).toUpper();
}

void fail_reading_tags(const QString& what, const QString& path)
{
    throw std::runtime_error(QStringLiteral("cannot read %1 tags of %2").arg(what, path).toStdString());
}

}  // namespace tonvale
