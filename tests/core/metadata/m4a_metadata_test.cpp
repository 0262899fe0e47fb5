/*
 * Checks how copy_metadata_wav_to_m4a carries tags from a WAV file into an existing M4A file. Each
 * test builds a TrackMetadata, writes it to a WAV file with tagged_wav, copies it onto a fresh M4A
 * file and reads the atoms back through TagLib, in one test through ffprobe as well. The
 * function's result is tested as a rule of its own: true when something was carried over, false
 * when nothing counted or the target could not be used. Output goes to a CaptureSink where silence
 * or a single message is part of the expectation.
 */
#include "metadata/m4a_metadata.h"

#include "base/ffmpeg_runner.h"
#include "base/output_sink.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/riff_builder.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <taglib/mp4file.h>

#include <optional>
#include <utility>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// The WAV sources and a fresh M4A target per case, from one ALAC encoding.
class M4aMetadata : public ::testing::Test {
protected:
    // Runs before every test, so each has its own directory and its own encoding. The file in wav
    // gets no tags and serves as the source with nothing to copy.
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        _alac = _dir.filePath(QStringLiteral("encoded.m4a"));
        ASSERT_EQ(make_alac_m4a(_alac), QString());
        wav = _dir.filePath(QStringLiteral("unified.wav"));
        ASSERT_TRUE(write_sine_wav(wav, {.seconds = 0.3}));
    }

    // Atoms written by an earlier copy would still be in a reused target, so every call starts
    // again from the untouched encoding. QFile::copy refuses to overwrite, hence the removal
    // first; loops that pass the same name each time depend on it.
    QString fresh_m4a(const QString& name)
    {
        const QString path = _dir.filePath(name);
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(_alac, path));
        return path;
    }

    // A WAV file tagged with exactly `metadata`.
    QString tagged_wav(const QString& name, const TrackMetadata& metadata)
    {
        const QString path = _dir.filePath(name);
        EXPECT_TRUE(write_sine_wav(path, {.seconds = 0.3}));
        EXPECT_TRUE(_write_id3v2_to_wav(path, metadata));
        return path;
    }

    QTemporaryDir _dir;
    QString _alac;
    QString wav;
};

TrackMetadata texts(QMap<QString, QString> values)
{
    TrackMetadata metadata;
    metadata.texts = std::move(values);
    return metadata;
}

// Atom name as TagLib keys it: Latin-1, "\251" being the © byte.
TagLib::String atom(const char* name)
{
    // The charset is given explicitly because the byte \251 alone is not valid UTF-8, while in
    // Latin-1 it is the single character the key needs.
    return TagLib::String(name, TagLib::String::Latin1);
}

struct M4aItems {
    TagLib::MP4::ItemMap items;

    bool has(const char* name) const { return items.contains(atom(name)); }
    // A missing atom gives a null QString, so a plain comparison fails without looking up a key
    // that is not there. Only the first string of the atom is returned, decoded as UTF-8.
    QString text(const char* name) const
    {
        return has(name) ? QString::fromStdString(items[atom(name)].toStringList().front().to8Bit(true)) : QString();
    }
    // nullopt means that the atom is missing, which differs from a pair with a zero in it: "5" is
    // stored as (5, 0). The conversion to std::pair makes the result comparable with the expected
    // values.
    std::optional<std::pair<int, int>> pair(const char* name) const
    {
        if (!has(name)) {
            return std::nullopt;
        }
        const auto value = items[atom(name)].toIntPair();
        return std::pair{value.first, value.second};
    }
};

M4aItems read_items(const QString& path)
{
    TagLib::MP4::File file(QFile::encodeName(path).constData(), false);
    EXPECT_TRUE(file.isValid());
    // The tag belongs to the file object, which ends with this function, so the item map is
    // returned as a value of its own.
    return M4aItems{file.tag() ? file.tag()->itemMap() : TagLib::MP4::ItemMap()};
}

// Names keep the spelling ffprobe gives them, such as "album_artist", and the test looks them up
// in exactly that form.
QJsonObject ffprobe_tags(const QString& path)
{
    const ProcessResult result = run_process(
        QStringLiteral("ffprobe"),
        {"-v", "error", "-show_entries", "format_tags", "-of", "json", path}, 60);
    EXPECT_TRUE(result.succeeded()) << result.standard_error.toStdString();
    return QJsonDocument::fromJson(result.standard_output).object()["format"].toObject()["tags"].toObject();
}

}  // namespace

