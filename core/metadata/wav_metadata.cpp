#include "metadata/wav_metadata.h"

#include "base/output_sink.h"
#include "metadata/flac_metadata.h"
#include "metadata/riff_info.h"
#include "metadata/tag_properties.h"

#include <QFile>
#include <QtEndian>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

namespace tonvale {

TagLibFileName::TagLibFileName(const QString& path)
#ifdef Q_OS_WIN
    : _path(path)
#else
    : _encoded(QFile::encodeName(path))
#endif
{
}

TagLibFileName::operator TagLib::FileName() const
{
#ifdef Q_OS_WIN
    return reinterpret_cast<const wchar_t*>(_path.utf16());
#else
    return _encoded.constData();
#endif
}

namespace {

struct FrameForKey {
    const char* key;
    const char* frame_id;
};

// In the order the frames are written and read.
constexpr FrameForKey TEXT_FRAMES[] = {
    {"title", "TIT2"},  {"artist", "TPE1"},      {"album", "TALB"},
    {"date", "TDRC"},   {"genre", "TCON"},       {"tracknumber", "TRCK"},
    {"albumartist", "TPE2"}, {"composer", "TCOM"}, {"discnumber", "TPOS"},
};

struct TagError {
    QString description;
};

// TagLib's WAV reader takes any file for a RIFF file, and saving would then
// append a tag chunk to, say, a FLAC file. So the header is checked here
// before TagLib gets the file.
void require_riff_wave(QFile& file)
{
    if (!file.open(QIODevice::ReadOnly)) {
        throw TagError{file.errorString()};
    }
    const QByteArray header = file.read(12);
    if (header.size() < 12 || !header.startsWith("RIFF") || header.mid(8, 4) != "WAVE") {
        throw TagError{QStringLiteral("not a RIFF/WAVE file")};
    }
}

// TagLib stops listing chunks at one whose size runs past the end of the
// file (a WAV streamed with unknown sizes), then inserts the tag chunk in
// front of it and sets the RIFF size to cover only what it listed: the
// audio would fall outside the RIFF chunk. Such a file is left untouched.
void require_chunks_within_file(QFile& file)
{
    const qint64 file_size = file.size();
    qint64 position = 12;
    while (position + 8 <= file_size) {
        if (!file.seek(position)) {
            throw TagError{file.errorString()};
        }
        const QByteArray header = file.read(8);
        if (header.size() < 8) {
            throw TagError{file.errorString()};
        }
        const bool printable_id = std::all_of(header.begin(), header.begin() + 4,
                                              [](char c) { return c >= 32 && c < 127; });
        if (!printable_id) {
            return;  // trailing junk; TagLib stops there too and writes before it
        }
        const quint32 size = qFromLittleEndian<quint32>(header.constData() + 4);
        if (position + 8 + size > file_size) {
            throw TagError{QStringLiteral("chunk '%1' runs past the end of the file")
                               .arg(QString::fromLatin1(header.left(4)))};
        }
        position += 8 + qint64(size) + (size & 1);
    }
}

// TagLib reads and writes INFO texts as Latin-1 unless told otherwise; our
// reader takes them as UTF-8, as current taggers and FFmpeg write them. The
// handler is global in TagLib, so it is set once, before the first WAV file
// is opened by any thread.
class Utf8InfoTexts : public TagLib::RIFF::Info::StringHandler {
public:
    TagLib::String parse(const TagLib::ByteVector& data) const override
    {
        return TagLib::String(data, TagLib::String::UTF8);
    }
    TagLib::ByteVector render(const TagLib::String& text) const override { return text.data(TagLib::String::UTF8); }
};

void use_utf8_info_texts()
{
    static const Utf8InfoTexts handler;
    static std::once_flag once;
    std::call_once(once, [] { TagLib::RIFF::Info::Tag::setStringHandler(&handler); });
}

void fill_picture_frame(TagLib::ID3v2::AttachedPictureFrame& frame, const CoverArt& picture)
{
    frame.setTextEncoding(TagLib::String::UTF8);
    frame.setMimeType(to_taglib(picture.mime));
    frame.setType(TagLib::ID3v2::AttachedPictureFrame::Type(picture.type));
    frame.setDescription(to_taglib(picture.desc));
    frame.setPicture(to_byte_vector(picture.data));
}

void read_id3v2_tag(const QString& wav_file_path, TrackMetadata& result)
{
    {
        QFile file(wav_file_path);
        require_riff_wave(file);
    }
    use_utf8_info_texts();
    const TagLibFileName name(wav_file_path);
    TagLib::RIFF::WAV::File file(name, false);
    if (!file.isValid()) {
        throw TagError{QStringLiteral("file cannot be opened as a WAV file")};
    }
    if (!file.hasID3v2Tag()) {
        return;
    }
    const TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
    if (tag == nullptr) {
        return;
    }
    for (const auto& entry : TEXT_FRAMES) {
        const TagLib::ID3v2::FrameList& frames = tag->frameList(entry.frame_id);
        if (frames.isEmpty()) {
            continue;
        }
        // A frame without any text says nothing about the key, so the
        // INFO value (if any) stands.
        const auto* text_frame = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frames.front());
        if (text_frame == nullptr) {
            continue;
        }
        const TagLib::StringList values = text_frame->fieldList();
        if (!values.isEmpty()) {
            result.texts.insert(QString::fromLatin1(entry.key), to_qstring(values.front()));
        }
    }
    // Pictures in tag order: the first is the cover, the rest travel with it.
    for (const TagLib::ID3v2::Frame* frame : tag->frameList()) {
        const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (picture == nullptr) {
            continue;
        }
        CoverArt art{
            .data = to_bytes(picture->picture()),
            .mime = to_qstring(picture->mimeType()),
            .type = int(picture->type()),
            .desc = to_qstring(picture->description()),
        };
        if (result.cover_art) {
            result.more_pictures.append(std::move(art));
        } else {
            result.cover_art = std::move(art);
        }
    }
    // Everything else TagLib can name: comments, lyrics, TXXX fields, ...
    // They override INFO fields of the same name, as the nine keys do.
    add_extra_fields(tag->properties(), result);
}

// Stores `picture` as an APIC frame, replacing one of the same description
// and type so that copying twice does not double it.
void set_extra_picture(TagLib::ID3v2::Tag& tag, const CoverArt& picture)
{
    const TagLib::String description = to_taglib(picture.desc);
    TagLib::ID3v2::AttachedPictureFrame* target = nullptr;
    for (TagLib::ID3v2::Frame* frame : tag.frameList("APIC")) {
        auto* existing = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (existing != nullptr && existing->description() == description && int(existing->type()) == picture.type) {
            target = existing;
            break;
        }
    }
    if (target == nullptr) {
        target = new TagLib::ID3v2::AttachedPictureFrame;
        tag.addFrame(target);
    }
    fill_picture_frame(*target, picture);
}

// Frames of ID3v2.4 that TagLib drops (or, for the original date, cuts to
// the year) when it saves a version 2.3 tag: mood, release, tagging and
// original dates, produced notice.
constexpr const char* FRAMES_LOST_IN_V23[] = {"TMOO", "TDRL", "TDTG", "TDOR", "TPRO"};
// The involved people (TIPL) and musicians (TMCL, "PERFORMER:" and the
// instrument) that TagLib's setProperties gathers into frames of their own.
constexpr const char* INVOLVED_PEOPLE[] = {"ARRANGER", "ENGINEER", "PRODUCER", "DJMIXER", "MIXER"};

bool lost_in_v23(const TagLib::String& name, const TagLib::StringList& values)
{
    if (name.startsWith("PERFORMER:")
        || std::any_of(std::begin(INVOLVED_PEOPLE), std::end(INVOLVED_PEOPLE),
                       [&](const char* role) { return name == role; })) {
        return true;
    }
    const std::unique_ptr<TagLib::ID3v2::Frame> frame(TagLib::ID3v2::Frame::createTextualFrame(name, values));
    return frame != nullptr && std::any_of(std::begin(FRAMES_LOST_IN_V23), std::end(FRAMES_LOST_IN_V23),
                                           [&](const char* id) { return frame->frameID() == id; });
}

// Each extra field replaces the frames that held that field before; TagLib
// picks the frame (COMM, USLT, TSRC, TXXX, ...) for the property name.
// setProperties takes the whole map, so it gets everything the tag holds as
// well: frames whose fields stay the same are kept as they are, and frames
// without a property name (pictures, private frames) are never touched.
// Fields whose frame a version 2.3 tag cannot hold go into TXXX frames under
// their property name, which TagLib reads back as that name.
void set_extra_fields(TagLib::ID3v2::Tag& tag, const TrackMetadata& metadata)
{
    if (!metadata.extra_fields.isEmpty()) {
        TagLib::PropertyMap properties = tag.properties();
        TagLib::PropertyMap user_texts;
        for (auto field = metadata.extra_fields.cbegin(); field != metadata.extra_fields.cend(); ++field) {
            if (field.value().isEmpty()) {
                continue;
            }
            const TagLib::String name = to_taglib(field.key());
            const TagLib::StringList values = to_taglib(field.value());
            if (lost_in_v23(name, values)) {
                user_texts.replace(name, values);
            } else {
                properties.replace(name, values);
            }
        }
        tag.setProperties(properties);
        for (const auto& [name, values] : user_texts) {
            while (auto* old = TagLib::ID3v2::UserTextIdentificationFrame::find(&tag, name)) {
                tag.removeFrame(old);
            }
            tag.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(name, values, TagLib::String::UTF8));
        }
    }
    for (const CoverArt& picture : metadata.more_pictures) {
        set_extra_picture(tag, picture);
    }
}

