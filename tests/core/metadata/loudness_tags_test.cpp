/*
 * Checks the text form of loudness figures and how they are written into WAV and M4A files that
 * already carry tags. The parameterised test makes an audio file, tags it through TagLib as
 * another program might, calls write_loudness_tags, and then looks at the result in three ways:
 * through read_loudness_tags, by counting the raw entries, and through ffprobe. One expected map
 * serves both readers, so they have to agree on names and texts. The last test hands the writer a
 * file that is not RIFF and expects a refusal that leaves its bytes unchanged.
 */
#include "metadata/loudness_tags.h"

#include "base/ffmpeg_runner.h"
#include "base/output_sink.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/riff_builder.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include <map>
#include <memory>
#include <optional>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

TEST(LoudnessTagsText, GainsPeaksAndConversions)
{
    // The gain is the distance up to -18 LUFS: -18 - (-9.48) = -8.52, and -18 - (-21.1) = 3.10. A
    // positive gain gets no plus sign, and the second decimal stays even when it is zero.
    EXPECT_EQ(loudness_gain_text(replaygain_from_lufs(-9.48)), QStringLiteral("-8.52 dB"));
    EXPECT_EQ(loudness_gain_text(replaygain_from_lufs(-21.1)), QStringLiteral("3.10 dB"));
    // Within half a hundredth of nothing, from either side: no sign.
    EXPECT_EQ(loudness_gain_text(-0.004), QStringLiteral("0.00 dB"));
    EXPECT_EQ(loudness_gain_text(0.004), QStringLiteral("0.00 dB"));
    // -0.5 dB is 10^(-0.5 / 20) = 0.944061 of full scale. Peaks are plain ratios with six decimals
    // and no unit.
    EXPECT_EQ(loudness_peak_text(linear_from_db(-0.5)), QStringLiteral("0.944061"));
    EXPECT_EQ(loudness_peak_text(1.0), QStringLiteral("1.000000"));
}

enum class Format { Wav, M4a };

struct TagCase {
    // Becomes the end of the test's name, so it must be unique in TAG_CASES and hold only letters,
    // digits and underscores.
    const char* name;
    Format format;
    // When false, both album values stay unset, and the album gain the file came with has to
    // disappear.
    bool with_album;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of TagCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const TagCase& row, std::ostream* out)
{
    *out << row.name;
}

const TagCase TAG_CASES[] = {
    {"WavTrackAndAlbum", Format::Wav, true},
    {"M4aTrackAndAlbum", Format::M4a, true},
    {"WavTrackOnly", Format::Wav, false},
    {"M4aTrackOnly", Format::M4a, false},
};

const QString TITLE = QStringLiteral("Night Drive");

// A file that has been through another tagger: a title, an unrelated user
// text, and earlier loudness figures, one in lower case.
void tag_wav_as_found(const QString& path)
{
    const TagLibFileName name(path);
    // The false skips the audio properties, which tagging does not need.
    TagLib::RIFF::WAV::File file(name, false);
    ASSERT_TRUE(file.isValid());
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
    tag->setTitle(TITLE.toStdString());
    tag->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame("replaygain_track_gain", TagLib::StringList("+3.00 dB")));
    tag->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame("REPLAYGAIN_ALBUM_GAIN", TagLib::StringList("+1.00 dB")));
    tag->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame("BARCODE", TagLib::StringList("0123456789012")));
    // The title goes into the INFO list too, so that the file has both kinds of tag and the test
    // can check that the list survives.
    file.InfoTag()->setTitle(TITLE.toStdString());
    // StripNone keeps the ID3v2 tag and the INFO list side by side. ASSERT_ macros return from the
    // enclosing function without a value, so helpers that return a result use EXPECT_ instead.
    ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v3));
}

void tag_m4a_as_found(const QString& path)
{
    const TagLibFileName name(path);
    TagLib::MP4::File file(name, false);
    ASSERT_TRUE(file.isValid());
    TagLib::MP4::Tag* tag = file.tag();
    tag->setItem("----:com.apple.iTunes:REPLAYGAIN_TRACK_GAIN", TagLib::MP4::Item(TagLib::StringList("+3.00 dB")));
    // Here the album gain is the lower-case name, in the WAV file it is the track gain, so both
    // names are tried that way.
    tag->setItem("----:com.apple.iTunes:replaygain_album_gain", TagLib::MP4::Item(TagLib::StringList("+1.00 dB")));
    tag->setItem("----:com.apple.iTunes:BARCODE", TagLib::MP4::Item(TagLib::StringList("0123456789012")));
    ASSERT_TRUE(file.save());
}

