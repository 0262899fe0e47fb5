/*
 * Converts small FLAC and M4A inputs into temporary WAV files and compares the sound, the
 * metadata, the printed lines and the learnt stream format with what is expected. The inputs are a
 * generated tone encoded by FFmpeg; tags are then set by rewriting FLAC metadata blocks or, for
 * MP4, through TagLib. The InputConversion fixture gives a test its own directory, with inputs at
 * the top and converted files in a run subdirectory, and a sink that collects printed text until
 * it is cleared. The checks of names and stream text need neither files nor FFmpeg.
 */
#include "conversion/input_conversion.h"
#include "conversion/input_format.h"

#include "base/audio_file.h"
#include "base/ffmpeg_runner.h"
#include "base/output_sink.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/riff_builder.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>

#include <functional>
#include <memory>
#include <ostream>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// FLAC metadata edited at the byte level, so that field names keep the case
// and repetition they are given (tag libraries normalise both on writing).
struct FlacBlock {
    int type;  // 4 = VORBIS_COMMENT, 6 = PICTURE
    // Payload without the four-byte header. The header is rebuilt from data.size() on writing, so
    // an edit may resize this freely as long as it stays below 2^24 bytes, the width of the length
    // field.
    QByteArray data;
};
constexpr int VORBIS_COMMENT = 4;
constexpr int PICTURE = 6;

// FLAC block headers and picture fields are big-endian, while the lengths inside a Vorbis comment
// are little-endian and go through le32 instead.
QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

// Splits the file into its metadata blocks, lets `edit` change the list, and writes the result
// over the same path. The edit must leave STREAMINFO first and at least one block in the list,
// since the last block carries the flag that ends the metadata. Returns false when the marker is
// missing, a header would run past the end, or the file cannot be written.
bool edit_flac_metadata(const QString& path, const std::function<void(std::vector<FlacBlock>&)>& edit)
{
    const QByteArray bytes = read_whole_file(path);
    if (!bytes.startsWith("fLaC"))
        return false;
    std::vector<FlacBlock> blocks;
    qsizetype position = 4;
    for (bool last = false; !last;) {
        if (position + 4 > bytes.size())
            return false;
        // The top bit marks the last block and the other seven hold the type; the next three bytes
        // are the length. A header of 84 00 00 28 is a last block of type 4 with 40 bytes.
        const auto header = quint8(bytes[position]);
        last = (header & 0x80) != 0;
        const qsizetype length = qFromBigEndian<quint32>(bytes.constData() + position) & 0xFFFFFF;
        blocks.push_back({header & 0x7F, bytes.mid(position + 4, length)});
        position += 4 + length;
    }
    edit(blocks);
    QByteArray out = "fLaC";
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Worked out anew from the position in the list, because the edit may have added, removed
        // or moved the block that used to be last. A closing picture of 100 bytes gets the header
        // 0x86000064.
        const quint32 last_flag = i + 1 == blocks.size() ? 0x80000000u : 0u;
        out += be32(last_flag | quint32(blocks[i].type) << 24 | quint32(blocks[i].data.size()));
        out += blocks[i].data;
    }
    // `position` still counts in the original bytes and stands on the first one after the old
    // metadata, so the audio frames are copied unchanged whatever the edit did.
    return write_bytes(path, out + bytes.mid(position));
}

// Layout: vendor length, vendor, field count, then each field behind its own length. The 7 has to
// match the length of "tonvale", or a reader would look for the count in the wrong place.
// "Title=Morning Song" is stored as 18 followed by its 18 bytes. FLAC leaves out the framing bit
// that ends this structure in Ogg.
QByteArray vorbis_comment(const QList<QByteArray>& fields)
{
    QByteArray block = le32(7) + "tonvale" + le32(quint32(fields.size()));
    for (const QByteArray& field : fields)
        block += le32(quint32(field.size())) + field;
    return block;
}

// The four fixed values are width, height, colour depth and palette size. They are only declared,
// not taken from `data`, so bytes that are no real picture can be stored too.
QByteArray picture_block(quint32 type, const QByteArray& mime, const QByteArray& desc, const QByteArray& data)
{
    return be32(type) + be32(quint32(mime.size())) + mime + be32(quint32(desc.size())) + desc + be32(16) + be32(16)
           + be32(24) + be32(0) + be32(quint32(data.size())) + data;
}

