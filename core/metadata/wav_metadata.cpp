#include "metadata/wav_metadata.h"

#include "base/output_sink.h"
#include "metadata/riff_info.h"

#include <QFile>
#include <QtEndian>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <exception>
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

QString to_qstring(const TagLib::String& text)
{
    return QString::fromStdString(text.to8Bit(true));
}

TagLib::String to_taglib(const QString& text)
{
    return TagLib::String(text.toStdString(), TagLib::String::UTF8);
}

QByteArray to_bytes(const TagLib::ByteVector& bytes)
{
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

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

void read_id3v2_tag(const QString& wav_file_path, TrackMetadata& result)
{
    {
        QFile file(wav_file_path);
        require_riff_wave(file);
    }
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
    for (const TagLib::ID3v2::Frame* frame : tag->frameList()) {
        const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (picture == nullptr) {
            continue;
        }
        result.cover_art = CoverArt{
            .data = to_bytes(picture->picture()),
            .mime = to_qstring(picture->mimeType()),
            .type = int(picture->type()),
            .desc = to_qstring(picture->description()),
        };
        break;
    }
}

void write_id3v2_tag(const QString& wav_file_path, const TrackMetadata& metadata)
{
    {
        QFile file(wav_file_path);
        require_riff_wave(file);
        require_chunks_within_file(file);
    }
    const TagLibFileName name(wav_file_path);
    TagLib::RIFF::WAV::File file(name, false);
    if (!file.isValid()) {
        throw TagError{QStringLiteral("file cannot be opened as a WAV file")};
    }
    if (file.readOnly()) {
        throw TagError{QStringLiteral("file is not writable")};
    }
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
        target->setTextEncoding(TagLib::String::UTF8);
        target->setMimeType(to_taglib(cover.mime));
        target->setType(TagLib::ID3v2::AttachedPictureFrame::Type(cover.type));
        target->setDescription(description);
        target->setPicture(TagLib::ByteVector(cover.data.constData(), unsigned(cover.data.size())));
    }
    // Only the ID3v2 chunk is rewritten: the INFO list and the audio stay
    // byte for byte, and TagLib keeps the RIFF size in step.
    if (!file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3)) {
        throw TagError{QStringLiteral("the tag could not be saved")};
    }
}

}  // namespace

TrackMetadata _read_wav_metadata(const QString& wav_file_path)
{
    TrackMetadata result = _read_riff_info_chunk(wav_file_path);
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        return result;
    }
    try {
        read_id3v2_tag(wav_file_path, result);
    } catch (const TagError& error) {
        print_line(QStringLiteral("Warning: Could not read ID3v2 tags from WAV: ") + error.description);
    } catch (const std::exception& error) {
        print_line(QStringLiteral("Warning: Could not read ID3v2 tags from WAV: ") + QString::fromUtf8(error.what()));
    }
    return result;
}

bool _write_id3v2_to_wav(const QString& wav_file_path, const TrackMetadata& metadata)
{
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        return false;
    }
    try {
        write_id3v2_tag(wav_file_path, metadata);
        return true;
    } catch (const TagError& error) {
        print_line(QStringLiteral("Warning: Could not write ID3v2 tags to WAV: ") + error.description);
    } catch (const std::exception& error) {
        print_line(QStringLiteral("Warning: Could not write ID3v2 tags to WAV: ") + QString::fromUtf8(error.what()));
    }
    return false;
}

bool simple_metadata_copy(const QString& source_path, const QString& target_path, bool verbose)
{
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        if (verbose) {
            print_line(QStringLiteral("    [METADATA] Tag library not available, metadata copy skipped"));
        }
        return false;
    }
    try {
        const TrackMetadata metadata = _read_wav_metadata(source_path);
        if (metadata.empty()) {
            if (verbose) {
                print_line(QStringLiteral("    [METADATA] No metadata found in source"));
            }
            return false;
        }
        const bool written = _write_id3v2_to_wav(target_path, metadata);
        if (verbose) {
            print_line(written ? QStringLiteral("    [METADATA] Copied %1 tags (ID3v2.3)").arg(metadata.tag_count())
                               : QStringLiteral("    [METADATA] Copy failed"));
        }
        return written;
    } catch (const std::exception& error) {
        if (verbose) {
            print_line(QStringLiteral("    [METADATA] Copy failed: ") + QString::fromUtf8(error.what()));
        }
    }
    return false;
}

}  // namespace tonvale
