#include "metadata/m4a_metadata.h"

#include "base/output_sink.h"
#include "metadata/flac_metadata.h"
#include "metadata/tag_properties.h"
#include "metadata/track_metadata.h"
#include "metadata/wav_metadata.h"

#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>

#include <QFile>

#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

namespace tonvale {

namespace {

enum class AtomKind { Text, NumberPair };

struct AtomForKey {
    const char* key;
    const char* atom;  // Latin-1: "\251" is the © byte 0xA9 of iTunes atom names
    AtomKind kind;
};

// In the order in which the atoms are processed.
constexpr AtomForKey MP4_ATOMS[] = {
    {"title", "\251nam", AtomKind::Text},
    {"album", "\251alb", AtomKind::Text},
    {"artist", "\251ART", AtomKind::Text},
    {"albumartist", "aART", AtomKind::Text},
    {"date", "\251day", AtomKind::Text},
    {"genre", "\251gen", AtomKind::Text},
    {"tracknumber", "trkn", AtomKind::NumberPair},
    {"discnumber", "disk", AtomKind::NumberPair},
    {"composer", "\251wrt", AtomKind::Text},
};

// Covers this small are placeholders or broken extractions, not pictures.
constexpr qsizetype MIN_COVER_BYTES = 101;

struct CopyError {
    QString description;
};

// An optional sign and decimal digits of any script (full-width digits
// included). trkn and disk store unsigned 16-bit fields, so anything outside
// them is refused rather than silently wrapped.
std::optional<int> parse_pair_field(const QString& piece)
{
    const QString text = piece.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    constexpr int FIELD_MAX = std::numeric_limits<quint16>::max();
    long long value = 0;
    // By code point, so that digits beyond the BMP count as well.
    for (const char32_t c : text.mid(i).toUcs4()) {
        if (!QChar::isDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + QChar::digitValue(c);
        if (value > FIELD_MAX) {
            return std::nullopt;
        }
    }
    if (negative && value != 0) {
        return std::nullopt;
    }
    return int(value);
}

// "5" -> (5, 0), "5/12" -> (5, 12), "5/" -> (5, 0), "5/12/3" -> (5, 12).
// Only the ASCII slash separates; a full-width one makes the text invalid.
std::optional<std::pair<int, int>> parse_number_pair(const QString& text)
{
    const QStringList pieces = text.split(u'/');
    const auto number = parse_pair_field(pieces.front());
    if (!number) {
        return std::nullopt;
    }
    if (pieces.size() < 2 || pieces[1].isEmpty()) {
        return std::pair{*number, 0};
    }
    const auto total = parse_pair_field(pieces[1]);
    if (!total) {
        return std::nullopt;
    }
    return std::pair{*number, *total};
}

TagLib::MP4::CoverArt::Format cover_format(const QByteArray& data)
{
    if (data.startsWith("\x89PNG")) {
        return TagLib::MP4::CoverArt::PNG;
    }
    // FF D8 is JPEG; so is anything else we cannot tell, GIF and BMP included.
    return TagLib::MP4::CoverArt::JPEG;
}

// TagLib sets the atoms it knows for a property name (COMMENT -> ©cmt,
// LYRICS -> ©lyr, ISRC -> its iTunes freeform atom, ...); every other name
// becomes a freeform atom of its own. Returns the number of fields set.
int set_extra_fields(TagLib::MP4::Tag& tag, const TrackMetadata& metadata)
{
    if (metadata.extra_fields.isEmpty()) {
        return 0;
    }
    // setProperties replaces the whole map, so it gets what the tag holds
    // already (the nine keys just set, the encoder's own atoms) as well.
    TagLib::PropertyMap properties = tag.properties();
    TagLib::PropertyMap extras;
    for (auto field = metadata.extra_fields.cbegin(); field != metadata.extra_fields.cend(); ++field) {
        if (field.value().isEmpty()) {
            continue;
        }
        extras.replace(to_taglib(field.key()), to_taglib(field.value()));
        // tmpo holds a whole number: "128.5" or "fast" would become 128 or
        // 0 there, so such a tempo keeps its text in a freeform atom.
        bool whole = false;
        field.value().front().toUShort(&whole);
        if (field.key() != QLatin1String("BPM") || whole) {
            properties.replace(to_taglib(field.key()), to_taglib(field.value()));
        }
    }
    tag.setProperties(properties);
    // Whatever got no atom of TagLib's gets a freeform one.
    const TagLib::PropertyMap set = tag.properties();
    for (const auto& [name, values] : extras) {
        if (!set.contains(name)) {
            tag.setItem(freeform_atom_for(to_qstring(name)), TagLib::MP4::Item(values));
        }
    }
    return int(extras.size());
}

bool copy_into_m4a(const TrackMetadata& metadata, const QString& m4a_path)
{
    const TagLibFileName name(m4a_path);
    TagLib::MP4::File file(name, false);
    if (!file.isValid()) {
        throw CopyError{QStringLiteral("%1 cannot be opened as an M4A file").arg(m4a_path)};
    }
    if (file.readOnly()) {
        throw CopyError{QStringLiteral("%1 is not writable").arg(m4a_path)};
    }
    TagLib::MP4::Tag* tag = file.tag();
    if (tag == nullptr) {
        throw CopyError{QStringLiteral("%1 has no MP4 metadata").arg(m4a_path)};
    }

    int copied = 0;
    for (const auto& row : MP4_ATOMS) {
        const auto value = metadata.texts.constFind(QString::fromLatin1(row.key));
        if (value == metadata.texts.cend()) {
            continue;
        }
        // QString::trimmed strips every Unicode white space, U+3000 included.
        const QString text = value->trimmed();
        if (text.isEmpty()) {
            continue;
        }
        const TagLib::String atom(row.atom, TagLib::String::Latin1);
        if (row.kind == AtomKind::NumberPair) {
            const auto pair = parse_number_pair(text);
            if (!pair) {
                continue;
            }
            tag->setItem(atom, TagLib::MP4::Item(pair->first, pair->second));
        } else {
            tag->setItem(atom, TagLib::MP4::Item(TagLib::StringList(to_taglib(text))));
        }
        ++copied;
    }

    bool cover_copied = false;
    TagLib::MP4::CoverArtList covers;
    const auto add_picture = [&](const CoverArt& picture) {
        if (picture.data.size() >= MIN_COVER_BYTES) {
            covers.append(TagLib::MP4::CoverArt(cover_format(picture.data), to_byte_vector(picture.data)));
        }
    };
    if (metadata.cover_art) {
        add_picture(*metadata.cover_art);
        cover_copied = !covers.isEmpty();
    }
    // covr holds a list of images, without picture types or descriptions.
    for (const CoverArt& picture : metadata.more_pictures) {
        add_picture(picture);
    }
    if (!covers.isEmpty()) {
        tag->setItem("covr", TagLib::MP4::Item(covers));
    }
    copied += set_extra_fields(*tag, metadata);

    if (!file.save()) {
        throw CopyError{QStringLiteral("%1 could not be saved").arg(m4a_path)};
    }
    return copied + (cover_copied ? 1 : 0) > 0;
}

}  // namespace

bool copy_metadata_wav_to_m4a(const QString& wav_path, const QString& m4a_path, const RunContext& ctx)
{
    QString ignored;
    return copy_tags_wav_to_m4a(wav_path, m4a_path, &ignored, ctx) == TagCopy::Copied;
}

TagCopy copy_tags_wav_to_m4a(const QString& wav_path, const QString& m4a_path, QString* error, const RunContext& ctx)
{
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        *error = QStringLiteral("built without the tag library");
        return TagCopy::Failed;
    }
    try {
        const TrackMetadata metadata = read_audio_file_tags(wav_path, ctx);
        if (metadata.empty()) {
            return TagCopy::NothingToCopy;
        }
        return copy_into_m4a(metadata, m4a_path) ? TagCopy::Copied : TagCopy::NothingToCopy;
    } catch (const CopyError& failure) {
        *error = failure.description;
    } catch (const std::exception& failure) {
        *error = QString::fromUtf8(failure.what());
    }
    ctx.print_line(QStringLiteral("          Metadata copy error: ") + *error);
    return TagCopy::Failed;
}

QString why_m4a_incomplete(const QString& path, std::optional<qint64> expected_ms)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return file.errorString();
    }
    const qint64 size = file.size();
    bool movie = false;
    bool audio = false;
    for (qint64 at = 0; at < size;) {
        if (!file.seek(at)) {
            return file.errorString();
        }
        const QByteArray head = file.read(16);
        if (head.size() < 8) {
            return QStringLiteral("it ends inside a box header");
        }
        auto big_endian = [&head](int from, int bytes) {
            quint64 value = 0;
            for (int i = 0; i < bytes; ++i) {
                value = (value << 8) | static_cast<quint8>(head[from + i]);
            }
            return value;
        };
        quint64 box = big_endian(0, 4);
        const QByteArray type = head.mid(4, 4);
        if (box == 1) {
            if (head.size() < 16) {
                return QStringLiteral("it ends inside a box header");
            }
            box = big_endian(8, 8);
        } else if (box == 0) {
            box = static_cast<quint64>(size - at);  // to the end of the file
        }
        if (box < 8 || box > static_cast<quint64>(size - at)) {
            return QStringLiteral("its '%1' box runs past the end of the file").arg(QString::fromLatin1(type));
        }
        movie = movie || type == "moov";
        audio = audio || type == "mdat";
        at += static_cast<qint64>(box);
    }
    if (!movie || !audio) {
        return !movie ? QStringLiteral("it has no movie header") : QStringLiteral("it holds no audio");
    }
    if (expected_ms) {
        const TagLibFileName name(path);
        TagLib::MP4::File parsed(name, true, TagLib::AudioProperties::Accurate);
        const qint64 length = parsed.isValid() && parsed.audioProperties() != nullptr
                                  ? parsed.audioProperties()->lengthInMilliseconds()
                                  : -1;
        if (length < 0 || std::abs(length - *expected_ms) > 50) {
            return QStringLiteral("it lasts %1 ms where the source lasts %2 ms").arg(length).arg(*expected_ms);
        }
    }
    return {};
}

}  // namespace tonvale