// Returns nothing because ASSERT_* can only be used in a void function. A failed assertion ends
// this helper and marks the test as failed, but the calling test runs on.
void set_mp4_items(const QString& path, const std::function<void(TagLib::MP4::Tag&)>& edit)
{
    const TagLibFileName name(path);
    TagLib::MP4::File file(name);
    ASSERT_TRUE(file.isValid());
    edit(*file.tag());
    ASSERT_TRUE(file.save());
}

// The format is left Unknown for whatever bytes are given, so the atom itself does not tell a PNG
// from a GIF. The M4A test still expects image/png for the one and image/jpeg for the other.
TagLib::MP4::CoverArtList cover_list(const QByteArray& bytes)
{
    TagLib::MP4::CoverArtList covers;
    covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::Unknown,
                                        TagLib::ByteVector(bytes.constData(), unsigned(bytes.size()))));
    return covers;
}

// The encoding has to be named: TagLib reads a plain char pointer as Latin-1 by default, which
// would garble "Ünïcode ☃".
TagLib::StringList text(const char* value)
{
    return TagLib::StringList(TagLib::String(value, TagLib::String::UTF8));
}

// Fills only the texts and the cover. Extra fields and further pictures keep their defaults, so a
// test that expects some adds them to the result afterwards.
TrackMetadata texts(QMap<QString, QString> values, std::optional<CoverArt> cover = std::nullopt)
{
    return TrackMetadata{std::move(values), std::move(cover)};
}

// GoogleTest builds a new object for each test, so neither files nor captured text pass from one
// test to the next.
class InputConversion : public ::testing::Test {
protected:
    // The run directory must exist before a conversion, which fails when its target directory is
    // missing. From the last line on, printed messages land in `output`.
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(run_dir()));
        _scope = std::make_unique<ScopedOutputSink>(output);
    }

    QString path(const QString& name) const { return _dir.filePath(name); }
    QString run_dir() const { return _dir.filePath(QStringLiteral("run")); }
    // Hidden files are listed as well, so a partial file under a dotted name would also count as
    // left behind.
    QStringList leftovers() const { return QDir(run_dir()).entryList(QDir::Files | QDir::Hidden); }

    // Half a second of a stereo tone as a WAV file.
    QString tone(const QString& name, int sample_rate, int subtype)
    {
        const QString source = path(name);
        // EXPECT instead of ASSERT, since this function returns a value. The path comes back even
        // if writing failed.
        EXPECT_TRUE(write_sine_wav(source, {.peak_dbfs = -6, .seconds = 0.5, .sample_rate = sample_rate}, subtype));
        return source;
    }

    // The tone "{name}.source.wav" encoded by FFmpeg with `codec_args` into `name`.
    QString encoded(const QString& name, int sample_rate, int subtype, const QStringList& codec_args)
    {
        // The full target name stays in the source name: "cd.flac" comes from
        // "cd.flac.source.wav". The source is kept, and the resolution test reads it again as the
        // original to compare with.
        const QString source = tone(name + QStringLiteral(".source.wav"), sample_rate, subtype);
        const QString target = path(name);
        // The codec arguments stand after the input, so FFmpeg applies them to the output. With an
        // empty list it picks the encoder from the target's extension. An empty string means
        // success; otherwise the returned text shows up in the failure message.
        EXPECT_EQ(ffmpeg_fixture(QStringList{QStringLiteral("-i"), source} + codec_args + QStringList{target}), QString());
        return target;
    }

    QTemporaryDir _dir;
    std::shared_ptr<CaptureSink> output = std::make_shared<CaptureSink>();
    // Declared after `output` and `_dir`, hence destroyed before them: the scope ends while the
    // sink still exists.
    std::unique_ptr<ScopedOutputSink> _scope;
};

}  // namespace