// Opens a WAV file for a tag change after the checks that keep TagLib from
// damaging it, and hands it to `edit`, which saves.
template <typename Edit>
void edit_wav_file(const QString& wav_file_path, Edit&& edit)
{
    if (const QString refusal = wav_tag_edit_refusal(wav_file_path); !refusal.isEmpty()) {
        throw TagError{refusal};
    }
    const TagLibFileName name(wav_file_path);
    TagLib::RIFF::WAV::File file(name, false);
    if (!file.isValid()) {
        throw TagError{QStringLiteral("file cannot be opened as a WAV file")};
    }
    if (file.readOnly()) {
        throw TagError{QStringLiteral("file is not writable")};
    }
    edit(file);
}

void write_id3v2_tag(const QString& wav_file_path, const TrackMetadata& metadata)
{
    edit_wav_file(wav_file_path, [&](TagLib::RIFF::WAV::File& file) {
        TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
        if (tag == nullptr) {
            throw TagError{QStringLiteral("no ID3v2 tag could be made for the file")};
        }
        for (const auto& entry : TEXT_FRAMES) {
            const auto value = metadata.texts.constFind(QString::fromLatin1(entry.key));
            if (value == metadata.texts.cend()) {
                continue;
            }
            // ID3v2 allows one text frame of each id.
            tag->removeFrames(entry.frame_id);
            auto* frame = new TagLib::ID3v2::TextIdentificationFrame(entry.frame_id, TagLib::String::UTF8);
            frame->setText(to_taglib(*value));
            tag->addFrame(frame);
        }
        if (metadata.cover_art) {
            const CoverArt& cover = *metadata.cover_art;
            const TagLib::String description = to_taglib(cover.desc);
            // One picture per description: ours is replaced where it stands, so
            // a front cover that came first stays first; other pictures remain.
            TagLib::ID3v2::AttachedPictureFrame* target = nullptr;
            const TagLib::ID3v2::FrameList pictures = tag->frameList("APIC");
            for (TagLib::ID3v2::Frame* frame : pictures) {
                auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
                if (picture == nullptr || picture->description() != description) {
                    continue;
                }
                if (target == nullptr) {
                    target = picture;
                } else {
                    tag->removeFrame(frame);
                }
            }
            if (target == nullptr) {
                target = new TagLib::ID3v2::AttachedPictureFrame;
                tag->addFrame(target);
            }
            fill_picture_frame(*target, cover);
        }
        set_extra_fields(*tag, metadata);
        // Only the ID3v2 chunk is rewritten: the INFO list and the audio stay
        // byte for byte, and TagLib keeps the RIFF size in step.
        if (!file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3)) {
            throw TagError{QStringLiteral("the tag could not be saved")};
        }
    });
}

