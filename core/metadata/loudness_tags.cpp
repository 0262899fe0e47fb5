/*
 * Stores and reads back the four loudness figures of a WAV, FLAC or M4A file. The public functions
 * pick a container by suffix and hand over to one writer or reader for it. Each writer opens the
 * file, removes earlier figures under the four names, adds the texts that loudness_texts formats,
 * and saves once at the end. Helpers report trouble by throwing LoudnessTagError; the public
 * writer turns it into a warning, and the public reader into an empty map.
 */
#include "metadata/loudness_tags.h"

#include "base/number_format.h"
#include "base/output_sink.h"
#include "metadata/tag_properties.h"
#include "metadata/track_metadata.h"
#include "metadata/wav_metadata.h"

#include <QDir>
#include <QFileInfo>

#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <cmath>
#include <exception>
#include <utility>
#include <vector>

namespace tonvale {

QString loudness_gain_text(double db)
{
    // -0.004 is formatted as "-0.00 dB" and loses its sign below; -0.006 becomes "-0.01 dB" and
    // keeps it.
    const QString text = cformat("%.2f dB", db);
    // A gain that rounds to nothing has no sign, from whichever side it came.
    return text == QLatin1String("-0.00 dB") ? QStringLiteral("0.00 dB") : text;
}

QString loudness_peak_text(double linear)
{
    // A peak above full scale is not clamped: 1.25 is written as "1.250000".
    return cformat("%.6f", linear);
}

double replaygain_from_lufs(double lufs)
{
    // A loud track at -9.48 LUFS gets -18 - (-9.48) = -8.52 dB; a quiet one at -23 LUFS gets +5
    // dB.
    return LOUDNESS_TAG_REFERENCE_LUFS - lufs;
}

double linear_from_db(double db)
{
    // The divisor is 20 because the result is an amplitude, not a power: -0.5 dB gives about
    // 0.944061 and 0 dB gives 1.0.
    return std::pow(10.0, db / 20.0);
}

namespace {

// The names in upper case, as the tags are keyed for our callers; the M4A
// atoms carry them in lower case.
constexpr const char* TRACK_GAIN = "REPLAYGAIN_TRACK_GAIN";
constexpr const char* TRACK_PEAK = "REPLAYGAIN_TRACK_PEAK";
constexpr const char* ALBUM_GAIN = "REPLAYGAIN_ALBUM_GAIN";
constexpr const char* ALBUM_PEAK = "REPLAYGAIN_ALBUM_PEAK";
// Matching and removal both go by this list, so a name that loudness_texts writes must also stand
// here, or old copies of it would survive a rewrite.
constexpr const char* LOUDNESS_NAMES[] = {TRACK_GAIN, TRACK_PEAK, ALBUM_GAIN, ALBUM_PEAK};

// The mean of the freeform atoms that players read these names under.
const TagLib::String ITUNES_FREEFORM = "----:com.apple.iTunes:";

// Not derived from std::exception, so the public functions need a catch clause of its own for it.
struct LoudnessTagError {
    QString description;
};

enum class FileKind { Wav, Flac, M4a, Other };

FileKind kind_of(const QString& path)
{
    // The suffix alone decides, in any case; the content is first checked when TagLib opens the
    // file.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("wav"))
        return FileKind::Wav;
    if (suffix == QLatin1String("flac"))
        return FileKind::Flac;
    if (suffix == QLatin1String("m4a"))
        return FileKind::M4a;
    return FileKind::Other;
}

// Whether `name`, in whatever case, is one of the four names; their
// upper-case form in `upper`.
bool is_loudness_name(const TagLib::String& name, TagLib::String* upper = nullptr)
{
    const TagLib::String upper_name = name.upper();
    for (const char* known : LOUDNESS_NAMES) {
        // `upper` is written on a match only; otherwise it keeps what the caller had in it.
        if (upper_name == known) {
            if (upper != nullptr)
                *upper = upper_name;
            return true;
        }
    }
    return false;
}

// The texts to store, in the order they are written: the track's, then
// the album's where given.
std::vector<std::pair<TagLib::String, TagLib::String>> loudness_texts(const LoudnessTagValues& values)
{
    std::vector<std::pair<TagLib::String, TagLib::String>> texts;
    texts.emplace_back(TRACK_GAIN, to_taglib(loudness_gain_text(values.track_gain_db)));
    texts.emplace_back(TRACK_PEAK, to_taglib(loudness_peak_text(values.track_peak)));
    // Gain and peak are tested separately, so one album figure can be stored without the other.
    if (values.album_gain_db)
        texts.emplace_back(ALBUM_GAIN, to_taglib(loudness_gain_text(*values.album_gain_db)));
    if (values.album_peak)
        texts.emplace_back(ALBUM_PEAK, to_taglib(loudness_peak_text(*values.album_peak)));
    return texts;
}

// The freeform atom's name after its mean ("----:com.apple.iTunes:NAME"),
// or nothing for other atoms.
std::optional<TagLib::String> freeform_name(const TagLib::String& atom)
{
    if (!atom.startsWith("----:"))
        return std::nullopt;
    // The prefix just checked contains a colon, so rfind always finds one. In
    // "----:com.apple.iTunes:replaygain_track_gain" the last colon is at index 21, and the name
    // starts at 22.
    const int colon = atom.rfind(":");
    return atom.substr(static_cast<unsigned>(colon) + 1);
}

// The tag belongs to `file`: the pointer must not be used after the file object is gone. The same
// holds for m4a_tag.
TagLib::ID3v2::Tag* wav_id3v2_tag(TagLib::RIFF::WAV::File& file)
{
    if (!file.isValid())
        throw LoudnessTagError{QStringLiteral("file cannot be opened as a WAV file")};
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
    if (tag == nullptr)
        throw LoudnessTagError{QStringLiteral("no ID3v2 tag could be made for the file")};
    return tag;
}

TagLib::MP4::Tag* m4a_tag(TagLib::MP4::File& file)
{
    if (!file.isValid())
        throw LoudnessTagError{QStringLiteral("file cannot be opened as an M4A file")};
    TagLib::MP4::Tag* tag = file.tag();
    if (tag == nullptr)
        throw LoudnessTagError{QStringLiteral("the file has no MP4 metadata")};
    return tag;
}

void refuse_unfit_wav(const QString& path)
{
    if (const QString refusal = wav_tag_edit_refusal(path); !refusal.isEmpty())
        throw LoudnessTagError{refusal};
}

void write_wav_tags(const QString& path, const LoudnessTagValues& values)
{
    // Comes before the file is opened for writing, so a refused file is never touched by TagLib.
    refuse_unfit_wav(path);
    const TagLibFileName name(path);
    TagLib::RIFF::WAV::File file(name, false);
    TagLib::ID3v2::Tag* tag = wav_id3v2_tag(file);
    if (file.readOnly())
        throw LoudnessTagError{QStringLiteral("file is not writable")};
    // A copy of the list: removing a frame changes the tag's own.
    const TagLib::ID3v2::FrameList user_texts = tag->frameList("TXXX");
    for (TagLib::ID3v2::Frame* frame : user_texts) {
        // frameList returns base-class pointers, and the description is reachable only through the
        // cast. Frames with other descriptions stay. removeFrame also deletes the frame, so `text`
        // must not be used after it.
        const auto* text = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
        if (text != nullptr && is_loudness_name(text->description()))
            tag->removeFrame(frame);
    }
    // The texts are plain ASCII: Latin-1 frames read alike in every reader.
    for (const auto& [description, text] : loudness_texts(values))
        tag->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(description, TagLib::StringList(text),
                                                                     TagLib::String::Latin1));
    // Only the ID3v2 chunk is rewritten: the INFO list and the audio keep
    // their bytes, as with every other tag this program writes into WAV files.
    if (!file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3))
        throw LoudnessTagError{QStringLiteral("the tag could not be saved")};
}

