/*
 * Writes, reads and copies tags on small WAV files in a temporary folder and checks the results
 * through the reader, through TagLib directly and as raw RIFF chunks. Inputs come from FFmpeg,
 * TagLib, sine fixtures or plain bytes. The rules behind the checks are that an ID3v2 value wins
 * over the INFO value of the same key, that a write merges into the tag already there, and that
 * the audio bytes stay as they were. Printed warnings go to a CaptureSink, which has to be
 * installed before the call whose output is checked.
 */
#include "metadata/wav_metadata.h"

#include "metadata/riff_info.h"

#include "base/audio_file.h"
#include "base/ffmpeg_runner.h"
#include "base/output_sink.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/riff_builder.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

using Texts = QMap<QString, QString>;

// A WAV file whose tags FFmpeg wrote as a RIFF INFO list (INAM, IART, IPRD,
// IGNR, ICRD, some of odd size).
QString make_info_wav(const QTemporaryDir& dir, const QString& name)
{
    const QString path = dir.filePath(name);
    const QString error = ffmpeg_fixture(
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-metadata", "title=Info Title", "-metadata",
         "artist=Info Artist", "-metadata", "album=Info Album", "-metadata", "genre=Jazz", "-metadata",
         "date=1999", "-c:a", "pcm_s16le", path});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // The path is returned even when FFmpeg failed.
    EXPECT_EQ(error, QString());
    return path;
}

// Each call writes cover.png anew and reads its bytes back, so the CoverArt no longer depends on
// the file. The default description holds a character outside Latin-1, so it survives a round trip
// only if the frame is written in a Unicode encoding.
CoverArt png_cover(const QTemporaryDir& dir, const QString& desc = QStringLiteral("Front ✓"))
{
    const QString path = dir.filePath(QStringLiteral("cover.png"));
    EXPECT_EQ(make_png_cover(path), QString());
    return CoverArt{.data = read_whole_file(path), .mime = QStringLiteral("image/png"), .type = 3, .desc = desc};
}

TagLib::String tl(const char* utf8)
{
    return TagLib::String(utf8, TagLib::String::UTF8);
}

// An absent frame gives a marker instead of an empty string, so a failed comparison tells it from
// a frame with empty text. Only the first frame of the ID is looked at.
QString first_text(const TagLib::ID3v2::Tag* tag, const char* frame_id)
{
    const auto& frames = tag->frameList(frame_id);
    return frames.isEmpty() ? QStringLiteral("<none>")
                            : QString::fromStdString(frames.front()->toString().to8Bit(true));
}

// The descriptions of the APIC frames in tag order.
QStringList picture_descriptions(const QString& path)
{
    TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData(), false);
    QStringList descriptions;
    for (const auto* frame : file.ID3v2Tag()->frameList("APIC")) {
        descriptions << QString::fromStdString(
            static_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)->description().to8Bit(true));
    }
    return descriptions;
}

// The caller must pass the frame to addFrame, where the tag takes ownership; a frame that is never
// added leaks. JPEG and back cover are fixed here, so these pictures cannot be mistaken for the
// PNG front covers of png_cover.
TagLib::ID3v2::AttachedPictureFrame* picture_frame(const char* desc, const QByteArray& data)
{
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType("image/jpeg");
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::BackCover);
    frame->setDescription(desc);
    frame->setPicture(TagLib::ByteVector(data.constData(), unsigned(data.size())));
    return frame;
}

}  // namespace