TEST(InputConversionNames, StemAndWavCodec)
{
    // Only the directory and the last extension are dropped: "Live.Set.M4A" keeps its inner dot,
    // and a stem already ending in _temp gets a second one.
    const struct {
        const char* input;
        const char* temp;
    } names[] = {
        {"/music/01 Intro.flac", "01 Intro_temp.wav"}, {"Live.Set.M4A", "Live.Set_temp.wav"},
        {"Song.FLAC", "Song_temp.wav"},                {"/a/mix_temp.flac", "mix_temp_temp.wav"},
        {"-x.flac", "-x_temp.wav"},
    };
    for (const auto& n : names)
        EXPECT_EQ(temp_wav_name(QString::fromUtf8(n.input)), QString::fromUtf8(n.temp)) << n.input;

    // The bit count in brackets outweighs the sample type: "s32 (24 bit)" gives 24-bit PCM, plain
    // "s32" gives 32-bit. 20 bits go up to 24 and u8 up to 16, so nothing is cut. The planar "p"
    // makes no difference, and an unknown name falls back to float.
    const struct {
        const char* sample_format;
        const char* codec;
    } codecs[] = {
        {"s16", "pcm_s16le"},           {"s16p", "pcm_s16le"},   {"u8", "pcm_s16le"},
        {"s32 (24 bit)", "pcm_s24le"},  {"s32p (24 bit)", "pcm_s24le"}, {"s32 (20 bit)", "pcm_s24le"},
        {"s32", "pcm_s32le"},           {"fltp", "pcm_f32le"},   {"dbl", "pcm_f32le"},
        {"something else", "pcm_f32le"},
    };
    for (const auto& c : codecs)
        EXPECT_EQ(wav_codec_for_sample_format(QString::fromUtf8(c.sample_format)), QString::fromUtf8(c.codec))
            << c.sample_format;

    // A tag's value that reads like a stream line is no stream.
    const QString stream_info = QStringLiteral(
        "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.m4a':\n"
        "    title           : Stream #9:9: Audio: mp3, 8000 Hz, mono, s16\n"
        "  Stream #0:0[0x1](und): Video: png, rgb24(pc), 16x16, 90k tbn (attached pic)\n"
        "  Stream #0:1[0x2](und): Audio: alac (alac / 0x63616C61), 96000 Hz, stereo, s32p (24 bit), 1052 kb/s (default)\n"
        "  Stream #0:2: Audio: aac (LC), 44100 Hz, mono, fltp\n");
    // The answer has to come from stream #0:1. The title line comes earlier but is a tag, #0:0 is
    // a video stream, and #0:2 is only the second audio stream.
    EXPECT_EQ(first_audio_sample_format(stream_info), QStringLiteral("s32p (24 bit)"));
    EXPECT_EQ(first_audio_codec(stream_info), QStringLiteral("alac"));
    const std::optional<InputFormat> learnt = format_from_stream_info(stream_info);
    ASSERT_TRUE(learnt.has_value());
    EXPECT_EQ(learnt->codec, QStringLiteral("alac"));
    EXPECT_EQ(learnt->sample_rate, 96000);
    EXPECT_EQ(learnt->layout, QStringLiteral("stereo"));
    // Taken from "(24 bit)", not from the 32-bit container that s32p names.
    EXPECT_EQ(learnt->bits, 24);
    const std::optional<InputFormat> unnamed =
        format_from_stream_info(QStringLiteral("  Stream #0:0: Audio: flac, 48000 Hz, 3 channels, s16\n"));
    ASSERT_TRUE(unnamed.has_value());
    // "3 channels" is a count and not the name of a layout, so the layout stays empty while the
    // rest of the line is still used.
    EXPECT_EQ(unnamed->layout, QString());
    EXPECT_EQ(unnamed->bits, 16);
    EXPECT_FALSE(format_from_stream_info(QStringLiteral("a.flac: Invalid data found when processing input\n")));
    EXPECT_EQ(first_audio_sample_format(QStringLiteral("a.flac: Invalid data found when processing input\n")),
              std::nullopt);
}