void write_m4a_tags(const QString& path, const LoudnessTagValues& values)
{
    const TagLibFileName name(path);
    TagLib::MP4::File file(name, false);
    TagLib::MP4::Tag* tag = m4a_tag(file);
    if (file.readOnly())
        throw LoudnessTagError{QStringLiteral("file is not writable")};
    // Under any mean: a reader that found one of these names elsewhere
    // would take a figure that no longer holds.
    const TagLib::MP4::ItemMap items = tag->itemMap();
    // The loop runs over the copy in `items`, so removing an atom from the tag does not disturb
    // the iteration.
    for (const auto& [atom, item] : items) {
        if (const auto name_part = freeform_name(atom); name_part && is_loudness_name(*name_part))
            tag->removeItem(atom);
    }
    // Names are lowered by way of QString, giving keys such as
    // "----:com.apple.iTunes:replaygain_track_gain". setItem alone would replace just that exact
    // key, which is why other spellings are removed above.
    for (const auto& [upper_name, text] : loudness_texts(values))
        tag->setItem(ITUNES_FREEFORM + to_taglib(to_qstring(upper_name).toLower()),
                     TagLib::MP4::Item(TagLib::StringList(text)));
    if (!file.save())
        throw LoudnessTagError{QStringLiteral("the file could not be saved")};
}

