// Every field and picture of an input reaches the unified WAV file, its M4A
// copy and its CD copy, read back with TagLib and with ffprobe.

#include "run/album_run.h"

#include "base/ffmpeg_runner.h"
#include "metadata/riff_info.h"
#include "support/ffmpeg_fixtures.h"
#include "support/recording_host.h"
#include "support/riff_builder.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <map>
#include <vector>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

using Fields = std::map<QString, QString>;  // property name -> its one value

struct Picture {
    QByteArray data;
    int type;      // -1: the format keeps no type
    QString desc;  // ignored where the type is -1

    // Compares desc even where the type is -1, so both sides have to leave it empty there.
    bool operator==(const Picture&) const = default;
};

// GoogleTest finds this by argument type when a comparison fails; without it the message would be
// a dump of raw object bytes. It gives the size, not the image data.
void PrintTo(const Picture& picture, std::ostream* out)
{
    *out << "picture(" << picture.data.size() << " bytes, type " << picture.type << ", \""
         << picture.desc.toStdString() << "\")";
}

// Takes the text over as UTF-8. TagLib reads a std::string as Latin-1 by default, which would turn
// each non-ASCII letter into several wrong ones.
TagLib::String tl(const QString& text)
{
    return TagLib::String(text.toStdString(), TagLib::String::UTF8);
}

QString qt(const TagLib::String& text)
{
    return QString::fromStdString(text.to8Bit(true));
}

// The length is passed along since image data can have zero bytes in it, where a plain C string
// would end.
TagLib::ByteVector bytes_of(const QByteArray& data)
{
    return TagLib::ByteVector(data.constData(), unsigned(data.size()));
}

QByteArray bytes_of(const TagLib::ByteVector& data)
{
    return QByteArray(data.data(), qsizetype(data.size()));
}

// What TagLib reads: ID3v2 properties and APIC frames of a WAV file, or the
// MP4 properties, freeform atoms and covr images of an M4A file.
struct ReadBack {
    // The values of a field are kept as a list, so a value that was doubled or split up on the way
    // shows as a difference.
    std::map<QString, QStringList> fields;
    std::vector<Picture> pictures;
};

void add_properties(const TagLib::PropertyMap& properties, ReadBack& read)
{
    for (const auto& [name, values] : properties) {
        QStringList texts;
        for (const TagLib::String& value : values)
            texts << qt(value);
        read.fields[qt(name)] = texts;
    }
}

// Picks the reader by the file ending: a .wav path is read for its ID3v2 tag alone, not its INFO
// list, and any other path is taken as MP4. What is found is copied into Qt types, because the
// TagLib objects go away with the file at the end of the branch.
ReadBack read_with_taglib(const QString& path)
{
    ReadBack read;
    const QByteArray name = QFile::encodeName(path);
    if (path.endsWith(QLatin1String(".wav"))) {
        TagLib::RIFF::WAV::File file(name.constData());
        // ID3v2Tag() hands out a tag object even if the file has none, so the presence is asked
        // first. An empty result then fails the field checks of the caller.
        if (!file.hasID3v2Tag())
            return read;
        add_properties(file.ID3v2Tag()->properties(), read);
        for (TagLib::ID3v2::Frame* frame : file.ID3v2Tag()->frameList("APIC")) {
            const auto* picture = static_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
            read.pictures.push_back({bytes_of(picture->picture()), int(picture->type()), qt(picture->description())});
        }
    } else {
        TagLib::MP4::File file(name.constData());
        add_properties(file.tag()->properties(), read);
        // The properties leave out atoms that TagLib has no mapping for, so the raw atoms are gone
        // through as well.
        for (const auto& [atom, item] : file.tag()->itemMap()) {
            const QString atom_name = qt(atom);
            // For "----:com.apple.iTunes:SESSION", section 2 onwards is SESSION. try_emplace
            // leaves a field alone that the properties already gave.
            if (atom_name.startsWith(QLatin1String("----:com.apple.iTunes:")))
                read.fields.try_emplace(atom_name.section(u':', 2).toUpper(), qt(item.toStringList().toString("\n")));
            if (atom_name == QLatin1String("covr"))
                for (const TagLib::MP4::CoverArt& cover : item.toCoverArtList())
                    read.pictures.push_back({bytes_of(cover.data()), -1, QString()});
        }
    }
    return read;
}