// The container's tags as FFmpeg reads them, names in upper case; a name
// that comes more than once is marked by "(twice)" in place of its text.
std::map<QString, QString> ffprobe_tags(const QString& path)
{
    const ProcessResult run = run_process(QStringLiteral("ffprobe"),
                                          {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                           QStringLiteral("format_tags"), QStringLiteral("-of"), QStringLiteral("json"), path},
                                          60);
    EXPECT_TRUE(run.succeeded()) << decode_output(run.standard_error).toStdString();
    const QJsonObject tags = QJsonDocument::fromJson(run.standard_output)
                                 .object()[QStringLiteral("format")].toObject()[QStringLiteral("tags")].toObject();
    std::map<QString, QString> found;
    for (auto tag = tags.begin(); tag != tags.end(); ++tag) {
        // emplace leaves an existing entry alone and returns its position. Two names that differ
        // only in case therefore meet here, and the marker that replaces the text matches no
        // expected value.
        const auto [at, added] = found.emplace(tag.key().toUpper(), tag.value().toString());
        if (!added)
            at->second = QStringLiteral("(twice)");
    }
    return found;
}

// FFmpeg reads a WAV file's ID3v2 tag only when the file has no INFO list:
// a copy of the file without it, for FFmpeg to read the tag from.
QString copy_without_info(const QString& path)
{
    const QByteArray file = read_whole_file(path);
    QByteArray chunks;
    // The format has to precede the samples it describes. A chunk that is not found fails the
    // expectation and adds nothing, so the caller still gets a path.
    for (const char* id : {"fmt ", "data", "ID3 "}) {
        const std::optional<QByteArray> chunk = find_riff_chunk(file, id);
        EXPECT_TRUE(chunk) << id;
        chunks += chunk.value_or(QByteArray());
        // The size is even before each chunk is added, so an odd size means that this chunk needs
        // a pad byte before the next one can start.
        if (chunks.size() % 2 != 0)
            chunks += '\0';
    }
    const QString copy = path + QStringLiteral(".id3 only.wav");
    EXPECT_TRUE(write_bytes(copy, riff_wave(chunks)));
    return copy;
}

std::map<QString, QString> only_loudness(const std::map<QString, QString>& tags)
{
    std::map<QString, QString> loudness;
    for (const auto& [name, text] : tags)
        if (name.startsWith(QLatin1String("REPLAYGAIN_")))
            loudness.emplace(name, text);
    return loudness;
}

// How many frames or atoms of the file carry a loudness name, in any case:
// each name once, or a reader may find an earlier figure.
int loudness_entries(const QString& path, Format format)
{
    const auto is_loudness = [](const TagLib::String& name) { return name.upper().startsWith("REPLAYGAIN_"); };
    int count = 0;
    const TagLibFileName name(path);
    if (format == Format::Wav) {
        TagLib::RIFF::WAV::File file(name, false);
        // TagLib represents TXXX frames as UserTextIdentificationFrame, which the cast relies on.
        // The description is the name; the figure itself is not looked at.
        for (const TagLib::ID3v2::Frame* frame : file.ID3v2Tag()->frameList("TXXX"))
            count += is_loudness(static_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame)->description());
    } else {
        TagLib::MP4::File file(name, false);
        // The name is what follows the last colon: "----:com.apple.iTunes:replaygain_album_gain"
        // gives "replaygain_album_gain", which counts once it is in upper case.
        for (const auto& [atom, item] : file.tag()->itemMap())
            count += atom.startsWith("----:") && is_loudness(atom.substr(atom.rfind(":") + 1));
    }
    return count;
}

class LoudnessTagsFiles : public ::testing::TestWithParam<TagCase> {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on with an invalid
    // directory.
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    QTemporaryDir _dir;
};