TEST_F(InputConversion, FlacCommentsAndPicturesReachTheTemporaryWav)
{
    const QString cover_png = path(QStringLiteral("cover.png"));
    ASSERT_EQ(make_png_cover(cover_png), QString());
    const QString flac = path(QStringLiteral("Song.FLAC"));
    // FFmpeg's own way of storing a front cover: a PICTURE block.
    ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-i"), tone(QStringLiteral("tone.wav"), 44100, SF_FORMAT_PCM_16), QStringLiteral("-i"), cover_png, QStringLiteral("-map"),
                              QStringLiteral("0:a"), QStringLiteral("-map"), QStringLiteral("1:v"), QStringLiteral("-c:v"),
                              QStringLiteral("copy"), QStringLiteral("-disposition:v"), QStringLiteral("attached_pic"),
                              QStringLiteral("-metadata:s:v"), QStringLiteral("comment=Cover (front)"),
                              QStringLiteral("-metadata:s:v"), QStringLiteral("title=Front"), QStringLiteral("-f"),
                              QStringLiteral("flac"), flac}),
              QString());
    ASSERT_TRUE(edit_flac_metadata(flac, [](std::vector<FlacBlock>& blocks) {
        // FFmpeg's own comment block goes first, so that the fields given below are the only ones
        // in the file.
        std::erase_if(blocks, [](const FlacBlock& b) { return b.type == VORBIS_COMMENT; });
        // Inserted at index 1 because FLAC requires STREAMINFO to be the first block.
        blocks.insert(blocks.begin() + 1,
                      {VORBIS_COMMENT, vorbis_comment({"Title=Morning Song", "ARTIST=First Artist", "artist=Second Artist",
                                                       "AlbumArtist=The Band", "tracknumber=3/12", "DATE=2024",
                                                       "DiscNumber=1", "COMMENT=carried beside them",
                                                       "TRACKTOTAL=12"})});
        // A second picture after FFmpeg's: the first one is the cover, the
        // second travels beside it.
        blocks.push_back({PICTURE, picture_block(4, "image/jpeg", "Back", QByteArray("\xFF\xD8\xFF\xE0 back", 9))});
    }));

    const std::optional<QString> temp = convert_flac_to_temp_wav(flac, run_dir(), true);

    ASSERT_EQ(temp, QDir(run_dir()).filePath(QStringLiteral("Song_temp.wav")));
    // Seven tags are the six texts expected below plus the front cover. The one further field is
    // COMMENT, the one further picture the back cover. Neither the second artist nor TRACKTOTAL is
    // counted; the track number already reads 3/12.
    EXPECT_EQ(output->text(), QStringLiteral("    [FLAC] Converted with metadata: 7 tags\n"
                                             "    [FLAC] Carried 1 more field(s) and 1 more picture(s)\n"));
    // The bytes must equal cover.png because the stream was copied, not encoded again. Type 3
    // comes from the stream comment "Cover (front)" and the description from its title.
    const CoverArt front{read_whole_file(cover_png), QStringLiteral("image/png"), 3, QStringLiteral("Front")};
    TrackMetadata expected = texts({{QStringLiteral("title"), QStringLiteral("Morning Song")},
                                    {QStringLiteral("artist"), QStringLiteral("First Artist")},
                                    {QStringLiteral("albumartist"), QStringLiteral("The Band")},
                                    {QStringLiteral("tracknumber"), QStringLiteral("3/12")},
                                    {QStringLiteral("date"), QStringLiteral("2024")},
                                    {QStringLiteral("discnumber"), QStringLiteral("1")}},
                                   front);
    // Only the first of the two artists: the nine keys hold one text each.
    expected.extra_fields.insert(QStringLiteral("COMMENT"), {QStringLiteral("carried beside them")});
    expected.more_pictures.append(
        CoverArt{QByteArray("\xFF\xD8\xFF\xE0 back", 9), QStringLiteral("image/jpeg"), 4, QStringLiteral("Back")});
    // One comparison covers texts, cover, extra fields and further pictures, so anything carried
    // over beyond the expected set fails here too.
    EXPECT_EQ(_read_wav_metadata(*temp), expected);
}