void write_flac_tags(const QString& path, const LoudnessTagValues& values)
{
    const TagLibFileName name(path);
    TagLib::FLAC::File file(name, false);
    if (!file.isValid())
        throw LoudnessTagError{QStringLiteral("file cannot be opened as a FLAC file")};
    if (file.readOnly())
        throw LoudnessTagError{QStringLiteral("file is not writable")};
    // Vorbis field names are case-insensitive, and TagLib keeps them in
    // upper case: removing the upper-case name removes every spelling.
    TagLib::Ogg::XiphComment* comment = file.xiphComment(true);
    // All four names go, even when `values` has no album figures, so that old album values cannot
    // remain beside new track values.
    for (const char* known : LOUDNESS_NAMES)
        comment->removeFields(known);
    // false appends instead of replacing; since the fields were cleared above, each name ends up
    // with one value.
    for (const auto& [field, text] : loudness_texts(values))
        comment->addField(field, text, false);
    if (!file.save())
        throw LoudnessTagError{QStringLiteral("the file could not be saved")};
}

void add_read_text(std::map<QString, QString>& found, const TagLib::String& upper_name, const TagLib::StringList& texts)
{
    // Only the first text counts, and an empty list leaves the name out. When a name turns up
    // again in the same file, the later entry overwrites the earlier one.
    if (!texts.isEmpty())
        found.insert_or_assign(to_qstring(upper_name), to_qstring(texts.front()));
}

std::map<QString, QString> read_wav_tags(const QString& path)
{
    std::map<QString, QString> found;
    // Throws for a file that the writer would refuse; read_loudness_tags turns that into an empty
    // map.
    refuse_unfit_wav(path);
    const TagLibFileName name(path);
    TagLib::RIFF::WAV::File file(name, false);
    // ID3v2Tag() hands out a tag object even when the file holds none, so its presence is asked
    // for separately.
    if (!file.isValid() || !file.hasID3v2Tag())
        return found;
    for (const TagLib::ID3v2::Frame* frame : wav_id3v2_tag(file)->frameList("TXXX")) {
        const auto* text = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
        TagLib::String upper;
        if (text == nullptr || !is_loudness_name(text->description(), &upper))
            continue;
        // TagLib lists the description as the first field.
        TagLib::StringList fields = text->fieldList();
        // For fields "REPLAYGAIN_TRACK_GAIN", "-8.52 dB" the description is dropped, so that
        // add_read_text takes "-8.52 dB" as the first text.
        if (!fields.isEmpty() && fields.front() == text->description())
            fields.erase(fields.begin());
        add_read_text(found, upper, fields);
    }
    return found;
}

