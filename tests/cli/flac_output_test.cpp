/*
 * Runs the built command-line program on small generated albums and judges its FLAC output from
 * outside: exit codes, printed lines, samples, tags and files on disk. The helpers first build
 * inputs with FFmpeg, TagLib and libsndfile, then read results back as integers or floats so that
 * two files can be compared sample by sample. The first test treats a WAV run of the same album as
 * the reference for the FLAC run and for the copies made from it. The second checks how an option
 * and a settings file decide the format, and what happens when a file cannot be written. The
 * programs flac and ffprobe must be installed, as they serve as independent readers.
 */
#include "base/audio_file.h"
#include "base/ffmpeg_runner.h"
#include "metadata/flac_metadata.h"
#include "metadata/loudness_tags.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/program_runs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/mp4file.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Without a third argument this runs the binary named at build time by TONVALE_CLI. A test that
// needs its own settings file passes the path of a copy instead.
ProgramRun run_cli(const QStringList& arguments, const QString& temp_root, const QString& program = QStringLiteral(TONVALE_CLI))
{
    return run_program(program, arguments, environment_with_temp_folder(temp_root));
}

// A file's samples as libsndfile gives them as 32-bit integers (a 24-bit
// sample shifted up by 8 bits, a 16-bit one by 16), and its format.
struct Samples {
    // Stays 0 when the file cannot be opened, so a check against an expected format fails by
    // itself. A comparison of values alone would not notice, since two unreadable files both give
    // empty vectors.
    int format = 0;
    std::vector<int> values;
};

// Reads all channels interleaved: three seconds of stereo at 44100 Hz are 132300 frames and so
// 264600 values. A file that cannot be opened gives the default Samples.
Samples samples_of(const QString& path)
{
    Samples read;
    SF_INFO info{};
    const SndfileHandle file = open_sound_file(path, SFM_READ, &info);
    if (!file)
        return read;
    read.format = info.format;
    read.values.resize(static_cast<size_t>(info.frames * info.channels));
    // The buffer already has the size the header promises when the read fills it; this second
    // resize then cuts it to the frames really delivered. Without it a truncated file would end in
    // zeros that look like silence and keep the full length.
    read.values.resize(static_cast<size_t>(sf_readf_int(file.get(), read.values.data(), info.frames) * info.channels));
    return read;
}

// Gives the samples of a float file on its own scale, where 1.0 is full scale, without a detour
// through integers that would round them. An unreadable file gives an empty vector.
std::vector<float> floats_of(const QString& path)
{
    SF_INFO info{};
    const SndfileHandle file = open_sound_file(path, SFM_READ, &info);
    std::vector<float> values(file ? static_cast<size_t>(info.frames * info.channels) : 0);
    if (file)
        sf_readf_float(file.get(), values.data(), info.frames);
    return values;
}

// The samples of an M4A file, decoded by FFmpeg to 32-bit integers.
std::vector<int> decoded_m4a(const QString& m4a, const QString& folder)
{
    // The name comes from the base name alone, so "02 High.m4a" from either album decodes to "02
    // High_decoded.wav" in the same folder. Callers get the samples in memory and so do not depend
    // on the WAV file staying as it was.
    const QString wav = QDir(folder).filePath(QFileInfo(m4a).completeBaseName() + QStringLiteral("_decoded.wav"));
    // An empty string from ffmpeg_fixture means success. EXPECT is used because the ASSERT macros
    // return without a value and do not compile in a function that returns one.
    EXPECT_EQ(ffmpeg_fixture({QStringLiteral("-i"), m4a, QStringLiteral("-c:a"), QStringLiteral("pcm_s32le"), wav}), QString());
    return samples_of(wav).values;
}

// The decoder's test mode decodes the whole file and compares the result with the MD5 sum stored
// in its header, so it catches damage that a readable header would hide. A run that does not
// finish counts as a failure, like a nonzero exit code.
bool passes_flac_test(const QString& path)
{
    const ProcessResult checked = run_process(QStringLiteral("flac"), {QStringLiteral("--test"), QStringLiteral("--silent"), path}, 60);
    return checked.status == RunStatus::Finished && checked.exit_code == 0;
}

// Hidden files have to be asked for, because the iterator leaves them out by default and a
// temporary name may start with a dot. An empty list is the result the tests want.
QStringList half_written(const QString& folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        if (const QString path = it.next(); path.endsWith(QLatin1String(".part")))
            found << path;
    return found;
}