TEST_F(M4aMetadata, WritesEveryAtomThatTagLibAndFfprobeReadBack)
{
    // The title is wrapped in an ideographic space, a blank and a tab. The copy has to trim all of
    // them, since the bare title is expected below.
    TrackMetadata metadata = texts({{"title", QString::fromUtf8("\u3000 夜明けのうた \t")},
                                    {"album", QString::fromUtf8("Ærøskøbing")},
                                    {"artist", QString::fromUtf8("Café Müller")},
                                    {"albumartist", "Various"},
                                    {"date", "2024"},
                                    {"genre", "J-Pop"},
                                    {"tracknumber", "5/12"},
                                    {"discnumber", "1/2"},
                                    {"composer", QString::fromUtf8("坂本 龍一")}});
    const QString cover_path = _dir.filePath(QStringLiteral("cover.png"));
    ASSERT_EQ(make_png_cover(cover_path), QString());
    metadata.cover_art = CoverArt{.data = read_whole_file(cover_path), .mime = "image/png", .type = 3, .desc = ""};
    // Covers of 100 bytes or fewer are not copied, so a smaller fixture picture would make the
    // cover checks below fail for the wrong reason.
    ASSERT_GT(metadata.cover_art->data.size(), 100);
    const QString source = tagged_wav("source.wav", metadata);
    const QString m4a = fresh_m4a("out.m4a");

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    EXPECT_TRUE(copy_metadata_wav_to_m4a(source, m4a));
    EXPECT_EQ(capture->text(), QString());

    // The atoms are checked through TagLib first, where number pairs and picture bytes can be
    // compared directly. ffprobe then shows that a second, independent reader finds the same
    // texts.
    const M4aItems items = read_items(m4a);
    EXPECT_EQ(items.text("\251nam"), QString::fromUtf8("夜明けのうた"));
    EXPECT_EQ(items.text("\251alb"), QString::fromUtf8("Ærøskøbing"));
    EXPECT_EQ(items.text("\251ART"), QString::fromUtf8("Café Müller"));
    EXPECT_EQ(items.text("aART"), "Various");
    EXPECT_EQ(items.text("\251day"), "2024");
    EXPECT_EQ(items.text("\251gen"), "J-Pop");
    EXPECT_EQ(items.text("\251wrt"), QString::fromUtf8("坂本 龍一"));
    EXPECT_EQ(items.pair("trkn"), std::pair(5, 12));
    EXPECT_EQ(items.pair("disk"), std::pair(1, 2));
    EXPECT_TRUE(items.has("\251too"));  // the encoder's own atom stays
    ASSERT_TRUE(items.has("covr"));
    const auto covers = items.items[atom("covr")].toCoverArtList();
    ASSERT_EQ(covers.size(), 1u);
    EXPECT_EQ(covers.front().format(), TagLib::MP4::CoverArt::PNG);
    EXPECT_EQ(QByteArray(covers.front().data().data(), covers.front().data().size()), metadata.cover_art->data);

    const QJsonObject tags = ffprobe_tags(m4a);
    EXPECT_EQ(tags["title"].toString(), QString::fromUtf8("夜明けのうた"));
    EXPECT_EQ(tags["album"].toString(), QString::fromUtf8("Ærøskøbing"));
    EXPECT_EQ(tags["artist"].toString(), QString::fromUtf8("Café Müller"));
    EXPECT_EQ(tags["album_artist"].toString(), "Various");
    EXPECT_EQ(tags["date"].toString(), "2024");
    EXPECT_EQ(tags["genre"].toString(), "J-Pop");
    EXPECT_EQ(tags["composer"].toString(), QString::fromUtf8("坂本 龍一"));
    EXPECT_EQ(tags["track"].toString(), "5/12");
    EXPECT_EQ(tags["disc"].toString(), "1/2");
    EXPECT_TRUE(ffmpeg_decodes(m4a));
}

