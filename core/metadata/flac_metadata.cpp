/*
 * Carries tags between audio files and a TrackMetadata record. Reading a FLAC file gathers texts,
 * pictures and other fields and joins totals into the numbers; writing splits the numbers again
 * and replaces the whole comment and all pictures. copy_tags_to_flac chains the two, with
 * read_audio_file_tags choosing the reader by suffix. The FLAC reader throws on failure, while
 * read_audio_file_tags and the writer turn standard exceptions into printed warnings.
 */
#include "metadata/flac_metadata.h"

#include "metadata/tag_properties.h"

#include <QDir>
#include <QFileInfo>

#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

#include <exception>
#include <stdexcept>

namespace tonvale {

namespace {

// A number with its total ("3/12") as the two fields Vorbis comments keep
// them in; a number without one, or one that is not of that form, as it is.
void put_number(TagLib::PropertyMap& properties, const char* number_field, const char* total_field, const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('/'));
    bool number_ok = false;
    bool total_ok = false;
    // "3/12" and " 3 / 12 " give two parts that both parse. "3" gives one part and "1/2/3" gives
    // three, so both flags stay false.
    if (parts.size() == 2) {
        parts[0].trimmed().toUInt(&number_ok);
        parts[1].trimmed().toUInt(&total_ok);
    }
    // Both halves must be unsigned numbers: "3/" or "A/12" goes into the number field unsplit, so
    // no part of the text is lost.
    if (number_ok && total_ok) {
        // The trimmed text is stored, not the parsed number, so "03/12" keeps its leading zero.
        properties[number_field] = TagLib::StringList(to_taglib(parts[0].trimmed()));
        properties[total_field] = TagLib::StringList(to_taglib(parts[1].trimmed()));
    } else {
        properties[number_field] = TagLib::StringList(to_taglib(text));
    }
}

// The picture is allocated here and not freed: addPicture takes ownership, so each result must be
// handed to one file, once.
TagLib::FLAC::Picture* flac_picture(const CoverArt& art)
{
    auto* picture = new TagLib::FLAC::Picture;
    picture->setType(static_cast<TagLib::FLAC::Picture::Type>(art.type));
    picture->setMimeType(to_taglib(art.mime));
    picture->setDescription(to_taglib(art.desc));
    picture->setData(to_byte_vector(art.data));
    return picture;
}

}  // namespace

TrackMetadata read_flac_metadata(const QString& flac_path)
{
    const TagLibFileName name(flac_path);
    // Opened read-only, since nothing is written here. The stream is declared before the file that
    // reads through it, and so is destroyed after it.
    TagLib::FileStream stream(name, true);
    if (!stream.isOpen())
        fail_reading_tags(QStringLiteral("FLAC"), flac_path);
    TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid())
        fail_reading_tags(QStringLiteral("FLAC"), flac_path);

    TrackMetadata metadata;
    // TagLib keeps Vorbis field names in upper case, which makes the lookup
    // case-insensitive as Vorbis comments require; fields keep file order.
    if (const TagLib::Ogg::XiphComment* comment = file.xiphComment(false)) {
        const TagLib::Ogg::FieldListMap& fields = comment->fieldListMap();
        for (const char* key : TEXT_KEYS) {
            // The key is upper-cased for the lookup but keeps its own spelling in the result. Of a
            // repeated field, the first value is taken.
            const auto field = fields.find(TagLib::String(key).upper());
            if (field != fields.end() && !field->second.isEmpty())
                metadata.texts.insert(QString::fromLatin1(key), to_qstring(field->second.front()));
        }
    }
    // The first PICTURE block is the cover; the other blocks, then pictures
    // kept inside the Vorbis comment, travel beside it.
    const auto picture_of = [](const TagLib::FLAC::Picture* picture) {
        return CoverArt{
            .data = to_bytes(picture->data()),
            .mime = to_qstring(picture->mimeType()),
            .type = int(picture->type()),
            .desc = to_qstring(picture->description()),
        };
    };
    for (const TagLib::FLAC::Picture* picture : file.pictureList()) {
        // File order decides, not the picture type: whichever block comes first becomes the cover.
        if (metadata.cover_art) {
            metadata.more_pictures.append(picture_of(picture));
        } else {
            metadata.cover_art = picture_of(picture);
        }
    }
    if (TagLib::Ogg::XiphComment* comment = file.xiphComment(false)) {
        for (const TagLib::FLAC::Picture* picture : comment->pictureList()) {
            metadata.more_pictures.append(picture_of(picture));
        }
        add_extra_fields(comment->properties(), metadata);
    }
    // Runs last, once texts and extra fields are both in place: TRACKNUMBER=3 with TRACKTOTAL=12
    // comes out as "3/12", the form that put_number splits again.
    join_totals(metadata);
    return metadata;
}