// What ffprobe reads: the container's tags (keys in lower case) and the
// attached pictures, whose bytes FFmpeg copies out.
struct Probed {
    std::map<QString, QString> tags;
    std::vector<Picture> pictures;
};

Probed read_with_ffprobe(const QString& path)
{
    Probed probed;
    const ProcessResult run = run_process(
        QStringLiteral("ffprobe"),
        {"-v", "error", "-show_entries", "format_tags:stream=index,codec_type:stream_tags:stream_disposition=attached_pic",
         "-of", "json", path},
        60);
    const QJsonObject json = QJsonDocument::fromJson(run.standard_output).object();
    const QJsonObject tags = json.value(QStringLiteral("format")).toObject().value(QStringLiteral("tags")).toObject();
    // Lower case makes the names comparable: the entry id IDSC of an INFO list turns into idsc, as
    // FFPROBE_NAMES spells it.
    for (auto it = tags.begin(); it != tags.end(); ++it)
        probed.tags[it.key().toLower()] = it.value().toString();
    int video = 0;
    for (const QJsonValue& stream : json.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject s = stream.toObject();
        if (s.value(QStringLiteral("codec_type")).toString() != QLatin1String("video"))
            continue;
        // 0:v:N counts video streams only, which is how FFmpeg presents attached pictures: with
        // audio as stream 0, two covers are 0:v:0 and 0:v:1. Copied to the data format, the
        // packets come out on standard output as the unchanged image.
        const ProcessResult picture = run_ffmpeg(
            {"-v", "error", "-i", path, "-map", QStringLiteral("0:v:%1").arg(video++), "-c", "copy", "-f", "data", "-"},
            60);
        const QJsonObject stream_tags = s.value(QStringLiteral("tags")).toObject();
        // FFmpeg names the ID3v2 picture type in "comment" (an M4A cover has
        // none), the description in "title".
        const QString comment = stream_tags.value(QStringLiteral("comment")).toString();
        // Only the three types used by all_pictures are known; any other text, or none, gives -1.
        const int type = comment == QLatin1String("Other")           ? 0
                         : comment == QLatin1String("Cover (front)") ? 3
                         : comment == QLatin1String("Cover (back)")  ? 4
                                                                     : -1;
        probed.pictures.push_back({picture.standard_output, type, stream_tags.value(QStringLiteral("title")).toString()});
    }
    return probed;
}

enum class Input { Flac, AlacM4a, AacM4a, WavId3, WavInfoOnly };

// Sets up the folders a run works in and the images and lyrics that the inputs are filled with.
// make_input then builds one input file and reports the content to look for in the outputs.
class TagRoundTrip : public ::testing::Test {
protected:
    QTemporaryDir program_root;
    QTemporaryDir temp_root;
    QTemporaryDir album;
    // Declared after the directories whose paths they get, so they are destroyed first and do not
    // outlive those directories. Optional, because they are filled only in SetUp.
    std::optional<ScopedProgramDirectory> program_dir;
    std::optional<ScopedEnvironmentVariable> tmpdir;
    QByteArray front_png;
    QByteArray back_jpeg;
    QString lyrics;