TEST_F(M4aMetadata, TrackNumberRules)
{
    using Pair = std::optional<std::pair<int, int>>;
    // A zero total means that none was given. The text is trimmed, then split at "/", and parts
    // after the second are ignored: "5/12/3" gives (5, 12). Blanks around a part are allowed, but
    // a part of blanks alone is no number. So "5/ " is trimmed to "5/" and gives (5, 0), while the
    // total in "5/ /" remains a blank and the whole text is rejected. A bad total also discards a
    // good number, as in "5/x". Digits of other scripts count, and 70000 is rejected because 16
    // bits end at 65535.
    const std::vector<std::pair<QString, Pair>> cases = {
        {"5", std::pair(5, 0)},
        {"5/12", std::pair(5, 12)},
        {"5/", std::pair(5, 0)},
        {"5/12/3", std::pair(5, 12)},
        {" 7 / 9 ", std::pair(7, 9)},
        {"+3", std::pair(3, 0)},
        {QString::fromUtf8("５/１２"), std::pair(5, 12)},                // full-width digits
        {QString::fromUtf8("٣/٤"), std::pair(3, 4)},                     // Arabic-Indic digits
        {QString::fromUtf8("\U0001D7D3"), std::pair(5, 0)},              // a digit beyond the BMP
        {QString::fromUtf8("５／１２"), std::nullopt},                    // full-width slash separates nothing
        {"/12", std::nullopt},
        {"A5", std::nullopt},
        {"5a", std::nullopt},
        {"5/x", std::nullopt},
        {"5/ ", std::pair(5, 0)},                                        // the whole text is trimmed first
        {"5/ /", std::nullopt},                                           // a blank total is no number
        {"1_2", std::nullopt},
        {"", std::nullopt},
        {QString::fromUtf8("\u3000"), std::nullopt},
        {"70000", std::nullopt},                                          // beyond the 16-bit field
        {"-2", std::nullopt},
    };
    for (const auto& [track, expected] : cases) {
        SCOPED_TRACE(track.toStdString());
        // The blank title is skipped too, so the track number alone decides.
        const QString source = tagged_wav("track.wav", texts({{"title", " \u3000"}, {"tracknumber", track}}));
        const QString m4a = fresh_m4a("track.m4a");
        auto capture = std::make_shared<CaptureSink>();
        ScopedOutputSink scope(capture);
        // With the title blank, nothing but the track number can be written, so the result has to
        // be true exactly when a pair is expected. A rejected number is passed over silently.
        EXPECT_EQ(copy_metadata_wav_to_m4a(source, m4a), expected.has_value());
        EXPECT_EQ(capture->text(), QString());
        const M4aItems items = read_items(m4a);
        EXPECT_EQ(items.pair("trkn"), expected);
        EXPECT_FALSE(items.has("\251nam"));
        // The encoder's atom is there whether or not anything was copied, so the copy adds to the
        // existing tag and does not replace it.
        EXPECT_TRUE(items.has("\251too"));
    }
}

TEST_F(M4aMetadata, CoverNeedsMoreThan100BytesAndIsTypedByItsFirstBytes)
{
    using Format = TagLib::MP4::CoverArt::Format;
    struct CoverCase {
        const char* name;
        QByteArray start;
        qsizetype size;
        std::optional<Format> expected;
    };
    // The limit lies between 100 and 101 bytes, shown with the same PNG signature on both sides.
    // Data that starts as neither PNG nor JPEG is still stored and labelled JPEG, as the GIF and
    // BMP rows show.
    const std::vector<CoverCase> cases = {
        {"PNG of 100 bytes", "\x89PNG\r\n\x1a\n", 100, std::nullopt},
        {"PNG of 101 bytes", "\x89PNG\r\n\x1a\n", 101, TagLib::MP4::CoverArt::PNG},
        {"JPEG", "\xFF\xD8\xFF\xE0", 101, TagLib::MP4::CoverArt::JPEG},
        {"GIF", "GIF89a", 101, TagLib::MP4::CoverArt::JPEG},
        {"BMP", "BM", 101, TagLib::MP4::CoverArt::JPEG},
    };
    for (const CoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        TrackMetadata metadata;
        // Filler brings the data to the exact size: the PNG signature has 8 bytes, so 92 follow
        // for a total of 100 and 93 for 101.
        const QByteArray data = c.start + QByteArray(c.size - c.start.size(), '\x42');
        // The MIME type says GIF in every case, so a PNG result can only come from the data
        // itself.
        metadata.cover_art = CoverArt{.data = data, .mime = "image/gif", .type = 0, .desc = "whatever"};
        const QString source = tagged_wav("cover.wav", metadata);
        const QString m4a = fresh_m4a("cover.m4a");
        EXPECT_EQ(copy_metadata_wav_to_m4a(source, m4a), c.expected.has_value());
        const M4aItems items = read_items(m4a);
        // Fatal, because the cover list below may be read only when the atom exists.
        ASSERT_EQ(items.has("covr"), c.expected.has_value());
        if (c.expected) {
            const auto covers = items.items[atom("covr")].toCoverArtList();
            ASSERT_EQ(covers.size(), 1u);
            EXPECT_EQ(covers.front().format(), *c.expected);
            EXPECT_EQ(QByteArray(covers.front().data().data(), covers.front().data().size()), data);
        }
    }
}