void write_info_list(const QString& wav_file_path, const TrackMetadata& metadata)
{
    edit_wav_file(wav_file_path, [&](TagLib::RIFF::WAV::File& file) {
        TagLib::RIFF::Info::Tag* info = file.InfoTag();
        if (info == nullptr) {
            throw TagError{QStringLiteral("no INFO list could be made for the file")};
        }
        const auto set = [&](const QString& name_or_key, const QString& text) {
            // INFO has no empty entries: TagLib drops a field set to nothing.
            if (const std::optional<QByteArray> id = info_id_for(name_or_key); id && !text.isEmpty()) {
                info->setFieldText(TagLib::ByteVector(id->constData(), 4), to_taglib(text));
            }
        };
        for (auto text = metadata.texts.cbegin(); text != metadata.texts.cend(); ++text) {
            set(text.key(), text.value());
        }
        for (auto field = metadata.extra_fields.cbegin(); field != metadata.extra_fields.cend(); ++field) {
            set(field.key(), field.value().join(QStringLiteral("; ")));
        }
        // TagLib replaces the INFO list by one at the end of the file, behind the
        // ID3v2 chunk; the audio and the other chunks keep their bytes.
        if (!file.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripNone, TagLib::ID3v2::v3)) {
            throw TagError{QStringLiteral("the INFO list could not be saved")};
        }
    });
}