TEST_P(LoudnessTagsFiles, ReplaceEarlierFiguresAndKeepEverythingElse)
{
    const TagCase& row = GetParam();
    const QString wav = _dir.filePath(QStringLiteral("track.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.seconds = 1.0}, SF_FORMAT_PCM_16));
    QString path = wav;
    if (row.format == Format::M4a) {
        path = _dir.filePath(QStringLiteral("track.m4a"));
        ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-i"), wav, QStringLiteral("-c:a"), QStringLiteral("alac"),
                                  QStringLiteral("-metadata"), QStringLiteral("title=") + TITLE, path}),
                  QString());
        tag_m4a_as_found(path);
    } else {
        tag_wav_as_found(path);
    }
    // Taken after the foreign tags went in, so the INFO list compared at the end is the one that
    // holds the title.
    const QByteArray before = read_whole_file(path);

    LoudnessTagValues values{.track_gain_db = replaygain_from_lufs(-9.48), .track_peak = linear_from_db(-0.5)};
    std::map<QString, QString> expected{{QStringLiteral("REPLAYGAIN_TRACK_GAIN"), QStringLiteral("-8.52 dB")},
                                        {QStringLiteral("REPLAYGAIN_TRACK_PEAK"), QStringLiteral("0.944061")}};
    if (row.with_album) {
        values.album_gain_db = -6.0;
        values.album_peak = 1.0;
        expected.emplace(QStringLiteral("REPLAYGAIN_ALBUM_GAIN"), QStringLiteral("-6.00 dB"));
        expected.emplace(QStringLiteral("REPLAYGAIN_ALBUM_PEAK"), QStringLiteral("1.000000"));
    }
    ASSERT_TRUE(write_loudness_tags(path, values));

    // Our reader, and FFmpeg's: each name once, the earlier figures gone
    // (the album gain as well when no album figures were written).
    EXPECT_EQ(read_loudness_tags(path), expected);
    // Two entries without album figures, four with them. If the WAV file's lower-case track gain
    // stayed beside the new one, this would count 3 instead of 2.
    EXPECT_EQ(loudness_entries(path, row.format), int(expected.size()));
    const std::map<QString, QString> probed =
        ffprobe_tags(row.format == Format::Wav ? copy_without_info(path) : path);
    EXPECT_EQ(only_loudness(probed), expected);
    // at() throws for a missing name, so count() is asked first and a lost tag shows up as a
    // failed comparison with an empty string.
    EXPECT_EQ(probed.count(QStringLiteral("TITLE")) ? probed.at(QStringLiteral("TITLE")) : QString(), TITLE);
    EXPECT_EQ(probed.count(QStringLiteral("BARCODE")) ? probed.at(QStringLiteral("BARCODE")) : QString(),
              QStringLiteral("0123456789012"));

    if (row.format == Format::Wav) {
        const QByteArray after = read_whole_file(path);
        EXPECT_EQ(find_riff_chunk(after, "data"), find_riff_chunk(before, "data"));
        EXPECT_EQ(find_riff_chunk(after, "LIST", "INFO"), find_riff_chunk(before, "LIST", "INFO"));
    } else {
        // An M4A file stores the positions of its samples, so a change in the size of its tags can
        // matter to playback. Decoding it shows that the samples are still found.
        EXPECT_TRUE(ffmpeg_decodes(path));
    }
}

INSTANTIATE_TEST_SUITE_P(LoudnessTags, LoudnessTagsFiles, ::testing::ValuesIn(TAG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// TagLib would take any file named .wav for a RIFF file and append a tag
// chunk to it; such a file is refused with one warning and left alone.
TEST(LoudnessTagsRefusal, FileThatIsNoWavStaysAsItIs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("not really.wav"));
    const QByteArray content("fLaC and then some bytes that are not a RIFF file");
    ASSERT_TRUE(write_bytes(path, content));

    auto capture = std::make_shared<CaptureSink>();
    {
        // The inner block limits the capture to the write, so the later read cannot add to the
        // text.
        const ScopedOutputSink scoped(capture);
        EXPECT_FALSE(write_loudness_tags(path, {.track_gain_db = -1.0, .track_peak = 0.5}));
    }
    EXPECT_EQ(capture->text().count(QLatin1Char('\n')), 1) << capture->text().toStdString();
    EXPECT_TRUE(capture->text().startsWith(QLatin1String("Warning: "))) << capture->text().toStdString();
    EXPECT_EQ(read_whole_file(path), content);
    EXPECT_TRUE(read_loudness_tags(path).empty());
}

}  // namespace
