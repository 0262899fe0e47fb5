/*
 * Feeds hand-built byte sequences to _read_riff_info_chunk and compares the texts it returns with
 * the expected ones. walk_cases supplies the layouts, from well-formed lists to cut files and
 * false sizes, and one test writes each of them to disk and reads it under a fresh capture. Damage
 * does not discard what was read before it: a cut file gives both its earlier entries and a
 * warning. Other formats and sizes that point past the end give no warning.
 */
#include "metadata/riff_info.h"

#include "base/output_sink.h"
#include "support/audio_fixtures.h"
#include "support/riff_builder.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

using Texts = QMap<QString, QString>;

struct WalkCase {
    const char* name;
    QByteArray bytes;
    Texts expected;
    // Set only where the file ends inside a size field. Other oddities have to pass without
    // output.
    bool warns = false;
};

const QByteArray DATA_3_BYTES = riff_chunk("data", QByteArray("\x01\x02\x03", 3));  // 8-bit mono, odd

// Repeats are settled differently by level: of two INFO lists the first is used, but of two equal
// ids within a list the later one wins. ITRK beats IPRT wherever it stands. Byte arrays with inner
// zeros are given an explicit length, because the constructor would otherwise stop at the first
// zero.
std::vector<WalkCase> walk_cases()
{
    const QByteArray fmt = wav_fmt_chunk();
    const QByteArray data = riff_chunk("data", QByteArray(16, '\x10'));
    const QByteArray title_list = riff_list("INFO", {{"INAM", "Title"}});
    // Used for the cut inside an entry. The sum given to left() is the RIFF header (12), the fmt
    // chunk, the list header with its type (12), the INAM header (8), "Kept" (4), "IART" (4) and 2
    // of the 4 size bytes. The first entry is therefore complete and the second has no usable
    // size.
    const QByteArray cut_list = riff_list("INFO", {{"INAM", "Kept"}, {"IART", "Lost"}});
    // The second argument of riff_wave replaces the RIFF size. With 4 + fmt.size() the walk ends
    // at 8 + 4 + fmt.size(), which is exactly where the list begins, so the title is not read.
    // With 400 the stated end lies beyond the real one, and the walk runs into the cut size field.
    // A list of size 0 ends 8 bytes after its start, before its own type field, so the next chunk
    // is still found there.
    std::vector<WalkCase> cases = {
        {"every id of the table, other and lower-case ids ignored",
         riff_wave(fmt + riff_list("INFO", {{"INAM", "t"}, {"IART", "a"}, {"IPRD", "al"}, {"ICRD", "2001"},
                                            {"IGNR", "g"}, {"ITRK", "3/9"}, {"IAAR", "aa"}, {"IMUS", "c"},
                                            {"IDSC", "1/2"}, {"ICMT", "comment"}, {"inam", "lower"}})
                   + data),
         {{"title", "t"}, {"artist", "a"}, {"album", "al"}, {"date", "2001"}, {"genre", "g"},
          {"tracknumber", "3/9"}, {"albumartist", "aa"}, {"composer", "c"}, {"discnumber", "1/2"}}},
        {"odd-sized entry, pad byte, then another entry",
         riff_wave(fmt + riff_list("INFO", {{"INAM", "Odd"}, {"IART", "Next"}})),
         {{"title", "Odd"}, {"artist", "Next"}}},
        {"odd-sized data chunk and its pad byte before the list",
         riff_wave(wav_fmt_chunk(1, 8000, 8) + DATA_3_BYTES + title_list), {{"title", "Title"}}},
        {"only the first of two INFO lists",
         riff_wave(fmt + title_list + riff_list("INFO", {{"INAM", "Second"}, {"IART", "Second artist"}})),
         {{"title", "Title"}}},
        {"a list of another type is skipped",
         riff_wave(fmt + riff_list("adtl", {{"labl", "INAMnot a title"}}) + title_list), {{"title", "Title"}}},
        {"trailing zeros dropped, an inner zero kept",
         riff_wave(riff_list("INFO", {{"INAM", QByteArray("Ti\0tle\0\0\0", 9)}})),
         {{"title", QString::fromUtf8("Ti\0tle", 6)}}},
        {"invalid UTF-8 is dropped, the rest kept",
         // lone Latin-1 é, overlong '/', a surrogate, a cut sequence; a BOM is a character
         riff_wave(riff_list("INFO", {{"INAM", "Caf\xE9 \xE6\x97\xA5\xC0\xAF\xED\xA0\x80\xE3\x81!"},
                                      {"IART", "\xEF\xBB\xBF\xF0\x9F\x8E\xB5"}})),
         {{"title", QString::fromUtf8("Caf 日!")}, {"artist", QChar(0xFEFF) + QString::fromUtf8("\xF0\x9F\x8E\xB5")}}},
        {"the later of two equal ids wins",
         riff_wave(riff_list("INFO", {{"INAM", "First"}, {"IART", "A"}, {"INAM", "Second"}})),
         {{"title", "Second"}, {"artist", "A"}}},
        {"IPRT, FFmpeg's track entry, stands in for a missing ITRK",
         riff_wave(riff_list("INFO", {{"IPRT", "6/8"}, {"INAM", "t"}})), {{"title", "t"}, {"tracknumber", "6/8"}}},
        {"ITRK wins over IPRT before or after it",
         riff_wave(riff_list("INFO", {{"IPRT", "1"}, {"ITRK", "2"}, {"IPRT", "3"}})), {{"tracknumber", "2"}}},
        {"an entry without text gives an empty value", riff_wave(riff_list("INFO", {{"IGNR", ""}})),
         {{"genre", ""}}},
        {"file cut inside an entry's size field",
         riff_wave(fmt + cut_list).left(12 + fmt.size() + 12 + 8 + 4 + 4 + 2), {{"title", "Kept"}}, true},
        {"file cut inside a chunk's size field", riff_wave(fmt + QByteArray("LIST\x10", 5), 400), {},
         true},
        {"chunks at or after riff_size + 8 are not read",
         riff_wave(fmt + title_list, quint32(4 + fmt.size())), {}},
        {"a list of size 0 steps back onto the next chunk",
         riff_wave(fmt + "LIST" + le32(0) + title_list), {{"title", "Title"}}},
        {"an entry running past the end gives the bytes that are there",
         riff_wave(fmt + "LIST" + le32(0xFFFFFFF0u) + "INFO" + "INAM" + le32(0xFFFFFFFFu) + "Tail",
                   0xFFFFFFFFu),
         {{"title", "Tail"}}},
        {"a chunk whose size points far past the end ends the walk",
         riff_wave(fmt + riff_chunk("JUNK", "xx", 0xFFFFFFF0u) + title_list), {}},
        {"RIFX", QByteArray("RIFX") + le32(100) + "WAVE" + fmt + title_list, {}},
        {"RF64", QByteArray("RF64") + le32(0xFFFFFFFFu) + "WAVE" + fmt + title_list, {}},
        {"not WAVE", QByteArray("RIFF") + le32(100) + "AVI " + title_list, {}},
        {"FLAC", QByteArray("fLaC\0\0\0\x22", 8) + QByteArray(40, '\0'), {}},
        {"empty file", QByteArray(), {}},
        {"header without form type", QByteArray("RIFF") + le32(4), {}},
    };
    return cases;
}

}  // namespace