TEST_F(InputConversion, M4aAtomsReachTheTemporaryWav)
{
    const QByteArray png = [this] {
        EXPECT_EQ(make_png_cover(path(QStringLiteral("cover.png"))), QString());
        return read_whole_file(path(QStringLiteral("cover.png")));
    }();
    // A GIF signature and 120 filler bytes, not a picture that could be decoded. It has to arrive
    // byte for byte, which shows that covers are passed on as they are.
    const QByteArray gif = QByteArrayLiteral("GIF89a") + QByteArray(120, '\x01');

    const QString alac = encoded(QStringLiteral("alac.m4a"), 44100, SF_FORMAT_PCM_16,
                                 {QStringLiteral("-c:a"), QStringLiteral("alac")});
    set_mp4_items(alac, [&](TagLib::MP4::Tag& tag) {
        // \251 is octal for 0xA9, the first byte of these atom names. Octal stops after three
        // digits; in hex, "\xA9ART" would take the A of ART as another digit.
        tag.setItem("\251nam", text("Title"));
        tag.setItem("\251ART", text("Artist"));
        tag.setItem("\251alb", text("Album"));
        tag.setItem("\251day", text("1999"));
        tag.setItem("\251gen", text("Jazz"));
        tag.setItem("\251wrt", text("Composer"));
        tag.setItem("aART", text("Band"));
        // A total of 0 means that none is given, so this is expected as "3", whereas the disc pair
        // below becomes "1/2".
        tag.setItem("trkn", TagLib::MP4::Item(3, 0));
        tag.setItem("disk", TagLib::MP4::Item(1, 2));
        tag.setItem("covr", TagLib::MP4::Item(cover_list(png)));
    });
    const QString aac = encoded(QStringLiteral("aac.m4a"), 44100, SF_FORMAT_PCM_16,
                                {QStringLiteral("-c:a"), QStringLiteral("aac")});
    set_mp4_items(aac, [&](TagLib::MP4::Tag& tag) {
        tag.setItem("\251nam", text("Ünïcode ☃"));
        tag.setItem("trkn", TagLib::MP4::Item(3, 12));
        tag.setItem("covr", TagLib::MP4::Item(cover_list(gif)));
        // A field of the user's own travels; what the AAC encoder and a
        // loudness scanner measured on this file does not.
        tag.setItem("----:com.apple.iTunes:Mood", text("calm"));
        tag.setItem("----:com.apple.iTunes:iTunSMPB", text(" 00000000 00000840 000001C0"));
        tag.setItem("----:com.apple.iTunes:iTunNORM", text(" 000003E8 000003E8"));
        tag.setItem("----:com.apple.iTunes:replaygain_track_gain", text("-6.20 dB"));
    });

    const struct {
        QString input;
        TrackMetadata expected;
    } cases[] = {
        {alac, texts({{QStringLiteral("title"), QStringLiteral("Title")},
                      {QStringLiteral("artist"), QStringLiteral("Artist")},
                      {QStringLiteral("album"), QStringLiteral("Album")},
                      {QStringLiteral("date"), QStringLiteral("1999")},
                      {QStringLiteral("genre"), QStringLiteral("Jazz")},
                      {QStringLiteral("composer"), QStringLiteral("Composer")},
                      {QStringLiteral("albumartist"), QStringLiteral("Band")},
                      {QStringLiteral("tracknumber"), QStringLiteral("3")},
                      {QStringLiteral("discnumber"), QStringLiteral("1/2")}},
                     CoverArt{png, QStringLiteral("image/png"), 3, QString()})},
        // Pictures that are neither JPEG nor PNG are labelled JPEG.
        {aac, [&] {
             TrackMetadata expected = texts({{QStringLiteral("title"), QStringLiteral("Ünïcode ☃")},
                                             {QStringLiteral("tracknumber"), QStringLiteral("3/12")}},
                                            CoverArt{gif, QStringLiteral("image/jpeg"), 3, QString()});
             // The user's "Mood" is expected in upper case and without the com.apple.iTunes
             // prefix.
             expected.extra_fields.insert(QStringLiteral("MOOD"), {QStringLiteral("calm")});
             return expected;
         }()},
    };
    for (const auto& c : cases) {
        // The sink keeps adding text, so without this the second case would also see the first
        // one's line.
        output->clear();
        const std::optional<QString> temp = convert_m4a_to_temp_wav(c.input, run_dir(), true);
        ASSERT_TRUE(temp.has_value()) << output->text().toStdString();
        // The count is 10 for the ALAC file, nine texts and a cover, and 3 for the AAC file. The
        // second line is expected only for the AAC file, whose single extra field is MOOD; the
        // encoder and loudness items must not raise that number.
        EXPECT_EQ(output->text(),
                  QStringLiteral("    [M4A] Converted with metadata: %1 tags\n").arg(c.expected.tag_count())
                      + (c.expected.extra_fields.isEmpty()
                             ? QString()
                             : QStringLiteral("    [M4A] Carried 1 more field(s) and 0 more picture(s)\n")));
        EXPECT_EQ(_read_wav_metadata(*temp), c.expected) << c.input.toStdString();
    }
}