// Merges three sources: the INFO list, a full ID3v2 tag and a second write with just a title. The
// second title wins over the first, the ID3v2 date 2024 wins over 1999 from INFO, and album and
// genre show through from INFO because no ID3v2 frame gives them.
TEST(WavMetadata, Id3v2TagLeavesInfoAndAudioAloneAndReadsBack)
{
    QTemporaryDir dir;
    const QString path = make_info_wav(dir, QStringLiteral("info.wav"));
    const QByteArray before = read_whole_file(path);
    const auto info_before = find_riff_chunk(before, "LIST", "INFO");
    ASSERT_TRUE(info_before.has_value());
    const auto audio_before = read_audio_float(path);
    ASSERT_TRUE(audio_before.audio.has_value());

    TrackMetadata written;
    written.texts = {{"title", QString::fromUtf8("夜明けのうた")},
                     {"artist", QString::fromUtf8("Café Müller")},
                     {"date", "2024"},
                     {"tracknumber", "5/12"},
                     {"discnumber", "1/2"},
                     {"albumartist", QString::fromUtf8("Ærøskøbing Ensemble")},
                     {"composer", QString::fromUtf8("坂本 龍一")}};
    written.cover_art = png_cover(dir);

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    ASSERT_TRUE(_write_id3v2_to_wav(path, written));

    // Written twice: the second save rewrites the tag chunk the first added.
    TrackMetadata retitled;
    // Carries the title alone. The other six texts and the cover must survive from the first
    // write, which holds only if saving merges with the existing tag.
    retitled.texts = {{"title", QString::fromUtf8("夜明けのうた (2)")}};
    ASSERT_TRUE(_write_id3v2_to_wav(path, retitled));
    EXPECT_EQ(capture->text(), QString());

    const QByteArray after = read_whole_file(path);
    EXPECT_EQ(find_riff_chunk(after, "LIST", "INFO"), info_before);
    EXPECT_EQ(find_riff_chunk(after, "data"), find_riff_chunk(before, "data"));
    // The RIFF size is a little-endian 32-bit number at offset 4 and counts everything after the
    // first 8 bytes. A tag chunk appended without updating it would leave the old, smaller value
    // here.
    EXPECT_EQ(qFromLittleEndian<quint32>(after.constData() + 4), quint32(after.size() - 8));
    const auto audio_after = read_audio_float(path);
    ASSERT_TRUE(audio_after.audio.has_value());
    EXPECT_EQ(audio_after.audio->samples, audio_before.audio->samples);
    EXPECT_TRUE(ffmpeg_decodes(path));
    {
        TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData(), false);
        // ID3v2Tag() returns a tag object even when the file has none, so this has to be asked
        // first to prove that a tag was really read from disk.
        ASSERT_TRUE(file.hasID3v2Tag());
        EXPECT_EQ(file.ID3v2Tag()->header()->majorVersion(), 3u);
    }

    TrackMetadata expected = written;
    expected.texts["title"] = QString::fromUtf8("夜明けのうた (2)");
    expected.texts["album"] = "Info Album";  // only in the INFO list
    expected.texts["genre"] = "Jazz";
    const TrackMetadata read = _read_wav_metadata(path);
    EXPECT_EQ(read.texts, expected.texts);
    ASSERT_TRUE(read.cover_art.has_value());
    EXPECT_EQ(*read.cover_art, *written.cover_art);
    EXPECT_EQ(capture->text(), QString());
}

// Builds a tag by hand with a title frame that has no text and with two pictures. The empty title
// counts as absent, so the INFO title shows through, while the artist frame overrides its INFO
// value.
TEST(WavMetadata, EmptyFrameKeepsInfoValueAndFirstPictureWins)
{
    QTemporaryDir dir;
    const QString path = make_info_wav(dir, QStringLiteral("info.wav"));
    {
        TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData(), false);
        TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
        tag->addFrame(new TagLib::ID3v2::TextIdentificationFrame("TIT2", TagLib::String::Latin1));  // no text
        auto* artist = new TagLib::ID3v2::TextIdentificationFrame("TPE1", TagLib::String::UTF8);
        artist->setText(tl("ID3 Artist"));
        tag->addFrame(artist);
        // The pictures differ in size, fill byte and description. The one without a description
        // comes second and must not be preferred to the first in tag order.
        tag->addFrame(picture_frame("back", QByteArray(200, 'b')));
        tag->addFrame(picture_frame("", QByteArray(300, 'f')));
        // Saves the ID3v2 part alone. StripNone keeps the INFO list that FFmpeg wrote; stripping
        // the other tags would remove the values the reader has to fall back on.
        ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3));
    }
    {
        // The fixture must really hold a title frame without text.
        TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData(), false);
        const auto& titles = file.ID3v2Tag()->frameList("TIT2");
        // Had the frame been dropped on saving, the test would only prove the fallback for an
        // absent title, not for an empty one.
        ASSERT_EQ(titles.size(), 1u);
        EXPECT_TRUE(static_cast<TagLib::ID3v2::TextIdentificationFrame*>(titles.front())->fieldList().isEmpty());
    }

    const TrackMetadata read = _read_wav_metadata(path);
    EXPECT_EQ(read.texts, (Texts{{"title", "Info Title"},
                                 {"artist", "ID3 Artist"},
                                 {"album", "Info Album"},
                                 {"genre", "Jazz"},
                                 {"date", "1999"}}));
    ASSERT_TRUE(read.cover_art.has_value());
    EXPECT_EQ(read.cover_art->data, QByteArray(200, 'b'));
    EXPECT_EQ(read.cover_art->desc, "back");
    EXPECT_EQ(read.cover_art->mime, "image/jpeg");
    EXPECT_EQ(read.cover_art->type, 4);
}

