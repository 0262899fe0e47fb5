#include "conversion/input_conversion.h"

#include "base/audio_file.h"
#include "base/ffmpeg_runner.h"
#include "base/file_operations.h"
#include "base/output_sink.h"
#include "conversion/input_format.h"
#include "metadata/tag_properties.h"
#include "metadata/wav_metadata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <taglib/mp4atom.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>
#include <taglib/tfilestream.h>

#include <exception>
#include <stdexcept>

namespace tonvale {

namespace {

constexpr int CONVERSION_TIMEOUT_SECONDS = 120;

struct Mp4TextAtom {
    const char* atom;  // Latin-1: "\251" is the © byte 0xA9 of iTunes atom names
    const char* key;
};

constexpr Mp4TextAtom MP4_TEXT_ATOMS[] = {
    {"\251nam", "title"}, {"\251ART", "artist"},   {"\251alb", "album"},       {"\251day", "date"},
    {"\251wrt", "composer"}, {"aART", "albumartist"},
};

struct ConversionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "3" or "3/12": a total of 0 means none is known.
QString number_pair_text(const TagLib::MP4::Item::IntPair& pair)
{
    return pair.second > 0 ? QStringLiteral("%1/%2").arg(pair.first).arg(pair.second) : QString::number(pair.first);
}

QString mime_from_image_bytes(const QByteArray& data)
{
    if (data.startsWith("\x89PNG"))
        return QStringLiteral("image/png");
    // FF D8 is JPEG, and so is labelled whatever else we cannot tell.
    return QStringLiteral("image/jpeg");
}

// TagLib reports a numeric "gnre" atom as a "©gen" text of its own, and
// keeps whichever of the two came first. Only a genre stored as text
// counts here, so the "©gen" atom's first data payload is read directly.
std::optional<QString> text_genre(TagLib::MP4::File& file)
{
    TagLib::MP4::Atoms atoms(&file);
    TagLib::MP4::Atom* ilst = atoms.find("moov", "udta", "meta", "ilst");
    TagLib::MP4::Atom* genre = ilst ? ilst->find("\251gen") : nullptr;
    if (genre == nullptr || genre->length <= 8)
        return std::nullopt;
    file.seek(genre->offset + 8);
    const TagLib::ByteVector body = file.readBlock(static_cast<unsigned long>(genre->length - 8));
    // Each value is a "data" atom: size, "data", type, locale, payload.
    unsigned int position = 0;
    while (position + 16 <= body.size()) {
        const unsigned int size = body.toUInt(position, true);
        if (size < 8 || position + size > body.size())
            break;
        if (size >= 16 && body.mid(position + 4, 4) == "data")
            return QString::fromUtf8(body.data() + position + 16, qsizetype(size - 16));
        position += size;
    }
    return std::nullopt;
}

// Reserves the temporary name by creating the file, so that two inputs of
// one run with the same stem (a.flac beside a.m4a, or equal names in two
// folders) never overwrite each other's audio: a later one gets
// "{stem}_2_temp.wav" and so on, still starting with the stem and ending in
// "_temp.wav" for the output names derived from it.
QString reserve_temp_path(const QString& input_path, const QString& temp_dir)
{
    const QDir dir(temp_dir);
    if (temp_dir.isEmpty() || !dir.exists())
        throw ConversionError(QStringLiteral("temporary folder not found: %1").arg(temp_dir).toStdString());
    const QString name = temp_wav_name(input_path);
    const QString stem = name.chopped(int(qstrlen("_temp.wav")));
    for (int n = 1; n < 10000; ++n) {
        const QString candidate =
            dir.absoluteFilePath(n == 1 ? name : fit_file_name(stem, QStringLiteral("_%1_temp.wav").arg(n)));
        QFile file(candidate);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return candidate;
        if (!file.exists())
            throw ConversionError(QStringLiteral("cannot create %1: %2").arg(candidate, file.errorString()).toStdString());
    }
    throw ConversionError(QStringLiteral("no free temporary name for %1").arg(name).toStdString());
}

QString describe_run_failure(const ProcessResult& run)
{
    switch (run.status) {
    case RunStatus::TimedOut:
        return QStringLiteral("FFmpeg timed out after %1 s").arg(CONVERSION_TIMEOUT_SECONDS);
    case RunStatus::NotFound:
        return QStringLiteral("FFmpeg not found: ") + get_ffmpeg_path();
    case RunStatus::Stopped:
        return QStringLiteral("FFmpeg was stopped");
    default:
        return QStringLiteral("FFmpeg could not be started: ") + run.error_text;
    }
}

// Runs FFmpeg; anything but a finished child is a conversion error.
ProcessResult run_ffmpeg_checked(const QStringList& arguments)
{
    ProcessResult run = run_ffmpeg(arguments, CONVERSION_TIMEOUT_SECONDS);
    if (run.status != RunStatus::Finished)
        throw ConversionError(describe_run_failure(run).toStdString());
    return run;
}

// FFmpeg's sample format names, planar or not, with the bits actually used
// when they are fewer than the container's: "s16", "fltp", "s32p (24 bit)".
const QRegularExpression& sample_format_pattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(^(u8|s16|s32|s64|flt|dbl)p?(?:\s*\((\d+) bit\))?$)"));
    return pattern;
}

struct InputKind {
    const char* tag;  // "FLAC" or "M4A"
    TrackMetadata (*read_tags)(const QString&);
};

std::optional<QString> convert_to_temp_wav(const QString& input_path, const QString& temp_dir, bool verbose,
                                           const InputKind& kind, const RunContext& ctx, QString* decoding_errors,
                                           InputFormat* format)
{
    if (decoding_errors)
        decoding_errors->clear();
    const QString prefix = QStringLiteral("    [%1] ").arg(QLatin1String(kind.tag));
    const auto say = [&](const QString& text) {
        if (verbose)
            ctx.print_line(prefix + text);
    };

    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        say(QStringLiteral("TagLib not available - cannot convert %1").arg(QLatin1String(kind.tag)));
        return std::nullopt;
    }