// The converted WAV keeps every bit of the source, and the conversion tells
// the format FFmpeg's probe would report, so that no probe is run for it.
TEST_F(InputConversion, KeepsTheSourceResolutionAndLearnsItsFormat)
{
    // Integer sources keep their depth in the WAV. AAC has no bit depth of its own and decodes to
    // float, so its WAV is float although the tone was 16-bit.
    const struct {
        const char* name;
        int rate;
        int subtype;
        QStringList codec;
        int expected_subtype;
        bool lossless;
    } cases[] = {
        {"hires.flac", 96000, SF_FORMAT_PCM_24, {}, SF_FORMAT_PCM_24, true},
        {"cd.flac", 44100, SF_FORMAT_PCM_16, {}, SF_FORMAT_PCM_16, true},
        {"hires_alac.m4a", 48000, SF_FORMAT_PCM_24, {QStringLiteral("-c:a"), QStringLiteral("alac")}, SF_FORMAT_PCM_24, true},
        {"lossy.m4a", 44100, SF_FORMAT_PCM_16, {QStringLiteral("-c:a"), QStringLiteral("aac")}, SF_FORMAT_FLOAT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        output->clear();
        const QString input = encoded(QString::fromLatin1(c.name), c.rate, c.subtype, c.codec);
        const bool flac = QString::fromLatin1(c.name).endsWith(QLatin1String(".flac"));
        // Filled by the conversion through the last argument, then held field by field against a
        // separate probe of the same input.
        InputFormat learnt;
        const auto temp = flac ? convert_flac_to_temp_wav(input, run_dir(), true, RunContext::standalone(), nullptr, &learnt)
                               : convert_m4a_to_temp_wav(input, run_dir(), true, RunContext::standalone(), nullptr, &learnt);
        ASSERT_TRUE(temp.has_value()) << output->text().toStdString();
        const std::optional<InputFormat> probed = probe_input_format(input);
        ASSERT_TRUE(probed.has_value());
        EXPECT_EQ(learnt.codec, probed->codec);
        EXPECT_EQ(learnt.sample_rate, probed->sample_rate);
        EXPECT_EQ(learnt.bits, probed->bits);
        EXPECT_EQ(learnt.channels, probed->channels);
        EXPECT_EQ(learnt.layout, probed->layout);
        // Both must be set before they are dereferenced below. The wide tolerance for AAC covers
        // one frame of 1024 samples, about 0.0232 s at 44100 Hz.
        ASSERT_TRUE(learnt.duration_seconds && probed->duration_seconds);
        // The decoded length; an AAC stream decodes to whole frames.
        EXPECT_NEAR(*learnt.duration_seconds, *probed->duration_seconds, c.lossless ? 1e-6 : 0.025);

        const auto info = read_sound_file_info(*temp).info;
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->subtype(), c.expected_subtype);
        EXPECT_EQ(info->sample_rate, c.rate);
        EXPECT_EQ(info->channels, 2);
        if (c.lossless) {
            // Every bit of the source comes through, not a 16-bit cut of it.
            const auto decoded = read_audio_float(*temp).audio;
            // This is the tone that encoded() left beside the input. Samples are compared for
            // exact equality, which holds because both files store the same integers and are read
            // by the same function.
            const auto original = read_audio_float(path(QString::fromLatin1(c.name) + QStringLiteral(".source.wav"))).audio;
            ASSERT_TRUE(decoded && original);
            EXPECT_TRUE(decoded->samples == original->samples);
        }
        // Inputs without tags give no tag and no line.
        EXPECT_EQ(output->text(), QString());
        EXPECT_TRUE(_read_wav_metadata(*temp).empty());
    }
}