// The description identifies a picture to the writer. A cover described as front replaces that
// picture and keeps its place ahead of back; one with a description new to the tag goes to the
// end.
TEST(WavMetadata, PictureReplacesOnlyTheOneWithItsDescription)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pictures.wav"));
    ASSERT_TRUE(write_sine_wav(path, {.seconds = 0.2}));
    {
        TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData(), false);
        // Both frames have the type back cover, so the description is all that tells the writer
        // which one to replace.
        file.ID3v2Tag()->addFrame(picture_frame("front", QByteArray(150, 'o')));
        file.ID3v2Tag()->addFrame(picture_frame("back", QByteArray(150, 'b')));
        ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3));
    }

    TrackMetadata metadata;
    metadata.cover_art = CoverArt{.data = QByteArray(120, 'n'), .mime = "image/png", .type = 3, .desc = "front"};
    ASSERT_TRUE(_write_id3v2_to_wav(path, metadata));
    EXPECT_EQ(picture_descriptions(path), (QStringList{"front", "back"}));
    const TrackMetadata read = _read_wav_metadata(path);
    ASSERT_TRUE(read.cover_art.has_value());
    EXPECT_EQ(*read.cover_art, *metadata.cover_art);

    metadata.cover_art->desc = "booklet";
    ASSERT_TRUE(_write_id3v2_to_wav(path, metadata));
    EXPECT_EQ(picture_descriptions(path), (QStringList{"front", "back", "booklet"}));
}