    void SetUp() override
    {
        program_dir.emplace(program_root.path());
        tmpdir.emplace("TMPDIR", temp_root.path());
        // An empty text means that ffmpeg succeeded; a fatal failure in SetUp keeps the test body
        // from running without its pictures.
        ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", "testsrc=s=64x64", "-frames:v", "1", album.filePath("front.png")}),
                  QString());
        ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", "testsrc2=s=64x64", "-frames:v", "1", album.filePath("back.jpg")}),
                  QString());
        front_png = read_whole_file(album.filePath("front.png"));
        back_jpeg = read_whole_file(album.filePath("back.jpg"));
        // From here on the images live in memory only, so they survive when the test empties the
        // folder before each input.
        QFile::remove(album.filePath("front.png"));
        QFile::remove(album.filePath("back.jpg"));
        // A megabyte of lyrics with a non-ASCII line in every verse.
        const QString verse = QStringLiteral("Der Mond ist aufgegangen, die goldnen Sternlein prangen – 月が昇った\n");
        // size() counts UTF-16 units, so the loop stops at the first whole verse that reaches
        // 1,048,576 of them; as UTF-8 the text is longer still.
        while (lyrics.size() < (1 << 20))
            lyrics += verse;
    }

    // The field set every input carries as far as its format allows.
    Fields all_fields() const
    {
        // Track and disc are in the number/total form, and the outputs must show them so, whatever
        // way the input stored them. EMPTYNOTE is there to show that a field without text is not
        // dropped.
        return {
            {"TITLE", QStringLiteral("Nachtlied – 夜の歌")},
            {"ARTIST", QStringLiteral("Zoë Ångström")},
            {"ALBUM", QStringLiteral("Ünïcode ☃ Album")},
            {"DATE", QStringLiteral("2024")},
            {"GENRE", QStringLiteral("Ambient")},
            {"TRACKNUMBER", QStringLiteral("6/8")},
            {"DISCNUMBER", QStringLiteral("1/2")},
            {"ALBUMARTIST", QStringLiteral("Ensemble Ø")},
            {"COMPOSER", QStringLiteral("Søren Ærø")},
            {"COMMENT", QStringLiteral("Kommentar ✓")},
            {"COPYRIGHT", QStringLiteral("℗ 2024 Zoë Ångström")},
            {"LABEL", QStringLiteral("Étiquette Records")},
            {"ISRC", QStringLiteral("DEA123456789")},
            {"BPM", QStringLiteral("128")},
            {"LYRICS", lyrics},
            {"SESSION", QStringLiteral("Take 3 – ß")},
            {"EMPTYNOTE", QString()},
        };
    }

    // The pictures as a WAV output holds them. An M4A file keeps neither
    // types nor descriptions: its first image is the front cover, the others
    // are "other".
    std::vector<Picture> all_pictures(bool typed) const
    {
        // So the JPEG, type 4 in a typed input, is expected as 0 from an M4A input, and both
        // descriptions as empty.
        if (!typed)
            return {{front_png, 3, QString()}, {back_jpeg, 0, QString()}};
        return {{front_png, 3, QStringLiteral("Front – vorne")}, {back_jpeg, 4, QStringLiteral("Back")}};
    }

    // Makes two seconds of a 440 Hz stereo tone at 48 kHz in the album folder. The codec options
    // stand between input and path because ffmpeg applies options to the file named next.
    QString audio(const QString& name, const QStringList& codec) const
    {
        const QString path = album.filePath(name);
        QStringList arguments{"-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-ac", "2"};
        arguments << codec << path;
        EXPECT_EQ(ffmpeg_fixture(arguments), QString());
        return path;
    }

    // An input of the given format, tagged by TagLib (or FFmpeg, for the
    // INFO-only WAV), and what it holds.
    QString make_input(Input input, Fields& fields, std::vector<Picture>& pictures) const
    {
        // Starts from the full set; the cases below take out what their file does not hold, so
        // that fields and pictures end up as the expectation for the outputs.
        fields = all_fields();
        pictures = all_pictures(input == Input::Flac || input == Input::WavId3);
        TagLib::PropertyMap properties;
        for (const auto& [name, value] : fields)
            properties.insert(tl(name), TagLib::StringList(tl(value)));

        switch (input) {
        case Input::Flac: {
            const QString path = audio("flac in.flac", {"-c:a", "flac", "-sample_fmt", "s32"});
            TagLib::FLAC::File file(QFile::encodeName(path).constData());
            TagLib::Ogg::XiphComment* comment = file.xiphComment(true);
            // Clears what ffmpeg wrote by itself, such as its encoder name, so that the file has
            // just the fields that the test counts.
            comment->removeAllFields();
            // Totals in fields of their own, as FLAC taggers keep them.
            properties.replace("TRACKNUMBER", TagLib::StringList("6"));
            // The expected fields keep "6/8" and "1/2", so the run has to put the parts together
            // again: TRACKNUMBER 6 and TRACKTOTAL 8 must come out as 6/8.
            properties.replace("DISCNUMBER", TagLib::StringList("1"));
            properties.insert("TRACKTOTAL", TagLib::StringList("8"));
            properties.insert("DISCTOTAL", TagLib::StringList("2"));
            // TagLib keeps no empty Vorbis value, so a FLAC file cannot
            // bring one to us through it.
            properties.erase("EMPTYNOTE");
            fields.erase("EMPTYNOTE");
            for (const auto& [name, values] : properties)
                comment->addField(name, values.front(), false);
            for (const Picture& p : pictures) {
                // Not deleted here, since addPicture passes the ownership to the file; addFrame
                // further down does the same for the ID3v2 frame.
                auto* picture = new TagLib::FLAC::Picture;
                picture->setData(bytes_of(p.data));
                picture->setType(TagLib::FLAC::Picture::Type(p.type));
                picture->setDescription(tl(p.desc));
                // The first four bytes of the PNG signature tell the two images apart; what does
                // not start with them is the JPEG.
                picture->setMimeType(p.data.startsWith("\x89PNG") ? "image/png" : "image/jpeg");
                file.addPicture(picture);
            }
            EXPECT_TRUE(file.save());
            return path;
        }
        case Input::AlacM4a:
        case Input::AacM4a: {
            const QString path = input == Input::AlacM4a ? audio("alac in.m4a", {"-c:a", "alac"})
                                                          : audio("aac in.m4a", {"-c:a", "aac", "-b:a", "192k"});
            TagLib::MP4::File file(QFile::encodeName(path).constData());
            // setProperties returns the fields it could not store. They go in as freeform atoms
            // under the prefix that read_with_taglib looks for, so no field is missing from the
            // input.
            const TagLib::PropertyMap left = file.tag()->setProperties(properties);
            for (const auto& [name, values] : left)
                file.tag()->setItem("----:com.apple.iTunes:" + name, TagLib::MP4::Item(values));
            TagLib::MP4::CoverArtList covers;
            covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, bytes_of(front_png)));
            covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, bytes_of(back_jpeg)));
            file.tag()->setItem("covr", TagLib::MP4::Item(covers));
            EXPECT_TRUE(file.save());
            return path;
        }
        case Input::WavId3: {
            const QString path = audio("id3 in.wav", {"-c:a", "pcm_s24le"});
            TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData());
            file.ID3v2Tag()->setProperties(properties);
            for (const Picture& p : pictures) {
                auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
                frame->setPicture(bytes_of(p.data));
                frame->setType(TagLib::ID3v2::AttachedPictureFrame::Type(p.type));
                frame->setDescription(tl(p.desc));
                frame->setMimeType(p.data.startsWith("\x89PNG") ? "image/png" : "image/jpeg");
                file.ID3v2Tag()->addFrame(frame);
            }
            // Writes the ID3v2 tag only and leaves other tags in the file alone. The input is
            // version 2.4, while the log line checked below names 2.3 for the copies.
            EXPECT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4));
            return path;
        }
        case Input::WavInfoOnly:
            break;
        }
        // FFmpeg writes what INFO can hold, the track as IPRT.
        const Fields all = fields;
        // Refilled below with the eight fields of the table and no pictures; the outputs must then
        // show no picture either.
        fields.clear();
        pictures.clear();
        QStringList metadata;
        const std::pair<const char*, const char*> info_names[] = {
            {"TITLE", "title"}, {"ARTIST", "artist"}, {"ALBUM", "album"},       {"DATE", "date"},
            {"GENRE", "genre"}, {"TRACKNUMBER", "track"}, {"COMMENT", "comment"}, {"COPYRIGHT", "copyright"},
        };
        for (const auto& [property, ffmpeg_name] : info_names) {
            fields[property] = all.at(property);
            metadata << "-metadata" << QStringLiteral("%1=%2").arg(ffmpeg_name, all.at(property));
        }
        return audio("info in.wav", QStringList{"-c:a", "pcm_s16le"} + metadata);
    }
};