TEST_F(InputConversion, NamesThatLookLikeOptionsOrCollide)
{
    const QString dash = encoded(QStringLiteral("-x.flac"), 44100, SF_FORMAT_PCM_16, {});
    // The two files of one stem differ in sample rate, so the checks at the end can tell whose
    // audio each WAV holds.
    const QString mix = encoded(QStringLiteral("mix_temp.flac"), 48000, SF_FORMAT_PCM_16, {});
    const QString twin = encoded(QStringLiteral("mix_temp.m4a"), 44100, SF_FORMAT_PCM_16,
                                 {QStringLiteral("-c:a"), QStringLiteral("alac")});

    // Relative, as a command line would give it.
    const QString previous = QDir::currentPath();
    // Only from inside the directory can the bare name "-x.flac" be passed, whose leading dash a
    // command line would take for an option.
    ASSERT_TRUE(QDir::setCurrent(_dir.path()));
    const auto dash_temp = convert_flac_to_temp_wav(QStringLiteral("-x.flac"), run_dir(), true);
    // Put back before the assertion below, which may leave the test early. Otherwise later tests
    // in this process would start in a directory that has been removed.
    QDir::setCurrent(previous);
    ASSERT_TRUE(dash_temp.has_value()) << output->text().toStdString();
    EXPECT_EQ(QFileInfo(*dash_temp).fileName(), QStringLiteral("-x_temp.wav"));
    // Equal frame counts show that the whole input was decoded, not just that a file of the right
    // name exists.
    EXPECT_EQ(read_sound_file_info(*dash_temp).info->frames, read_sound_file_info(dash).info->frames);

    // The order matters: the first conversion takes the plain name, and the second finds it in use
    // and gets "_2".
    const auto mix_temp = convert_flac_to_temp_wav(mix, run_dir(), true);
    const auto twin_temp = convert_m4a_to_temp_wav(twin, run_dir(), true);
    ASSERT_TRUE(mix_temp && twin_temp);
    EXPECT_EQ(QFileInfo(*mix_temp).fileName(), QStringLiteral("mix_temp_temp.wav"));
    // The second input of the same stem must not overwrite the first one's audio.
    EXPECT_EQ(QFileInfo(*twin_temp).fileName(), QStringLiteral("mix_temp_2_temp.wav"));
    EXPECT_EQ(read_sound_file_info(*mix_temp).info->sample_rate, 48000);
    EXPECT_EQ(read_sound_file_info(*twin_temp).info->sample_rate, 44100);
}

TEST_F(InputConversion, FailuresLeaveNoTemporaryFile)
{
    // Encoded before FFmpeg is hidden below, because making the fixture needs it.
    const QString flac = encoded(QStringLiteral("good.flac"), 44100, SF_FORMAT_PCM_16, {});
    const QString corrupt = path(QStringLiteral("corrupt.flac"));
    ASSERT_TRUE(write_bytes(corrupt, QByteArray("fLaC but nothing after it")));

    {
        // Holds until the closing brace; the cases after it have FFmpeg again and fail for other
        // reasons.
        NoFfmpegAnywhere no_ffmpeg;
        EXPECT_EQ(convert_flac_to_temp_wav(flac, run_dir(), true), std::nullopt);
        EXPECT_TRUE(output->text().startsWith(QStringLiteral("    [FLAC] Conversion error: "))) << output->text().toStdString();
        EXPECT_EQ(output->text().count(QLatin1Char('\n')), 1);
        EXPECT_EQ(leftovers(), QStringList());
    }

    output->clear();
    // The same broken file serves the M4A converter, as a file FFmpeg cannot decode fails whatever
    // its name. Here FFmpeg does run, so the message differs from the one for a missing program.
    EXPECT_EQ(convert_m4a_to_temp_wav(corrupt, run_dir(), true), std::nullopt);
    EXPECT_EQ(output->text(), QStringLiteral("    [M4A] FFmpeg conversion failed\n"));
    EXPECT_EQ(leftovers(), QStringList());

    output->clear();
    // With false as the last argument the failure is told only by the empty result and nothing is
    // printed.
    EXPECT_EQ(convert_flac_to_temp_wav(corrupt, run_dir(), false), std::nullopt);
    EXPECT_EQ(output->text(), QString());

    output->clear();
    // The converter does not create its target directory; it reports an error, and the directory
    // is still absent afterwards.
    EXPECT_EQ(convert_flac_to_temp_wav(flac, path(QStringLiteral("missing")), true), std::nullopt);
    EXPECT_TRUE(output->text().startsWith(QStringLiteral("    [FLAC] Conversion error: ")));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("missing"))));
}