TEST(RiffInfo, WalksOddLayoutsWithoutReadingPastTheFile)
{
    QTemporaryDir dir;
    for (const WalkCase& c : walk_cases()) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("case.wav"));
        ASSERT_TRUE(write_bytes(path, c.bytes));
        auto capture = std::make_shared<CaptureSink>();
        TrackMetadata result;
        {
            // The sink is in place only during the read. The result is declared outside the block
            // so that it can be checked afterwards.
            ScopedOutputSink scope(capture);
            result = _read_riff_info_chunk(path);
        }
        EXPECT_EQ(result.texts, c.expected) << QStringList(result.texts.values()).join(u'|').toStdString();
        EXPECT_FALSE(result.cover_art.has_value());
        if (c.warns) {
            // The prefix and the single line break together show that one message was printed and
            // not one for each entry.
            EXPECT_TRUE(capture->text().startsWith(QLatin1String("Warning: Could not read RIFF INFO chunk: ")))
                << capture->text().toStdString();
            EXPECT_EQ(capture->text().count(u'\n'), 1);
        } else {
            EXPECT_EQ(capture->text(), QString());
        }
    }
}

TEST(RiffInfo, UnopenableFileWarnsOnce)
{
    QTemporaryDir dir;
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);
    // A file that cannot be opened gives empty metadata and the same warning as a cut one, so
    // callers need no separate error path.
    EXPECT_TRUE(_read_riff_info_chunk(dir.filePath(QStringLiteral("missing.wav"))).empty());
    EXPECT_TRUE(capture->text().startsWith(QLatin1String("Warning: Could not read RIFF INFO chunk: ")));
    EXPECT_EQ(capture->text().count(u'\n'), 1);
}