// The cases share files and build on each other, so their order matters. The picture-only file
// must serve as a source while it holds just its cover, which counts as 1 tag. The third case then
// gives it texts, taken from the target that the first case filled.
TEST(WavMetadata, CopyBetweenWavFiles)
{
    QTemporaryDir dir;
    const QString info_source = make_info_wav(dir, QStringLiteral("info.wav"));
    const QString untagged = dir.filePath(QStringLiteral("untagged.wav"));
    ASSERT_TRUE(write_sine_wav(untagged, {.seconds = 0.2}));
    const QString picture_only = dir.filePath(QStringLiteral("picture_only.wav"));
    ASSERT_TRUE(write_sine_wav(picture_only, {.seconds = 0.2}));
    TrackMetadata cover;
    cover.cover_art = png_cover(dir);
    ASSERT_TRUE(_write_id3v2_to_wav(picture_only, cover));
    const QString not_wav = dir.filePath(QStringLiteral("not_wav.wav"));
    ASSERT_TRUE(write_bytes(not_wav, QByteArray(64, 'x')));

    // A target with a tag of its own: the comment must stay, the title go.
    const QString target = dir.filePath(QStringLiteral("target.wav"));
    ASSERT_TRUE(write_sine_wav(target, {.seconds = 0.2}));
    {
        TagLib::RIFF::WAV::File file(QFile::encodeName(target).constData(), false);
        file.ID3v2Tag()->setTitle("Old title");
        file.ID3v2Tag()->setComment("keep me");
        ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3));
    }

    // Printed lines; one that ends in ": " only has to begin with it.
    struct CopyCase {
        const char* name;
        QString source;
        QString target;
        bool verbose;
        bool result;
        QStringList lines;
    };
    // The cause after the colon is left open, so this constant is matched as a prefix. The warning
    // is expected in quiet runs too, whereas the [METADATA] lines belong to verbose ones.
    const QString write_warning = QStringLiteral("Warning: Could not write ID3v2 tags to WAV: ");
    const std::vector<CopyCase> cases = {
        {"INFO tags onto an existing tag", info_source, target, true, true,
         {"    [METADATA] Copied 5 tags (ID3v2.3)"}},
        {"a picture alone", picture_only, untagged, true, true, {"    [METADATA] Copied 1 tags (ID3v2.3)"}},
        {"texts onto a file with a picture", target, picture_only, false, true, {}},
        {"target is no WAV", picture_only, not_wav, true, false, {write_warning, "    [METADATA] Copy failed"}},
        {"target is no WAV, quiet", picture_only, not_wav, false, false, {write_warning}},
        {"source is missing", dir.filePath("missing.wav"), untagged, true, false,
         {"Warning: Could not read RIFF INFO chunk: ", "Warning: Could not read ID3v2 tags from WAV: ",
          "    [METADATA] No metadata found in source"}},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = std::make_shared<CaptureSink>();
        ScopedOutputSink scope(capture);
        EXPECT_EQ(simple_metadata_copy(c.source, c.target, c.verbose), c.result);
        const QStringList printed = capture->text().split(u'\n', Qt::SkipEmptyParts);
        // Has to end the test on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(printed.size(), c.lines.size()) << capture->text().toStdString();
        for (int i = 0; i < printed.size(); ++i) {
            if (c.lines[i].endsWith(QLatin1String(": "))) {
                EXPECT_TRUE(printed[i].startsWith(c.lines[i])) << printed[i].toStdString();
            } else {
                EXPECT_EQ(printed[i], c.lines[i]);
            }
        }
    }

    TagLib::RIFF::WAV::File file(QFile::encodeName(target).constData(), false);
    const TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
    EXPECT_EQ(first_text(tag, "TIT2"), "Info Title");
    // The old title must have been replaced; first_text alone would not notice a second frame
    // behind the new one.
    EXPECT_EQ(tag->frameList("TIT2").size(), 1u);
    EXPECT_EQ(first_text(tag, "TALB"), "Info Album");
    EXPECT_EQ(QString::fromStdString(tag->comment().to8Bit(true)), "keep me");

    // The picture-only file took the texts and kept its picture.
    const TrackMetadata merged = _read_wav_metadata(picture_only);
    EXPECT_EQ(merged.texts.value("title"), "Info Title");
    EXPECT_EQ(merged.cover_art, cover.cover_art);
    EXPECT_EQ(picture_descriptions(untagged), QStringList{cover.cover_art->desc});
    // The picture counts as one tag. The copy from the missing source ran last and must have added
    // nothing to this file.
    EXPECT_EQ(_read_wav_metadata(untagged).tag_count(), 1);
}