TEST_F(InputConversion, DamagedFlacIsConvertedWithAWarning)
{
    // One flipped bit in a frame. FFmpeg passes over some damage without a
    // word (its parser drops a frame whose checksum fails), so the test takes
    // the first place where FFmpeg itself notices and still decodes the file.
    const QString clean = encoded(QStringLiteral("clean.flac"), 44100, SF_FORMAT_PCM_16, {});
    QFile file(clean);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const QString flac = path(QStringLiteral("damaged.flac"));
    bool noticed = false;
    // Up to 19 places are tried, from 40 to 94 percent of the file, well past its start where the
    // metadata lies.
    for (int percent = 40; percent < 95 && !noticed; percent += 3) {
        // Each try starts from the clean bytes, so the file never holds more than one flipped bit.
        QByteArray damaged = bytes;
        damaged[damaged.size() * percent / 100] ^= 0x10;
        ASSERT_TRUE(write_bytes(flac, damaged));
        // At level "error" the error stream stays empty for a clean decode, and the null output
        // decodes everything without writing a file. Exit code 0 together with some text is the
        // case wanted here.
        const ProcessResult check = run_process(QStringLiteral("ffmpeg"), {"-v", "error", "-i", flac, "-f", "null", "-"}, 60);
        noticed = check.exit_code == 0 && !check.standard_error.trimmed().isEmpty();
    }
    ASSERT_TRUE(noticed);

    // Starts with old text to show that a conversion replaces what the caller's string held.
    QString said = QStringLiteral("left from before");
    const auto temp = convert_flac_to_temp_wav(flac, run_dir(), true, RunContext::standalone(), &said);
    ASSERT_TRUE(temp.has_value());
    EXPECT_TRUE(output->text().startsWith(QStringLiteral("    [FLAC] Warning: damaged.flac has decoding errors (")))
        << output->text().toStdString();
    EXPECT_TRUE(output->text().contains(QStringLiteral("may contain clicks or gaps\n")));
    // For the run's ending: the count and the decoder's first words, without its head.
    EXPECT_TRUE(said.contains(QRegularExpression(QStringLiteral("^\\d+ decoding errors?, first: [^\\[]")))) << said.toStdString();
    // `said` still holds the report on the damaged file; a clean conversion must empty it, even
    // when printing is off.
    ASSERT_TRUE(convert_flac_to_temp_wav(clean, run_dir(), false, RunContext::standalone(), &said).has_value());
    EXPECT_EQ(said, QString());
}

TEST_F(InputConversion, UnreadableTagsStillGiveTheAudio)
{
    // An M4A file named .flac: FFmpeg decodes it, the FLAC tag reader cannot.
    const QString misnamed = encoded(QStringLiteral("misnamed.flac"), 44100, SF_FORMAT_PCM_16,
                                     {QStringLiteral("-c:a"), QStringLiteral("alac"), QStringLiteral("-f"),
                                      QStringLiteral("ipod")});
    // The "ipod" format makes an MP4 container despite the .flac name. FFmpeg goes by the content,
    // so only the step that copies tags fails, and that failure is printed without giving up the
    // result.
    const auto temp = convert_flac_to_temp_wav(misnamed, run_dir(), true);
    ASSERT_TRUE(temp.has_value());
    EXPECT_TRUE(output->text().startsWith(QStringLiteral("    [FLAC] Metadata copy failed: "))) << output->text().toStdString();
    EXPECT_EQ(read_sound_file_info(*temp).info->subtype(), SF_FORMAT_PCM_16);
}