std::map<QString, QString> read_flac_tags(const QString& path)
{
    std::map<QString, QString> found;
    const TagLibFileName name(path);
    TagLib::FLAC::File file(name, false);
    // false means that no comment is created for a file without one; null then covers both that
    // case and an invalid file.
    const TagLib::Ogg::XiphComment* comment = file.isValid() ? file.xiphComment(false) : nullptr;
    if (comment == nullptr)
        return found;
    for (const auto& [field, texts] : comment->fieldListMap()) {
        TagLib::String upper;
        if (is_loudness_name(field, &upper))
            add_read_text(found, upper, texts);
    }
    return found;
}

std::map<QString, QString> read_m4a_tags(const QString& path)
{
    std::map<QString, QString> found;
    const TagLibFileName name(path);
    TagLib::MP4::File file(name, false);
    // m4a_tag throws for an invalid file, where the FLAC reader returns an empty map; callers of
    // read_loudness_tags see the same result.
    for (const auto& [atom, item] : m4a_tag(file)->itemMap()) {
        TagLib::String upper;
        if (const auto name_part = freeform_name(atom); name_part && is_loudness_name(*name_part, &upper))
            add_read_text(found, upper, item.toStringList());
    }
    return found;
}

bool all_finite(const LoudnessTagValues& values)
{
    // An album figure that is not given counts as 0.0 and passes. Infinity fails as NaN does: a
    // loudness of minus infinity would give a gain of plus infinity.
    return std::isfinite(values.track_gain_db) && std::isfinite(values.track_peak)
           && std::isfinite(values.album_gain_db.value_or(0.0)) && std::isfinite(values.album_peak.value_or(0.0));
}

}  // namespace

bool write_loudness_tags(const QString& path, const LoudnessTagValues& values, const RunContext& ctx)
{
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        return false;
    }
    const auto warn = [&path, &ctx](const QString& why) {
        ctx.print_line(QStringLiteral("Warning: Could not write loudness tags to %1: %2")
                       .arg(QDir::toNativeSeparators(path), why));
        return false;
    };
    // Checked before any file is opened, so a bad figure leaves the existing tags in place.
    if (!all_finite(values))
        return warn(QStringLiteral("a loudness figure is not a number"));
    try {
        switch (kind_of(path)) {
        case FileKind::Wav:
            write_wav_tags(path, values);
            return true;
        case FileKind::Flac:
            write_flac_tags(path, values);
            return true;
        case FileKind::M4a:
            write_m4a_tags(path, values);
            return true;
        case FileKind::Other:
            // Leaves the switch for the warning below; the other cases return from inside it.
            break;
        }
        return warn(QStringLiteral("only WAV, FLAC and M4A files take them"));
    } catch (const LoudnessTagError& error) {
        return warn(error.description);
    } catch (const std::exception& error) {
        return warn(QString::fromUtf8(error.what()));
    }
}

std::map<QString, QString> read_loudness_tags(const QString& path)
{
    if constexpr (!TAG_SUPPORT_AVAILABLE) {
        return {};
    }
    // Nothing is printed on failure: a file without figures and one that cannot be read look the
    // same to the caller.
    try {
        switch (kind_of(path)) {
        case FileKind::Wav:
            return read_wav_tags(path);
        case FileKind::Flac:
            return read_flac_tags(path);
        case FileKind::M4a:
            return read_m4a_tags(path);
        case FileKind::Other:
            break;
        }
    } catch (const LoudnessTagError&) {
    } catch (const std::exception&) {
    }
    // Reached by files of another kind and after either exception; figures gathered before a throw
    // are discarded with the reader's local map.
    return {};
}

}  // namespace tonvale