// FFmpeg applies output options to the next file named, so the encoding goes before the path and
// the path comes last. The sine source is mono and "-ac 2" makes it stereo. Each file gets the
// album tag "Live Set", which the first test later expects as ALBUM and as the folder of the ALAC
// copies.
QString sine_input(const QString& path, int rate, const char* volume, const QStringList& encoding)
{
    return ffmpeg_fixture(QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                      QStringLiteral("sine=frequency=440:sample_rate=%1:duration=3").arg(rate),
                                      QStringLiteral("-af"), QString::fromLatin1(volume), QStringLiteral("-ac"),
                                      QStringLiteral("2")}
                          + encoding + QStringList{QStringLiteral("-metadata"), QStringLiteral("album=Live Set"), path});
}

// Not an image at all: the bytes are opaque payload, so the test can tell that a picture is
// carried byte for byte and not decoded or encoded again.
const QByteArray BACK_COVER("a second picture, as a FLAC picture block holds it");

// "01 Low.flac" (16-bit, 44.1 kHz, every kind of tag and two pictures),
// "02 High.flac" (24-bit, 48 kHz) and "03 Float.wav" (32-bit float) in `folder`.
void make_album(const QDir& folder)
{
    // This function returns void so that it can use ASSERT; a failed one ends this function and
    // marks the calling test as failed.
    const QString low = folder.filePath(QStringLiteral("01 Low.flac"));
    ASSERT_EQ(sine_input(low, 44100, "volume=-12dB",
                         {QStringLiteral("-sample_fmt"), QStringLiteral("s16"), QStringLiteral("-c:a"), QStringLiteral("flac")}),
              QString());
    const QString cover = folder.filePath(QStringLiteral("cover.png"));
    ASSERT_EQ(make_png_cover(cover), QString());
    QFile cover_file(cover);
    ASSERT_TRUE(cover_file.open(QIODevice::ReadOnly));
    {
        // The inner block closes the TagLib file once it is saved, before anything else opens it.
        TagLib::FLAC::File file(QFile::encodeName(low).constData());
        ASSERT_TRUE(file.isValid());
        // Passing true creates the comment block if there is none. The block FFmpeg wrote already
        // holds ALBUM, which is why that field is missing from the list below but expected in the
        // output.
        TagLib::Ogg::XiphComment* comment = file.xiphComment(true);
        // The first entry spells out std::pair to fix the element type; the bare braces after it
        // convert to that type.
        for (const auto& [field, value] : {std::pair{"TITLE", "Low"}, {"ARTIST", "Ensemble"}, {"TRACKNUMBER", "1"},
                                           {"TRACKTOTAL", "3"}, {"MOOD", "calm"}, {"COMMENT", "recorded live"},
                                           {"ISRC", "XX0000000001"}})
            comment->addField(field, TagLib::String(value, TagLib::String::UTF8));
        const struct {
            TagLib::FLAC::Picture::Type type;
            QByteArray data;
            const char* mime;
            const char* description;
        } pictures[] = {{TagLib::FLAC::Picture::FrontCover, cover_file.readAll(), "image/png", "front"},
                        {TagLib::FLAC::Picture::BackCover, BACK_COVER, "image/jpeg", "back"}};
        for (const auto& p : pictures) {
            // The file takes ownership in addPicture, so the picture must come from new and must
            // not be deleted here.
            auto* picture = new TagLib::FLAC::Picture;
            picture->setType(p.type);
            picture->setMimeType(p.mime);
            picture->setDescription(p.description);
            picture->setData(TagLib::ByteVector(p.data.constData(), static_cast<unsigned>(p.data.size())));
            file.addPicture(picture);
        }
        ASSERT_TRUE(file.save());
    }
    // From here on the front cover exists only inside "01 Low.flac", so a cover in the output must
    // have come from the picture block and not from an image lying in the folder.
    QFile::remove(cover);
    // FFmpeg's FLAC encoder has no 24-bit sample format: it takes 32-bit samples and is told that
    // 24 of the bits count.
    ASSERT_EQ(sine_input(folder.filePath(QStringLiteral("02 High.flac")), 48000, "volume=-3dB",
                         {QStringLiteral("-sample_fmt"), QStringLiteral("s32"), QStringLiteral("-bits_per_raw_sample"),
                          QStringLiteral("24"), QStringLiteral("-c:a"), QStringLiteral("flac")}),
              QString());
    const QString float_wav = folder.filePath(QStringLiteral("03 Float.wav"));
    ASSERT_TRUE(write_sine_wav(float_wav, {.frequency = 330, .peak_dbfs = -6, .seconds = 3, .sample_rate = 48000}, SF_FORMAT_FLOAT));
    // The float file gets the same album name as the two FLAC files, so by its tags the folder is
    // one album.
    TrackMetadata tags;
    tags.texts[QStringLiteral("album")] = QStringLiteral("Live Set");
    ASSERT_TRUE(_write_id3v2_to_wav(float_wav, tags));
}

}  // namespace