    std::optional<QString> temp_path;
    try {
        temp_path = reserve_temp_path(input_path, temp_dir);
        // Absolute paths begin with a slash or a drive, so FFmpeg never takes
        // a file named "-x.flac" for an option.
        const QString source = QFileInfo(input_path).absoluteFilePath();

        // Left to itself FFmpeg writes 16-bit PCM into a ".wav" and cuts a
        // 24-bit or float source down without dither; the codec follows the
        // decoder's sample format instead.
        const ProcessResult probe = run_ffmpeg_checked({QStringLiteral("-hide_banner"), QStringLiteral("-i"), source});
        const QString stream_info = decode_output(probe.standard_error);
        const std::optional<QString> sample_format = first_audio_sample_format(stream_info);
        // No audio stream seen: the conversion below fails and says so.
        const QString codec = sample_format ? wav_codec_for_sample_format(*sample_format) : QStringLiteral("pcm_f32le");

        // The checksums of FLAC frames are checked only when asked for; a
        // damaged file otherwise decodes with clicks and no word about it.
        const ProcessResult run = run_ffmpeg_checked({QStringLiteral("-y"), QStringLiteral("-v"), QStringLiteral("error"),
                                                      QStringLiteral("-err_detect"), QStringLiteral("crccheck"),
                                                      QStringLiteral("-i"), source, QStringLiteral("-c:a"), codec,
                                                      *temp_path});
        if (run.exit_code != 0) {
            say(QStringLiteral("FFmpeg conversion failed"));
            QFile::remove(*temp_path);
            return std::nullopt;
        }
        if (format) {
            // The stream as FFmpeg named it, with the channels and the length
            // of what it decoded.
            *format = format_from_stream_info(stream_info).value_or(InputFormat{});
            // Nothing learnt without a stream line: the report probes the input then.
            SF_INFO info{};
            if (const SndfileHandle decoded = open_sound_file(*temp_path, SFM_READ, &info); decoded && info.samplerate > 0) {
                format->channels = info.channels;
                format->duration_seconds = static_cast<double>(info.frames) / info.samplerate;
            }
        }
        // FFmpeg decoded the file but said what was wrong with its audio on
        // the way: the file still counts, and the user hears about it. What
        // it says of a cover picture is not about the sound.
        const QString audio_decoder = QStringLiteral("[%1 @ ").arg(first_audio_codec(stream_info).value_or(QString()));
        QStringList errors;
        for (const QString& line : decode_output(run.standard_error).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (line.startsWith(audio_decoder) || line.startsWith(QLatin1String("Error while decoding")))
                errors << line;
        if (!errors.isEmpty()) {
            say(QStringLiteral("Warning: %1 has decoding errors (%2 reported, first: %3); the converted audio "
                                        "may contain clicks or gaps")
                             .arg(QFileInfo(input_path).fileName())
                             .arg(errors.size())
                             .arg(errors.first().trimmed()));
            // The decoder's own words, without its "[flac @ 0x…]" head.
            static const QRegularExpression head(QStringLiteral("^\\[[^\\]]*\\]\\s*"));
            if (decoding_errors)
                *decoding_errors = QStringLiteral("%1 decoding error%2, first: %3")
                                       .arg(errors.size())
                                       .arg(errors.size() == 1 ? QString() : QStringLiteral("s"))
                                       .arg(errors.first().trimmed().remove(head));
        }
    } catch (const std::exception& error) {
        say(QStringLiteral("Conversion error: ") + QString::fromUtf8(error.what()));
        if (temp_path)
            QFile::remove(*temp_path);
        return std::nullopt;
    }

    // The audio is there; missing tags never cost the file.
    try {
        const TrackMetadata metadata = kind.read_tags(input_path);
        if (!metadata.empty()) {
            _write_id3v2_to_wav(*temp_path, metadata, ctx);
            say(QStringLiteral("Converted with metadata: %1 tags").arg(metadata.tag_count()));
            if (metadata.extra_count() > 0) {
                say(extra_tags_line(metadata));
            }
        }
    } catch (const std::exception& error) {
        say(QStringLiteral("Metadata copy failed: ") + QString::fromUtf8(error.what()));
    }
    return temp_path;
}

}  // namespace