// Gives the writer content it must refuse and a path that does not exist. A refusal means false, a
// single warning line and the same bytes on disk, so a save that gives up halfway would fail here.
TEST(WavMetadata, WriterLeavesFilesItWouldCorruptUntouched)
{
    QTemporaryDir dir;
    // FFmpeg writing to a pipe cannot go back for the sizes: RIFF and data
    // sizes stay 0xFFFFFFFF, which is where a tag chunk would land wrongly.
    const ProcessResult streamed = run_ffmpeg(
        {"-hide_banner", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.2", "-f", "wav", "-"}, 60);
    ASSERT_TRUE(streamed.succeeded());
    ASSERT_EQ(streamed.standard_output.mid(4, 4), QByteArray(4, '\xFF'));
    // The reasons differ: placeholder sizes, no RIFF header, another container, and a RIFF file
    // whose form type at offset 8 is AVI instead of WAVE. A name ending in .wav is therefore not
    // enough. The FLAC bytes come with a length of 8 because the literal holds zero bytes, and a
    // plain C string would end at the first.
    const std::vector<std::pair<const char*, QByteArray>> files = {
        {"streamed.wav", streamed.standard_output},
        {"text.wav", QByteArray(64, 'x')},
        {"song.flac", QByteArray("fLaC\0\0\0\x22", 8) + QByteArray(60, '\0')},
        {"riff_avi.wav", riff_wave(riff_chunk("data", QByteArray(8, '\0'))).replace(8, 4, "AVI ")},
    };
    TrackMetadata metadata;
    metadata.texts = {{"title", "Title"}};
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const QString path = dir.filePath(name);
        ASSERT_TRUE(write_bytes(path, bytes));
        auto capture = std::make_shared<CaptureSink>();
        ScopedOutputSink scope(capture);
        EXPECT_FALSE(_write_id3v2_to_wav(path, metadata));
        EXPECT_TRUE(capture->text().startsWith("Warning: Could not write ID3v2 tags to WAV: "));
        EXPECT_EQ(capture->text().count(u'\n'), 1);
        EXPECT_EQ(read_whole_file(path), bytes);
    }
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    EXPECT_FALSE(_write_id3v2_to_wav(dir.filePath("missing.wav"), metadata));
    EXPECT_TRUE(capture->text().startsWith("Warning: Could not write ID3v2 tags to WAV: "));
    EXPECT_FALSE(QFile::exists(dir.filePath("missing.wav")));
}

// Nothing to copy returns false just as a failed copy does, but it is told in a verbose run only.
// The target must not even gain an empty tag.
TEST(WavMetadata, UntaggedSourceCopiesNothing)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("plain.wav"));
    const QString target = dir.filePath(QStringLiteral("target.wav"));
    ASSERT_TRUE(write_sine_wav(source, {.seconds = 0.2}));
    ASSERT_TRUE(write_sine_wav(target, {.seconds = 0.2}));
    const QByteArray target_before = read_whole_file(target);
    for (const bool verbose : {true, false}) {
        auto capture = std::make_shared<CaptureSink>();
        ScopedOutputSink scope(capture);
        EXPECT_FALSE(simple_metadata_copy(source, target, verbose));
        EXPECT_EQ(capture->text(),
                  verbose ? QStringLiteral("    [METADATA] No metadata found in source\n") : QString());
    }
    EXPECT_EQ(read_whole_file(target), target_before);
}

// One line is expected, so the INFO side stays quiet about a file that opens but is no RIFF file.
// A missing source, in the copy test above, draws a warning from both sides.
TEST(WavMetadata, ReaderWarnsWhenTheFileIsNoWav)
{
    QTemporaryDir dir;
    const QString flac = dir.filePath(QStringLiteral("song.flac"));
    ASSERT_TRUE(write_bytes(flac, QByteArray("fLaC\0\0\0\x22", 8) + QByteArray(60, '\0')));
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    EXPECT_TRUE(_read_wav_metadata(flac).empty());
    EXPECT_TRUE(capture->text().startsWith("Warning: Could not read ID3v2 tags from WAV: "));
    EXPECT_EQ(capture->text().count(u'\n'), 1);
}