// One album run twice, once with WAV unified files and once with FLAC ones:
// the FLAC files hold the WAV path's samples (24-bit exactly, 16-bit as
// loud and under the same ceiling, float within half a 24-bit step), pass
// the FLAC decoder's own test, carry every tag and picture the WAV path
// carries and the loudness tags as players read them, and the ALAC and CD
// copies made from them are those the WAV files give.
TEST(FlacOutput, FlacUnifiedFilesHoldTheWavPathsSamplesTagsAndCopies)
{
    // Each run writes into output_unified inside its own album, so the two need separate folders
    // with equal content. The scratch folder keeps decoded files out of both.
    QTemporaryDir wav_album, flac_album, temp_root, scratch;
    make_album(QDir(wav_album.path()));
    make_album(QDir(flac_album.path()));

    const ProgramRun wav_run = run_cli({QStringLiteral("--no-trim"), QStringLiteral("--no-log"), wav_album.path()}, temp_root.path());
    ASSERT_EQ(wav_run.exit_code, 0) << wav_run.out.toStdString();
    // Apart from the format, this run differs from the WAV one by "--loudness-tags", which matters
    // when the tags of the two are compared below.
    const ProgramRun flac_run = run_cli({QStringLiteral("--no-trim"), QStringLiteral("--no-log"), QStringLiteral("--loudness-tags"),
                                  QStringLiteral("--output-format"), QStringLiteral("flac"), flac_album.path()},
                                 temp_root.path());
    ASSERT_EQ(flac_run.exit_code, 0) << flac_run.out.toStdString();
    EXPECT_TRUE(flac_run.out.contains(
        QStringLiteral("\n  Output Format: FLAC (float and 32-bit tracks as 24-bit FLAC: FLAC holds no float)\n")));
    EXPECT_FALSE(wav_run.out.contains(QStringLiteral("Output Format")));
    // The float track's own line says what became of it, and only its.
    EXPECT_EQ(flac_run.out.count(QStringLiteral("    [FLAC] 32-bit float samples as 24-bit FLAC: FLAC holds no float\n")), 1)
        << flac_run.out.toStdString();

    const QDir wav_out(QDir(wav_album.path()).filePath(QStringLiteral("output_unified")));
    const QDir flac_out(QDir(flac_album.path()).filePath(QStringLiteral("output_unified")));
    // QDir sorts by name, so the expected list must be in that order too.
    EXPECT_EQ(flac_out.entryList({QStringLiteral("*_unified.*")}, QDir::Files),
              (QStringList{"01 Low_unified.flac", "02 High_unified.flac", "03 Float_unified.flac"}));
    for (const QString& name : flac_out.entryList({QStringLiteral("*.flac")}, QDir::Files))
        EXPECT_TRUE(passes_flac_test(flac_out.filePath(name))) << name.toStdString();
    EXPECT_EQ(half_written(flac_out.path()), QStringList());

    // 24-bit: the very samples of the WAV file.
    const Samples high_flac = samples_of(flac_out.filePath(QStringLiteral("02 High_unified.flac")));
    const Samples high_wav = samples_of(wav_out.filePath(QStringLiteral("02 High_unified.wav")));
    EXPECT_EQ(high_flac.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    // Two files that could not be read would compare equal, so the next check means something only
    // once there are samples.
    ASSERT_FALSE(high_flac.values.empty());
    EXPECT_TRUE(high_flac.values == high_wav.values);

    // 16-bit, dithered afresh in each run: as loud, under the same ceiling.
    const QString low_flac_path = flac_out.filePath(QStringLiteral("01 Low_unified.flac"));
    const QString low_wav_path = wav_out.filePath(QStringLiteral("01 Low_unified.wav"));
    EXPECT_EQ(samples_of(low_flac_path).format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // New dither noise makes the samples differ from run to run, so loudness and peak are compared
    // within a tolerance instead.
    EXPECT_NEAR(loudness_of(low_flac_path), loudness_of(low_wav_path), 0.01);
    EXPECT_LE(true_peak_of(low_flac_path), -0.49);
    EXPECT_NEAR(true_peak_of(low_flac_path), true_peak_of(low_wav_path), 0.05);

    // Float: 24-bit FLAC within half a step of the float file.
    const Samples float_flac = samples_of(flac_out.filePath(QStringLiteral("03 Float_unified.flac")));
    const std::vector<float> float_wav = floats_of(wav_out.filePath(QStringLiteral("03 Float_unified.wav")));
    EXPECT_EQ(float_flac.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    ASSERT_EQ(float_flac.values.size(), float_wav.size());
    // Dividing by 2^31 brings the integers to the float scale, and multiplying by 8388608 (2^23)
    // expresses the error in 24-bit steps. The float nearest 0.1 lies at 838860.8125 steps;
    // rounded to 838861 it is 0.1875 steps off. Rounding to the nearest step can never miss by
    // more than 0.5, while cutting off the fraction could miss by almost 1.
    double worst = 0.0;
    for (size_t i = 0; i < float_wav.size(); ++i)
        worst = std::max(worst, std::abs(float_flac.values[i] / 2147483648.0 - static_cast<double>(float_wav[i])));
    EXPECT_LE(worst * 8388608.0, 0.5 + 1e-6);
    // An error of exactly zero would mean that the input needed no rounding, and the bound above
    // would have proved nothing. It also fails if both files came back empty.
    EXPECT_GT(worst, 0.0) << "the float samples were not on the 24-bit grid";

    // Every tag and picture the WAV path carries, as Vorbis comments and
    // picture blocks, and the loudness tags beside them.
    TrackMetadata carried = read_flac_metadata(low_flac_path);
    // Only the FLAC run was asked for loudness tags, so this equality also requires that they do
    // not show up as a difference between the two sets of metadata.
    EXPECT_EQ(carried, _read_wav_metadata(low_wav_path));
    // Of the two pictures one is counted here, so the other is held apart from this list.
    EXPECT_EQ(carried.more_pictures.size(), 1);
    {
        TagLib::FLAC::File file(QFile::encodeName(low_flac_path).constData());
        ASSERT_TRUE(file.isValid() && file.xiphComment());
        const TagLib::Ogg::FieldListMap fields = file.xiphComment()->fieldListMap();
        // Reads the raw fields with TagLib, so that a mistake shared by the program's own writer
        // and reader would still show. A field's values are joined by toString, so one written
        // twice would read "Low Low" and fail.
        for (const auto& [field, value] : {std::pair{"TITLE", "Low"}, {"ARTIST", "Ensemble"}, {"ALBUM", "Live Set"},
                                           {"TRACKNUMBER", "1"}, {"TRACKTOTAL", "3"}, {"MOOD", "calm"},
                                           {"COMMENT", "recorded live"}, {"ISRC", "XX0000000001"}}) {
            ASSERT_TRUE(fields.contains(field)) << field;
            EXPECT_EQ(fields[field].toString().to8Bit(true), value) << field;
        }
        const TagLib::List<TagLib::FLAC::Picture*> pictures = file.pictureList();
        ASSERT_EQ(pictures.size(), 2u);
        // The order counts as well: the front cover has to stay first.
        EXPECT_EQ(pictures[0]->type(), TagLib::FLAC::Picture::FrontCover);
        EXPECT_EQ(pictures[0]->mimeType(), "image/png");
        EXPECT_EQ(pictures[1]->type(), TagLib::FLAC::Picture::BackCover);
        EXPECT_EQ(pictures[1]->description(), "back");
        EXPECT_EQ(QByteArray(pictures[1]->data().data(), static_cast<int>(pictures[1]->data().size())), BACK_COVER);
    }
    const ProcessResult probed = run_process(
        QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
         QStringLiteral("format_tags=REPLAYGAIN_TRACK_GAIN,REPLAYGAIN_TRACK_PEAK,REPLAYGAIN_ALBUM_GAIN,REPLAYGAIN_ALBUM_PEAK"),
         QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"), low_flac_path},
        60);
    // Track and album, each with gain and peak, make four matches. A gain needs two decimals and "
    // dB", as in "-6.20 dB", and a plus sign would not match. The newline at the end of the
    // pattern rejects a peak with more than six decimals.
    EXPECT_EQ(QString::fromUtf8(probed.standard_output).count(QRegularExpression(
                  QStringLiteral("TAG:REPLAYGAIN_(TRACK|ALBUM)_(GAIN=-?\\d+\\.\\d\\d dB|PEAK=\\d\\.\\d{6})\n"))),
              4)
        << probed.standard_output.toStdString();

    // ALAC copies: the 24-bit one is the WAV path's, the 16-bit one its FLAC
    // file's samples, tagged.
    const std::vector<int> high_alac = decoded_m4a(flac_out.filePath(QStringLiteral("Live Set/02 High.m4a")), scratch.path());
    EXPECT_FALSE(high_alac.empty());
    EXPECT_TRUE(high_alac == decoded_m4a(wav_out.filePath(QStringLiteral("Live Set/02 High.m4a")), scratch.path()));
    EXPECT_TRUE(decoded_m4a(flac_out.filePath(QStringLiteral("Live Set/01 Low.m4a")), scratch.path())
                == samples_of(low_flac_path).values);
    {
        TagLib::MP4::File m4a(QFile::encodeName(flac_out.filePath(QStringLiteral("Live Set/01 Low.m4a"))).constData());
        ASSERT_TRUE(m4a.isValid() && m4a.tag());
        EXPECT_EQ(m4a.tag()->title(), "Low");
    }

    // CD copies, WAV files: of CD resolution, the FLAC file's samples as
    // they are; resampled, as loud as the WAV path's.
    const QString low_cd = flac_out.filePath(QStringLiteral("output_cd44/01 Low_unified_cd.wav"));
    const Samples low_cd_samples = samples_of(low_cd);
    EXPECT_EQ(low_cd_samples.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
    EXPECT_TRUE(low_cd_samples.values == samples_of(low_flac_path).values);
    EXPECT_EQ(_read_wav_metadata(low_cd).texts.value(QStringLiteral("title")), QStringLiteral("Low"));
    // Going from 48000 Hz and 24 bits to CD resolution changes the samples, so format, loudness
    // and peak are checked instead.
    const QString high_cd = flac_out.filePath(QStringLiteral("output_cd44/02 High_unified_cd.wav"));
    EXPECT_EQ(samples_of(high_cd).format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_NEAR(loudness_of(high_cd), loudness_of(wav_out.filePath(QStringLiteral("output_cd44/02 High_unified_cd.wav"))), 0.02);
    EXPECT_LE(true_peak_of(high_cd), -0.49);
    // The copy has to carry the same number of loudness tags as the unified file, four.
    EXPECT_EQ(read_loudness_tags(high_cd).size(), 4u);
}

// `same` follows each input, a settings file's choice reaches the run and
// the command line's beats it; a FLAC file that cannot take its name is
// named with the reason and leaves nothing half-written; a bad value is
// refused.
TEST(FlacOutput, TheChoiceComesFromTheOptionOrTheSettingsFile)
{
    QTemporaryDir program, album, temp_root;
    // The program is copied into a folder of its own so that the tonvale.yaml written beside it is
    // the one it finds, without touching the folder of the built binary.
    const QString program_copy = QDir(program.path()).filePath(QStringLiteral("tonvale-cli"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TONVALE_CLI), program_copy));
    ASSERT_TRUE(write_bytes(QDir(program.path()).filePath(QStringLiteral("tonvale.yaml")),
                            "processing:\n  output_format: same\n"));
    const QDir folder(album.path());
    ASSERT_EQ(sine_input(folder.filePath(QStringLiteral("a.flac")), 44100, "volume=-9dB",
                         {QStringLiteral("-sample_fmt"), QStringLiteral("s16"), QStringLiteral("-c:a"), QStringLiteral("flac")}),
              QString());
    ASSERT_TRUE(write_sine_wav(folder.filePath(QStringLiteral("b.wav")), {.peak_dbfs = -4, .seconds = 3}));
    const QDir out(folder.filePath(QStringLiteral("output_unified")));
    // With the ALAC, CD and log output switched off, the output folder holds just the unified
    // files and its whole listing can be compared.
    const QStringList plain{QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"),
                            QStringLiteral("--no-log")};

    // With no option the file's "same" applies: a stays FLAC and b stays WAV. The other two cases
    // override it, and "FLAC" in capitals shows that case does not matter.
    const struct {
        QStringList options;
        QStringList written;
    } cases[] = {
        {{}, {"a_unified.flac", "b_unified.wav"}},
        {{QStringLiteral("--output-format"), QStringLiteral("wav")}, {"a_unified.wav", "b_unified.wav"}},
        {{QStringLiteral("--output-format"), QStringLiteral("FLAC")}, {"a_unified.flac", "b_unified.flac"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.join(' ').toStdString());
        // Files left from the case before would spoil the listing: a_unified.flac from the first
        // case would stand beside a_unified.wav in the second.
        QDir(out.path()).removeRecursively();
        const ProgramRun run = run_cli(plain + c.options + QStringList{album.path()}, temp_root.path(), program_copy);
        ASSERT_EQ(run.exit_code, 0) << run.out.toStdString();
        EXPECT_EQ(out.entryList(QDir::Files), c.written);
        for (const QString& name : c.written)
            EXPECT_EQ(samples_of(out.filePath(name)).format & SF_FORMAT_TYPEMASK,
                      name.endsWith(QLatin1String(".flac")) ? SF_FORMAT_FLAC : SF_FORMAT_WAV)
                << name.toStdString();
    }

    // The plan names the files a run would write, and writes none.
    QDir(out.path()).removeRecursively();
    // No format option is given, so the planned names follow "same" from the settings file. The
    // expected line puts b before a, so the plan is not in name order.
    const ProgramRun plan = run_cli({QStringLiteral("--analyse-only"), album.path()}, temp_root.path(), program_copy);
    EXPECT_EQ(plan.exit_code, 0) << plan.out.toStdString();
    EXPECT_TRUE(plan.out.contains(QStringLiteral("\nPlanned unified files: b_unified.wav, a_unified.flac\n")))
        << plan.out.toStdString();
    // The output folder itself must not appear, which is stricter than finding it empty.
    EXPECT_FALSE(out.exists());

    // A folder where a FLAC file should go: that input is named with the
    // reason, the other is written, and the run is partial.
    QDir(out.path()).removeRecursively();
    // The folder in the way has a folder inside it, so it can neither be replaced by a file nor
    // removed as an empty directory.
    ASSERT_TRUE(QDir().mkpath(out.filePath(QStringLiteral("a_unified.flac/in the way"))));
    const ProgramRun blocked = run_cli(plain + QStringList{QStringLiteral("--output-format"), QStringLiteral("flac"), album.path()},
                                temp_root.path(), program_copy);
    // Exit code 4 marks a run in which some files were written and some were not, apart from 0 for
    // success and 2 for a refused option.
    EXPECT_EQ(blocked.exit_code, 4) << blocked.out.toStdString();
    // The pattern cannot cross a line end, so the file name and the reason have to stand on one
    // line. Both spellings of "directory" are accepted because the wording of the reason may vary.
    EXPECT_TRUE(blocked.out.contains(QRegularExpression(
        QStringLiteral("\n  Save error: a\\.flac - Audio processing failed: [^\n]*(directory|Directory)[^\n]*\n"))))
        << blocked.out.toStdString();
    EXPECT_TRUE(passes_flac_test(out.filePath(QStringLiteral("b_unified.flac"))));
    // The obstacle must survive: the program may not clear away a folder to make room for its
    // file.
    EXPECT_TRUE(QFileInfo(out.filePath(QStringLiteral("a_unified.flac"))).isDir());
    EXPECT_EQ(half_written(out.path()), QStringList());

    // Uses the built binary, not the copy, since a bad value on the command line is refused
    // whatever the settings say. The message is looked for on the error stream, not in the normal
    // output.
    const ProgramRun refused = run_cli({QStringLiteral("--output-format"), QStringLiteral("ogg"), album.path()}, temp_root.path());
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("--output-format takes wav, flac or same, not ogg"))) << refused.err.toStdString();
}