QString temp_wav_name(const QString& input_path)
{
    const QString name = QFileInfo(input_path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Fitted to the file system's limit, with room for the trimmed copy's
    // "_trimmed" as well.
    return fit_file_name(dot >= 0 ? name.left(dot) : name, QStringLiteral("_temp.wav"), qstrlen("_trimmed"));
}

QString wav_codec_for_sample_format(const QString& sample_format)
{
    const QRegularExpressionMatch match = sample_format_pattern().match(sample_format.trimmed());
    const QString base = match.captured(1);
    if (!match.hasMatch() || base == QLatin1String("flt") || base == QLatin1String("dbl"))
        return QStringLiteral("pcm_f32le");
    // "(24 bit)" tells how much of a 32-bit container the source really uses.
    const int bits = match.hasCaptured(2) ? match.captured(2).toInt() : base.mid(1).toInt();
    if (bits <= 16)
        return QStringLiteral("pcm_s16le");
    if (bits <= 24)
        return QStringLiteral("pcm_s24le");
    return QStringLiteral("pcm_s32le");
}

std::optional<QString> first_audio_codec(const QString& ffmpeg_stream_info)
{
    // Stream lines begin with their number; a tag's value may hold the same words.
    static const QRegularExpression audio(QStringLiteral(R"(^\s*Stream #\d+:\d+.*?: Audio: ([A-Za-z0-9_]+))"),
                                          QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = audio.match(ffmpeg_stream_info);
    return match.hasMatch() ? std::optional<QString>(match.captured(1)) : std::nullopt;
}

std::optional<QString> first_audio_sample_format(const QString& ffmpeg_stream_info)
{
    static const QRegularExpression stream_line(QStringLiteral(R"(^\s*Stream #\d+:\d+)"));
    for (const QString& line : ffmpeg_stream_info.split(QLatin1Char('\n'))) {
        const qsizetype audio = line.indexOf(QLatin1String(": Audio: "));
        if (audio < 0 || !stream_line.match(line).hasMatch())
            continue;
        // "flac, 96000 Hz, stereo, s32 (24 bit)" and the like
        for (const QString& field : line.mid(audio + 9).split(QLatin1String(", "))) {
            if (sample_format_pattern().match(field.trimmed()).hasMatch())
                return field.trimmed();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

TrackMetadata read_m4a_metadata(const QString& m4a_path)
{
    const TagLibFileName name(m4a_path);
    TagLib::FileStream stream(name, true);
    if (!stream.isOpen())
        fail_reading_tags(QStringLiteral("MP4"), m4a_path);
    TagLib::MP4::File file(&stream, false);
    const TagLib::MP4::Tag* tag = file.isValid() ? file.tag() : nullptr;
    if (tag == nullptr)
        fail_reading_tags(QStringLiteral("MP4"), m4a_path);

    TrackMetadata metadata;
    const TagLib::MP4::ItemMap& items = tag->itemMap();
    const auto item = [&](const char* atom) -> const TagLib::MP4::Item* {
        const auto found = items.find(TagLib::String(atom, TagLib::String::Latin1));
        return found != items.end() && found->second.isValid() ? &found->second : nullptr;
    };
    for (const auto& row : MP4_TEXT_ATOMS) {
        if (const auto* value = item(row.atom); value && !value->toStringList().isEmpty())
            metadata.texts.insert(QString::fromLatin1(row.key), to_qstring(value->toStringList().front()));
    }
    if (const std::optional<QString> genre = text_genre(file))
        metadata.texts.insert(QStringLiteral("genre"), *genre);
    if (const auto* track = item("trkn"))
        metadata.texts.insert(QStringLiteral("tracknumber"), number_pair_text(track->toIntPair()));
    if (const auto* disc = item("disk"))
        metadata.texts.insert(QStringLiteral("discnumber"), number_pair_text(disc->toIntPair()));
    // covr keeps neither picture types nor descriptions: the first image is
    // the front cover, the others are "other" (0).
    if (const auto* covers = item("covr")) {
        for (const TagLib::MP4::CoverArt& cover : covers->toCoverArtList()) {
            const QByteArray data = to_bytes(cover.data());
            CoverArt art{.data = data, .mime = mime_from_image_bytes(data), .type = 3, .desc = QString()};
            if (metadata.cover_art) {
                art.type = 0;
                metadata.more_pictures.append(std::move(art));
            } else {
                metadata.cover_art = std::move(art);
            }
        }
    }
    add_extra_fields(tag->properties(), metadata);
    // Freeform atoms TagLib has no property name for ("----:com.apple.iTunes:MOOD").
    TagLib::PropertyMap freeform;
    for (const auto& [atom, value] : items) {
        if (const std::optional<QString> name = property_for_freeform_atom(atom);
            name && !metadata.extra_fields.contains(*name)) {
            freeform.replace(to_taglib(*name), value.toStringList());
        }
    }
    add_extra_fields(freeform, metadata);
    join_totals(metadata);
    return metadata;
}

std::optional<QString> convert_flac_to_temp_wav(const QString& flac_path, const QString& temp_dir, bool verbose,
                                                const RunContext& ctx, QString* decoding_errors, InputFormat* format)
{
    return convert_to_temp_wav(flac_path, temp_dir, verbose, InputKind{"FLAC", &read_flac_metadata}, ctx,
                               decoding_errors, format);
}

std::optional<QString> convert_m4a_to_temp_wav(const QString& m4a_path, const QString& temp_dir, bool verbose,
                                               const RunContext& ctx, QString* decoding_errors, InputFormat* format)
{
    return convert_to_temp_wav(m4a_path, temp_dir, verbose, InputKind{"M4A", &read_m4a_metadata}, ctx,
                               decoding_errors, format);
}

}  // namespace tonvale