// ffprobe's names for the fields. FFmpeg 5.1 reads a WAV file's ID3v2 tag
// only when the file has no INFO list, so in our WAV outputs it sees the
// INFO list: the fields INFO holds, the three without a name of FFmpeg's
// under their entry ids. It lists neither empty values nor the M4A tempo.
const std::map<QString, std::pair<const char*, const char*>> FFPROBE_NAMES{
    // property       WAV output     M4A output
    {"TITLE", {"title", "title"}},
    {"ARTIST", {"artist", "artist"}},
    {"ALBUM", {"album", "album"}},
    {"DATE", {"date", "date"}},
    {"GENRE", {"genre", "genre"}},
    {"TRACKNUMBER", {"track", "track"}},
    {"DISCNUMBER", {"idsc", "disc"}},
    {"ALBUMARTIST", {"iaar", "album_artist"}},
    {"COMPOSER", {"imus", "composer"}},
    {"COMMENT", {"comment", "comment"}},
    {"COPYRIGHT", {"copyright", "copyright"}},
    {"LABEL", {nullptr, "label"}},
    {"ISRC", {nullptr, "isrc"}},
    {"LYRICS", {nullptr, "lyrics"}},
    {"SESSION", {nullptr, "session"}},
    {"BPM", {nullptr, nullptr}},
    {"EMPTYNOTE", {nullptr, nullptr}},
};