bool write_flac_metadata(const QString& flac_path, const TrackMetadata& metadata, const RunContext& ctx)
{
    const auto warn = [&](const QString& why) {
        ctx.print_line(QStringLiteral("Warning: Could not write tags to FLAC: ") + why);
        return false;
    };
    try {
        const TagLibFileName name(flac_path);
        TagLib::FLAC::File file(name, false);
        if (!file.isValid())
            return warn(QDir::toNativeSeparators(flac_path) + QStringLiteral(" cannot be opened as a FLAC file"));
        if (file.readOnly())
            return warn(QDir::toNativeSeparators(flac_path) + QStringLiteral(" is not writable"));

        // Extra fields go in first and texts after them: PropertyMap ignores the case of its keys,
        // so where both hold a field, the text wins. A track number "3/12" likewise replaces an
        // extra TRACKTOTAL.
        TagLib::PropertyMap properties;
        for (auto field = metadata.extra_fields.begin(); field != metadata.extra_fields.end(); ++field)
            properties[to_taglib(field.key())] = to_taglib(field.value());
        for (auto text = metadata.texts.begin(); text != metadata.texts.end(); ++text) {
            if (text.key() == QLatin1String("tracknumber"))
                put_number(properties, "TRACKNUMBER", "TRACKTOTAL", text.value());
            else if (text.key() == QLatin1String("discnumber"))
                put_number(properties, "DISCNUMBER", "DISCTOTAL", text.value());
            else
                properties[to_taglib(text.key().toUpper())] = TagLib::StringList(to_taglib(text.value()));
        }
        TagLib::Ogg::XiphComment* comment = file.xiphComment(true);
        // Replaces every field: one that is not in the map is gone after saving. Pictures inside
        // the comment are removed too, or the next read would list them beside the PICTURE blocks.
        comment->setProperties(properties);
        comment->removeAllPictures();

        file.removePictures();
        // The cover is added before the other pictures because the reader takes the first PICTURE
        // block as the cover.
        if (metadata.cover_art)
            file.addPicture(flac_picture(*metadata.cover_art));
        for (const CoverArt& picture : metadata.more_pictures)
            file.addPicture(flac_picture(picture));
        // Changes so far exist in memory alone; the earlier returns leave the file on disk as it
        // was.
        if (!file.save())
            return warn(QDir::toNativeSeparators(flac_path) + QStringLiteral(" could not be saved"));
        return true;
    } catch (const std::exception& error) {
        return warn(QString::fromUtf8(error.what()));
    }
}

TrackMetadata read_audio_file_tags(const QString& path, const RunContext& ctx)
{
    // Any suffix other than "flac", in whatever case, goes to the WAV reader.
    if (QFileInfo(path).suffix().compare(QLatin1String("flac"), Qt::CaseInsensitive) != 0)
        return _read_wav_metadata(path, ctx);
    try {
        return read_flac_metadata(path);
    } catch (const std::exception& error) {
        ctx.print_line(QStringLiteral("Warning: Could not read tags from FLAC: ") + QString::fromUtf8(error.what()));
    }
    return {};
}

TagCopy copy_tags_to_flac(const QString& source_path, const QString& target_path, bool verbose, const RunContext& ctx)
{
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        if (verbose)
            ctx.print_line(QStringLiteral("    [METADATA] Tag library not available, metadata copy skipped"));
        return TagCopy::Failed;
    }
    const TrackMetadata metadata = read_audio_file_tags(source_path, ctx);
    // Returns before the target is opened, so a source without tags does not wipe the tags the
    // target already has.
    if (metadata.empty()) {
        if (verbose)
            ctx.print_line(QStringLiteral("    [METADATA] No metadata found in source"));
        return TagCopy::NothingToCopy;
    }
    const bool written = write_flac_metadata(target_path, metadata, ctx);
    if (verbose) {
        ctx.print_line(written ? QStringLiteral("    [METADATA] Copied %1 tags (Vorbis comments)").arg(metadata.tag_count())
                               : QStringLiteral("    [METADATA] Copy failed"));
        if (written && metadata.extra_count() > 0)
            ctx.print_line(QStringLiteral("    [METADATA] ") + extra_tags_line(metadata));
    }
    return written ? TagCopy::Copied : TagCopy::Failed;
}

}  // namespace tonvale