// Fields beyond the nine keys and every picture travel from WAV to WAV; the
// INFO list is written behind the ID3v2 chunk, which comes out the same as
// without it, and the audio keeps its bytes.
TEST(WavMetadata, ExtraFieldsAndPicturesTravelWithoutTouchingTheAudio)
{
    QTemporaryDir dir;
    TrackMetadata tags;
    tags.texts = {{"title", QString::fromUtf8("Über")}, {"tracknumber", "6"}};
    tags.cover_art = png_cover(dir);
    // LYRICS takes about 400000 bytes in UTF-8 or UTF-16, SESSION has two values whose order must
    // survive, and EMPTYNOTE has one empty value, which is not the same as no field. TRACKTOTAL
    // belongs to the track number 6 above and turns it into 6/8.
    tags.extra_fields = {{"COMMENT", {QString::fromUtf8("Kommentar ✓")}},
                         {"COPYRIGHT", {QString::fromUtf8("℗ 2024")}},
                         {"ISRC", {"DEA123456789"}},
                         {"LYRICS", {QString(200000, u'ß')}},
                         {"SESSION", {"Take 3", "Take 4"}},
                         {"EMPTYNOTE", {QString()}},
                         {"TRACKTOTAL", {"8"}},
                         // Fields whose ID3v2.4 frames a version 2.3 tag has no place for.
                         {"MOOD", {"calm"}},
                         {"ORIGINALDATE", {"2019-05-01"}},
                         {"RELEASEDATE", {"2020-01-02"}},
                         {"ARRANGER", {QString::fromUtf8("Åse")}},
                         {"PERFORMER:GUITAR", {"Kim"}}};
    // Real images, so that FFmpeg's decoding check below passes them too.
    const QByteArray image = tags.cover_art->data;
    tags.more_pictures = {CoverArt{image, "image/png", 4, "Back"}, CoverArt{image, "image/png", 5, ""}};
    const QString source = dir.filePath("source.wav");
    ASSERT_TRUE(write_sine_wav(source, {.seconds = 0.2}));
    ASSERT_TRUE(_write_id3v2_to_wav(source, tags));

    const QString plain = dir.filePath("plain.wav");
    // Longer than the source, so audio carried over from there by mistake would show in the data
    // chunk.
    ASSERT_TRUE(write_sine_wav(plain, {.seconds = 0.3}));
    const QByteArray untagged = read_whole_file(plain);
    const QString with_info = dir.filePath("with_info.wav");
    const QString id3_only = dir.filePath("id3_only.wav");
    ASSERT_TRUE(QFile::copy(plain, with_info));
    ASSERT_TRUE(QFile::copy(plain, id3_only));

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    ASSERT_TRUE(simple_metadata_copy(source, with_info, true));
    // The same tags through the ID3v2 writer alone give the reference for the byte comparison of
    // the ID3 chunks below.
    ASSERT_TRUE(_write_id3v2_to_wav(id3_only, _read_wav_metadata(source)));
    // Title, track number and cover make the 3 tags. Of the 12 extra fields 11 are counted,
    // because TRACKTOTAL was joined into the track number when the source was written.
    EXPECT_EQ(capture->text(), QStringLiteral("    [METADATA] Copied 3 tags (ID3v2.3)\n"
                                              "    [METADATA] Carried 11 more field(s) and 2 more picture(s)\n"));

    const QByteArray tagged = read_whole_file(with_info);
    EXPECT_EQ(find_riff_chunk(tagged, "data"), find_riff_chunk(untagged, "data"));
    EXPECT_EQ(find_riff_chunk(tagged, "fmt "), find_riff_chunk(untagged, "fmt "));
    EXPECT_EQ(find_riff_chunk(tagged, "ID3 "), find_riff_chunk(read_whole_file(id3_only), "ID3 "));
    const auto info = find_riff_chunk(tagged, "LIST", "INFO");
    ASSERT_TRUE(info.has_value());
    EXPECT_GT(tagged.indexOf(*info), tagged.indexOf(*find_riff_chunk(tagged, "ID3 ")));
    EXPECT_EQ(qFromLittleEndian<quint32>(tagged.constData() + 4), quint32(tagged.size() - 8));
    EXPECT_TRUE(ffmpeg_decodes(with_info));

    // Totals are joined into the number; the rest comes back as written.
    TrackMetadata expected = tags;
    expected.texts["tracknumber"] = "6/8";
    expected.extra_fields.remove("TRACKTOTAL");
    EXPECT_EQ(_read_wav_metadata(with_info), expected);

    // The INFO list holds what INFO can: no empty entry, values joined.
    TrackMetadata info_only;
    info_only.texts = {{"title", QString::fromUtf8("Über")}, {"tracknumber", "6/8"}};
    info_only.extra_fields = {{"COMMENT", {QString::fromUtf8("Kommentar ✓")}},
                              {"COPYRIGHT", {QString::fromUtf8("℗ 2024")}}};
    // Comparing the whole struct also requires that no picture and none of the other nine extra
    // fields come back from the INFO list.
    EXPECT_EQ(_read_riff_info_chunk(with_info), info_only);
}