constexpr const char* NINE_PROPERTIES[] = {"TITLE",       "ARTIST",     "ALBUM",       "DATE",    "GENRE",
                                           "TRACKNUMBER", "DISCNUMBER", "ALBUMARTIST", "COMPOSER"};

TEST_F(TagRoundTrip, EveryFieldAndPictureReachesEveryOutput)
{
    const struct {
        Input input;
        const char* name;
    } inputs[] = {
        {Input::Flac, "FLAC"},        {Input::AlacM4a, "ALAC M4A"}, {Input::AacM4a, "AAC M4A"},
        {Input::WavId3, "WAV + ID3"}, {Input::WavInfoOnly, "WAV INFO"},
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        // Without this, outputs of the previous input would be found again below and the count of
        // three would not hold.
        QDir(album.path()).removeRecursively();
        QDir().mkpath(album.path());
        Fields fields;
        std::vector<Picture> pictures;
        const QString input = make_input(in.input, fields, pictures);

        RecordingHost host;
        host.options.silence_trimming = true;
        host.options.save_log = false;
        const RunOutcome outcome = process_files({input}, host);
        ASSERT_TRUE(outcome.unified_files_written) << host.text().toStdString();
        // The one line about what travelled beside the nine counted tags.
        const qsizetype nine = std::count_if(fields.begin(), fields.end(), [](const auto& field) {
            return std::find(std::begin(NINE_PROPERTIES), std::end(NINE_PROPERTIES), field.first)
                   != std::end(NINE_PROPERTIES);
        });
        // The first picture counts as a tag, the others as carried. FLAC: 16 fields, 9 of them
        // counted, and 2 pictures give 10 tags, 7 fields and 1 picture. WAV INFO: 8 fields, 6 of
        // them counted, and no picture give 6, 2 and 0.
        EXPECT_TRUE(host.text().contains(QStringLiteral("    [METADATA] Copied %1 tags (ID3v2.3)\n"
                                                        "    [METADATA] Carried %2 more field(s) and %3 more picture(s)\n")
                                             .arg(nine + (pictures.empty() ? 0 : 1))
                                             .arg(qsizetype(fields.size()) - nine)
                                             .arg(pictures.empty() ? 0 : pictures.size() - 1)))
            << host.text().toStdString();

        QStringList outputs;
        QDirIterator it(album.filePath("output_unified"), {"*_unified.wav", "*_unified_cd.wav", "*.m4a"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            outputs << it.next();
        // A missing output would otherwise just shorten the loop and go unnoticed. The ASSERT ends
        // the whole test, so later inputs are not tried.
        ASSERT_EQ(outputs.size(), 3) << outputs.join(", ").toStdString();

        for (const QString& output : outputs) {
            SCOPED_TRACE(output.toStdString());
            const bool m4a = output.endsWith(QLatin1String(".m4a"));
            // A copy, since the M4A output strips types and descriptions from it and the WAV
            // outputs still need them.
            std::vector<Picture> expected_pictures = pictures;
            if (m4a)
                for (Picture& p : expected_pictures)
                    p = {p.data, -1, QString()};

            const ReadBack read = read_with_taglib(output);
            // Looks only for the expected fields; extra ones in an output are no failure.
            for (const auto& [name, value] : fields) {
                const auto found = read.fields.find(name);
                ASSERT_NE(found, read.fields.end()) << name.toStdString();
                EXPECT_EQ(found->second, QStringList{value}) << name.toStdString();
            }
            // The number and the order of the pictures count as well, here and for ffprobe below.
            EXPECT_EQ(read.pictures, expected_pictures);

            const Probed probed = read_with_ffprobe(output);
            for (const auto& [name, value] : fields) {
                // at() throws for a field without a row, so a field added to all_fields needs one
                // in FFPROBE_NAMES.
                const auto& names = FFPROBE_NAMES.at(name);
                const char* key = m4a ? names.second : names.first;
                // ffprobe shows no name for this field, which then rests on the TagLib check
                // above.
                if (key == nullptr)
                    continue;
                const auto found = probed.tags.find(QString::fromLatin1(key));
                ASSERT_NE(found, probed.tags.end()) << key;
                EXPECT_EQ(found->second, value) << key;
            }
            EXPECT_EQ(probed.pictures, expected_pictures);
        }
    }
}

}  // namespace