TEST_F(M4aMetadata, UntaggedSourceLeavesTheM4aUnopened)
{
    const QString m4a = fresh_m4a("untouched.m4a");
    // A time far in the past makes any later write visible. Comparing bytes alone would miss a
    // file that was saved again with the same content.
    const QDateTime old_time = QDateTime::fromSecsSinceEpoch(1'000'000'000);
    {
        // setFileTime needs an open file, and the block closes it again before the bytes are read
        // and the copy runs.
        QFile file(m4a);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(old_time, QFileDevice::FileModificationTime));
    }
    const QByteArray before = read_whole_file(m4a);

    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    EXPECT_FALSE(copy_metadata_wav_to_m4a(wav, m4a));
    EXPECT_EQ(capture->text(), QString());
    EXPECT_EQ(read_whole_file(m4a), before);
    EXPECT_EQ(QFileInfo(m4a).lastModified(), old_time);
}

TEST_F(M4aMetadata, TargetThatIsNoM4aReportsOnce)
{
    const QString source = tagged_wav("source.wav", texts({{"title", "Title"}}));
    const QString not_m4a = _dir.filePath(QStringLiteral("not.m4a"));
    ASSERT_TRUE(write_bytes(not_m4a, QByteArray(200, 'z')));
    // One target exists but holds no M4A data, the other does not exist. Both have to fail with a
    // single line, and the checks after the loop show that the first keeps its bytes and the
    // second is not created.
    for (const QString& target : {not_m4a, _dir.filePath(QStringLiteral("missing.m4a"))}) {
        SCOPED_TRACE(target.toStdString());
        auto capture = std::make_shared<CaptureSink>();
        ScopedOutputSink scope(capture);
        EXPECT_FALSE(copy_metadata_wav_to_m4a(source, target));
        EXPECT_TRUE(capture->text().startsWith("          Metadata copy error: ")) << capture->text().toStdString();
        EXPECT_EQ(capture->text().count(u'\n'), 1);
    }
    EXPECT_EQ(read_whole_file(not_m4a), QByteArray(200, 'z'));
    EXPECT_FALSE(QFile::exists(_dir.filePath(QStringLiteral("missing.m4a"))));
}

// A source with no counted tag but other fields still reaches the M4A file:
// TagLib's atoms where it has one, freeform atoms for the rest, and a tempo
// that is no whole number keeps its text instead of becoming 0.
TEST_F(M4aMetadata, FieldsBeyondTheNineKeysGetAtomsOrFreeformAtoms)
{
    TrackMetadata metadata;
    metadata.extra_fields = {{"COMMENT", {QString::fromUtf8("Kommentar ✓")}},
                             {"BPM", {"fast"}},
                             {"MOOD", {"calm"}},
                             {"LABEL", {"Label"}}};
    const QString source = tagged_wav("extras.wav", metadata);
    const QString m4a = fresh_m4a("extras.m4a");

    EXPECT_TRUE(copy_metadata_wav_to_m4a(source, m4a));
    // COMMENT has an atom of its own, while MOOD and LABEL go under the com.apple.iTunes prefix.
    // BPM depends on its value: "fast" becomes freeform text and no tmpo atom is written.
    const M4aItems items = read_items(m4a);
    EXPECT_EQ(items.text("\251cmt"), QString::fromUtf8("Kommentar ✓"));
    EXPECT_FALSE(items.has("tmpo"));
    EXPECT_EQ(items.text("----:com.apple.iTunes:BPM"), "fast");
    EXPECT_EQ(items.text("----:com.apple.iTunes:MOOD"), "calm");
    EXPECT_EQ(items.text("----:com.apple.iTunes:LABEL"), "Label");
    EXPECT_FALSE(items.has("\251nam"));

    // Replaces the whole map, so the tempo is the only field left. "128" is a whole number and
    // goes into tmpo as an integer.
    metadata.extra_fields = {{"BPM", {"128"}}};
    const QString whole_tempo = fresh_m4a("tempo.m4a");
    EXPECT_TRUE(copy_metadata_wav_to_m4a(tagged_wav("tempo.wav", metadata), whole_tempo));
    EXPECT_EQ(read_items(whole_tempo).items[atom("tmpo")].toInt(), 128);
}