// Runs `work`; a failure is printed as `warning` followed by its
// description, and gives false.
template <typename Work>
bool reporting_failure(const RunContext& ctx, const char* warning, Work&& work)
{
    try {
        work();
        return true;
    } catch (const TagError& error) {
        ctx.print_line(QString::fromLatin1(warning) + error.description);
    } catch (const std::exception& error) {
        ctx.print_line(QString::fromLatin1(warning) + QString::fromUtf8(error.what()));
    }
    return false;
}

}  // namespace

TrackMetadata _read_wav_metadata(const QString& wav_file_path, const RunContext& ctx)
{
    TrackMetadata result = _read_riff_info_chunk(wav_file_path, ctx);
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        return result;
    }
    reporting_failure(ctx, "Warning: Could not read ID3v2 tags from WAV: ", [&] { read_id3v2_tag(wav_file_path, result); });
    join_totals(result);
    return result;
}

bool _write_id3v2_to_wav(const QString& wav_file_path, const TrackMetadata& metadata, const RunContext& ctx)
{
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        return false;
    }
    return reporting_failure(ctx, "Warning: Could not write ID3v2 tags to WAV: ",
                             [&] { write_id3v2_tag(wav_file_path, metadata); });
}

bool write_riff_info_to_wav(const QString& wav_file_path, const TrackMetadata& metadata, const RunContext& ctx)
{
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        return false;
    }
    return reporting_failure(ctx, "Warning: Could not write RIFF INFO to WAV: ",
                             [&] { write_info_list(wav_file_path, metadata); });
}

QString wav_tag_edit_refusal(const QString& wav_file_path)
{
    try {
        QFile file(wav_file_path);
        require_riff_wave(file);
        require_chunks_within_file(file);
    } catch (const TagError& error) {
        return error.description;
    }
    use_utf8_info_texts();
    return QString();
}

QString extra_tags_line(const TrackMetadata& metadata)
{
    return QStringLiteral("Carried %1 more field(s) and %2 more picture(s)")
        .arg(metadata.extra_fields.size())
        .arg(metadata.more_pictures.size());
}

TagCopy copy_wav_tags(const QString& source_path, const QString& target_path, bool verbose, const RunContext& ctx)
{
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        if (verbose) {
            ctx.print_line(QStringLiteral("    [METADATA] Tag library not available, metadata copy skipped"));
        }
        return TagCopy::Failed;
    }
    try {
        const TrackMetadata metadata = read_audio_file_tags(source_path, ctx);
        if (metadata.empty()) {
            if (verbose) {
                ctx.print_line(QStringLiteral("    [METADATA] No metadata found in source"));
            }
            return TagCopy::NothingToCopy;
        }
        const bool written = _write_id3v2_to_wav(target_path, metadata, ctx);
        // After the ID3v2 chunk, so that chunk is the same with or without it.
        if (written) {
            write_riff_info_to_wav(target_path, metadata, ctx);
        }
        if (verbose) {
            ctx.print_line(written ? QStringLiteral("    [METADATA] Copied %1 tags (ID3v2.3)").arg(metadata.tag_count())
                               : QStringLiteral("    [METADATA] Copy failed"));
            if (written && metadata.extra_count() > 0) {
                ctx.print_line(QStringLiteral("    [METADATA] ") + extra_tags_line(metadata));
            }
        }
        return written ? TagCopy::Copied : TagCopy::Failed;
    } catch (const std::exception& error) {
        if (verbose) {
            ctx.print_line(QStringLiteral("    [METADATA] Copy failed: ") + QString::fromUtf8(error.what()));
        }
    }
    return TagCopy::Failed;
}

bool simple_metadata_copy(const QString& source_path, const QString& target_path, bool verbose, const RunContext& ctx)
{
    return copy_wav_tags(source_path, target_path, verbose, ctx) == TagCopy::Copied;
}

}  // namespace tonvale
