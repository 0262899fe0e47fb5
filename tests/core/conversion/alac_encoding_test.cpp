/*
 * Runs the WAV-to-ALAC conversion against real FFmpeg and against shell scripts that take its
 * place, then checks the files, the printed text and the reported reasons. The fixture points
 * TMPDIR at a folder of its own and captures output, so a test can list what a conversion left
 * behind and compare what it printed word for word. Tests make a source WAV with the fixture,
 * install a script when they need FFmpeg to misbehave, and call either the converter or the
 * per-record worker above it. The script has to be in place before the call it is meant to affect.
 */
#include "conversion/alac_encoding.h"

#include "base/ffmpeg_runner.h"
#include "base/output_sink.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/scoped_environment.h"
#include "support/tone_analysis.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <taglib/mp4file.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Hidden and system entries are included so that a partial file with a dot name shows up too. A
// folder that does not exist lists as empty, and sorting by name lets results be compared with a
// fixed list.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A file that cannot be opened reads as empty, the same as an empty one.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A work folder, a private system temporary folder (so that leftovers show),
// and the printed text.
class AlacEncoding : public ::testing::Test {
protected:
    // The three folders are declared before tmpdir, so they are created under the ordinary
    // temporary path. Were fake_program_root made after TMPDIR changes, it would sit inside
    // system_temp and break the checks that this folder is empty. Destruction runs in reverse, so
    // the variable is restored before its folder goes.
    QTemporaryDir work;
    QTemporaryDir system_temp;
    QTemporaryDir fake_program_root;
    ScopedEnvironmentVariable tmpdir{"TMPDIR", system_temp.path()};
    std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
    ScopedOutputSink sink{capture};
    std::optional<ScopedProgramDirectory> fake_program;
    // Just a path: the folder is not created here, so tests can tell whether a conversion made it.
    QString album_dir = work.filePath(QStringLiteral("album"));

    // A short stereo 16-bit tone, tagged when `metadata` holds anything.
    QString unified(const QString& name, const TrackMetadata& metadata = {})
    {
        // The name may hold a subfolder, which is why the parent path is created first.
        const QString path = work.filePath(name);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        EXPECT_TRUE(write_sine_wav(path, {.frequency = 440, .seconds = 0.3, .sample_rate = 44100}, SF_FORMAT_PCM_16));
        if (!metadata.empty()) {
            EXPECT_TRUE(_write_id3v2_to_wav(path, metadata));
        }
        return path;
    }

    // An "ffmpeg" in the program folder that runs `body`; $out is its last argument.
    void fake_ffmpeg(const QString& body)
    {
        // The loop does nothing but walk the arguments, which leaves the last one, FFmpeg's output
        // path, in $out for the body.
        write_script(fake_program_root.path(), QStringLiteral("ffmpeg"),
                     QStringLiteral("for out; do :; done\n") + body);
        fake_program.emplace(fake_program_root.path());
    }

    static QString writes_bytes(long long size)
    {
        return QStringLiteral("head -c %1 /dev/zero > \"$out\"").arg(size);
    }
    // FFmpeg's own encode, with `after` run on the file it wrote.
    static QString encodes(const QString& after = {})
    {
        return QStringLiteral("'%1' \"$@\" || exit $?\n").arg(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")))
               + after;
    }
};

}  // namespace

TEST(AlacNames, TargetFilenameDropsTheUnifiedSuffix)
{
    // The suffix is cut once, from the end: "A_unified.wav_unified.wav" keeps its first
    // "_unified.wav". A name without the suffix is kept whole, so "Song.wav" gives "Song.wav.m4a"
    // and cannot collide with the "Song.m4a" made from "Song_unified.wav".
    const struct {
        const char* source;
        const char* target;
    } cases[] = {
        {"Song_unified.wav", "Song.m4a"},
        {"Song_2_unified.wav", "Song_2.m4a"},
        // A real input named "mix_temp.wav" must not meet "mix.wav" here.
        {"mix_temp_unified.wav", "mix_temp.m4a"},
        {"Song.wav", "Song.wav.m4a"},
        {"Café_unified.wav", "Café.m4a"},
        {"Live (Encore)_unified.wav", "Live (Encore).m4a"},
        {"A_unified.wav_unified.wav", "A_unified.wav.m4a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(alac_target_filename(QString::fromUtf8(c.source)), QString::fromUtf8(c.target)) << c.source;
}

TEST_F(AlacEncoding, CopiesOnlyFileNamesFfmpegMayMishandleIntoAPrivateFolder)
{
    // An old date in whole seconds: a copy that took the current time would be noticed, and no
    // fraction can be lost in the file system.
    const QDateTime old_time = QDateTime::fromSecsSinceEpoch(1'000'000'000);
    // One name per kind of trouble: a non-ASCII letter, parentheses, square brackets and braces.
    for (const char* name : {"Café_unified.wav", "Live (Encore)_unified.wav", "Mix [Edit]_unified.wav",
                             "Set {1}_unified.wav"}) {
        const QString source = unified(QString::fromUtf8(name));
        {
            QFile touch(source);
            // Qt sets a file time on an open file only, and ReadWrite opens it without cutting its
            // contents.
            ASSERT_TRUE(touch.open(QIODevice::ReadWrite));
            touch.setFileTime(old_time, QFileDevice::FileModificationTime);
        }
        {
            // Both copies are alive at once, so their paths can be compared. They are deleted when
            // these objects leave the inner block, which the check after it relies on.
            const FfmpegInputPath first = safe_filename_for_ffmpeg(source);
            const FfmpegInputPath second = safe_filename_for_ffmpeg(source);
            EXPECT_TRUE(first.is_temporary) << name;
            EXPECT_NE(first.path, second.path) << "every call makes its own copy";
            EXPECT_TRUE(first.path.startsWith(system_temp.path() + QLatin1Char('/'))) << first.path.toStdString();
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^temp_audio_\\d{1,5}\\.wav$"))
                            .match(QFileInfo(first.path).fileName())
                            .hasMatch())
                << first.path.toStdString();
            EXPECT_EQ(contents(first.path), contents(source));
            EXPECT_EQ(QFileInfo(first.path).lastModified(), old_time);
        }
        EXPECT_EQ(entries(system_temp.path()), QStringList()) << "the private folders go with their copies";
    }

    // Only the file name counts: a non-ASCII folder passes unchanged.
    const QString plain = unified(QString::fromUtf8("Ordner äöü/Song_unified.wav"));
    const FfmpegInputPath input = safe_filename_for_ffmpeg(plain);
    EXPECT_FALSE(input.is_temporary);
    EXPECT_EQ(input.path, plain);
    EXPECT_EQ(entries(system_temp.path()), QStringList());
}

TEST_F(AlacEncoding, EncodesAlacWithTagsThroughATemporaryAsciiCopy)
{
    TrackMetadata metadata;
    // "3/9" is a track number with a total; the tag read back below must give 3.
    metadata.texts = {{"title", QString::fromUtf8("Café au lait")}, {"album", QString::fromUtf8("Live in Zürich")},
                      {"artist", "Quartet"}, {"tracknumber", "3/9"}};
    for (const char* name : {"Café_unified.wav", "Live (Encore)_unified.wav"}) {
        SavedFile record;
        record.success = true;
        record.output_path = unified(QString::fromUtf8(name), metadata);

        const AlacResult result = convert_single_file_to_alac(record, album_dir, {});
        const QString target_filename = alac_target_filename(QString::fromUtf8(name));
        const QString target = QDir(album_dir).filePath(target_filename);
        ASSERT_TRUE(result.success) << name << capture->text().toStdString();
        EXPECT_EQ(result.source_filename, QString::fromUtf8(name));
        EXPECT_EQ(result.target_filename, target_filename);
        ASSERT_TRUE(result.size_mb);
        EXPECT_DOUBLE_EQ(*result.size_mb, QFileInfo(target).size() / 1048576.0);

        // The extension does not tell the codec, since an .m4a may hold AAC as well, so ffprobe is
        // asked.
        const ProcessResult probe =
            run_process(QStringLiteral("ffprobe"),
                        {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", target}, 60);
        EXPECT_EQ(probe.standard_output.trimmed(), "alac");

        // The second argument skips reading the audio properties; the tags are enough here.
        TagLib::MP4::File m4a(TagLibFileName(target), false);
        ASSERT_TRUE(m4a.isValid() && m4a.tag());
        EXPECT_EQ(QString::fromStdString(m4a.tag()->title().to8Bit(true)), QString::fromUtf8("Café au lait"));
        EXPECT_EQ(QString::fromStdString(m4a.tag()->album().to8Bit(true)), QString::fromUtf8("Live in Zürich"));
        EXPECT_EQ(m4a.tag()->track(), 3u);

        EXPECT_TRUE(QFileInfo::exists(record.output_path)) << "the unified file stays";
        EXPECT_EQ(entries(system_temp.path()), QStringList()) << "the ASCII copy is gone";
    }
    EXPECT_EQ(entries(album_dir), (QStringList{QString::fromUtf8("Café.m4a"), QStringLiteral("Live (Encore).m4a")}));
    EXPECT_EQ(capture->text(), QString());
}

// ALAC keeps 24 bits of wider samples. The copy of a float file holds each
// sample rounded to the nearest 24-bit step (FFmpeg alone rounds down); the
// copy of a 16-bit file stays 16-bit and exact.
TEST_F(AlacEncoding, CopiesOfWideSamplesRoundToTheNearest24BitStep)
{
    std::vector<float> fractions;
    // Values lie between 24-bit steps, by 0 to 6 sevenths. For i = 3 that is -997 + 3/7 = -996.571
    // steps. As 2001 and 7 share no factor, each whole step meets each fraction within 14007
    // samples.
    for (int i = 0; i < 20000; ++i)
        fractions.push_back(static_cast<float>(((i % 2001) - 1000 + (i % 7) / 7.0) / 8388608.0));
    struct Case {
        const char* name;
        int subtype;
        int bits;
    } cases[] = {{"float_unified.wav", SF_FORMAT_FLOAT, 24}, {"pcm16_unified.wav", SF_FORMAT_PCM_16, 16}};
    for (const Case& c : cases) {
        const QString source = work.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(write_samples_wav(source, fractions, 1, 48000, c.subtype));
        const QString target = work.filePath(QStringLiteral("out.m4a"));
        ASSERT_TRUE(convert_to_alac(source, target, {})) << capture->text().toStdString();
        const ProcessResult probe = run_process(
            QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "stream=bits_per_raw_sample", "-of", "csv=p=0", target}, 60);
        EXPECT_EQ(probe.standard_output.trimmed().toInt(), c.bits) << c.name;

        const QString decoded = work.filePath(QStringLiteral("decoded.raw"));
        // Decoding to 32 bits puts both depths on one scale: a 24-bit sample comes out times 256,
        // a 16-bit one times 65536.
        ASSERT_EQ(run_process(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-i", target, "-f", "s32le", decoded}, 60).exit_code, 0);
        const QByteArray raw = contents(decoded);
        // Four bytes for each of the 20000 samples, so none was lost or added.
        ASSERT_EQ(raw.size(), static_cast<qsizetype>(fractions.size() * 4)) << c.name;
        // 16-bit samples as they stand in the source, in 24-bit steps.
        const std::vector<double> source_samples = read_channel(source);
        std::vector<double> expected;
        // Writing the 16-bit file already rounded the fractions, so its own samples are the
        // reference; the float file is measured against the exact values.
        for (std::size_t i = 0; i < fractions.size(); ++i)
            expected.push_back((c.subtype == SF_FORMAT_PCM_16 ? source_samples[i] : fractions[i]) * 8388608.0);
        double error_sum = 0.0;
        double worst = 0.0;
        for (std::size_t i = 0; i < fractions.size(); ++i) {
            std::int32_t value;
            std::memcpy(&value, raw.constData() + i * 4, 4);
            // Back to 24-bit steps. The sample at -996.571 should be stored as -997, which decodes
            // to -255232; divided by 256 that is -997, an error of -0.429.
            const double error = value / 256.0 - expected[i];
            error_sum += error;
            worst = std::max(worst, std::fabs(error));
        }
        // Rounding to the nearest step cancels out over the seven fractions (0, -1/7, -2/7, -3/7,
        // +3/7, +2/7, +1/7). Rounding down would average -3/7, far outside this tolerance, though
        // no single error would reach a whole step.
        EXPECT_NEAR(error_sum / static_cast<double>(fractions.size()), 0.0, 0.02) << c.name;
        EXPECT_LE(worst, c.subtype == SF_FORMAT_PCM_16 ? 0.0 : 0.5) << c.name;
    }
}

TEST_F(AlacEncoding, GivesFfmpegPathsItCannotTakeForOptions)
{
    // Real FFmpeg, relative names that begin with "-".
    struct CurrentFolder {
        QString previous = QDir::currentPath();
        // Runs on a failed ASSERT as well, which returns from the test early. Otherwise later
        // tests would start in a work folder that has been deleted.
        ~CurrentFolder() { QDir::setCurrent(previous); }
    } restore;
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    unified(QStringLiteral("-y_unified.wav"));
    // Passed as they stand, both names would look like options to FFmpeg. The "-out" folder does
    // not exist yet, so the conversion has to create it.
    ASSERT_TRUE(convert_to_alac(QStringLiteral("-y_unified.wav"), QStringLiteral("-out/-y.m4a"), {}))
        << capture->text().toStdString();
    EXPECT_GT(QFileInfo(work.filePath(QStringLiteral("-out/-y.m4a"))).size(), MIN_VALID_FILE_SIZE);

    // The whole command line, seen by a stand-in that records it.
    const QString log = work.filePath(QStringLiteral("arguments.txt"));
    // Writes one argument per line, then hands the same arguments to the real encoder so that the
    // conversion still succeeds.
    fake_ffmpeg(QStringLiteral("printf '%s\\n' \"$@\" > '%1'\n").arg(log) + encodes());
    ASSERT_TRUE(convert_to_alac(unified(QString::fromUtf8("Été (live)_unified.wav")),
                                QDir(album_dir).filePath(QStringLiteral("x.m4a")), {}));
    const QStringList arguments = QString::fromUtf8(contents(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Four leading options, the input, five encoding options and the output.
    ASSERT_EQ(arguments.size(), 11) << arguments.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(arguments.mid(0, 4), (QStringList{"-y", "-v", "error", "-i"}));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1/tonvale_alac_[^/]+/temp_audio_\\d+\\.wav$")
                                       .arg(QRegularExpression::escape(system_temp.path())))
                    .match(arguments[4])
                    .hasMatch())
        << arguments[4].toStdString();
    EXPECT_EQ(arguments.mid(5, 5), (QStringList{"-c:a", "alac", "-vn", "-f", "ipod"}));
    // Just the folder is checked: FFmpeg writes beside the target, under a name that need not be
    // the final one.
    EXPECT_TRUE(arguments[10].startsWith(album_dir + QLatin1Char('/'))) << arguments[10].toStdString();
}

// FFmpeg can end well and leave a file that does not play: cut short by a
// full disk, or shorter than its source. Only a whole copy takes the name.
TEST_F(AlacEncoding, OnlyAWholeCopyOfTheWholeSourceTakesItsName)
{
    const QString source = unified(QStringLiteral("Song_unified.wav"));
    const QString target = QDir(album_dir).filePath(QStringLiteral("Song.m4a"));
    // The size limit itself is refused and one byte more goes on to the structure check. The
    // appended "free" box declares 16 bytes (octal 020) but has just its 8-byte header. The last
    // body ignores the source and encodes 0.1 s of tone, where the source lasts 0.3 s.
    const struct {
        QString body;
        const char* reason;  // the start of why, empty when made
    } cases[] = {
        {encodes(), ""},
        {writes_bytes(MIN_VALID_FILE_SIZE), "the encoded file came out too small (1000 bytes)"},
        {writes_bytes(MIN_VALID_FILE_SIZE + 1), "the encoded file is incomplete (it has no movie header)"},
        {encodes(QStringLiteral("head -c 4000 \"$out\" > \"$out.cut\" && mv \"$out.cut\" \"$out\"")),
         "the encoded file is incomplete (its 'mdat' box runs past the end of the file)"},
        {encodes(QStringLiteral("printf '\\000\\000\\000\\020free' >> \"$out\"")),
         "the encoded file is incomplete (its 'free' box runs past the end of the file)"},
        {QStringLiteral("set -- \"$@\"; n=$#; eval \"last=\\${$n}\"\n'%1' -v error -f lavfi -i sine=d=0.1 -c:a alac -f ipod -y \"$last\"")
             .arg(QStandardPaths::findExecutable(QStringLiteral("ffmpeg"))),
         "the encoded file is incomplete (it lasts 1"},
    };
    for (const auto& c : cases) {
        // A file made by an earlier case would otherwise be taken for this one's result.
        QFile::remove(target);
        fake_ffmpeg(c.body);
        QString why;
        const bool made = convert_to_alac(source, target, {}, RunContext::standalone(), &why);
        EXPECT_EQ(made, !*c.reason) << why.toStdString();
        // The expected texts are beginnings, because some messages go on with measured values.
        EXPECT_TRUE(*c.reason ? why.startsWith(QString::fromUtf8(c.reason)) : why.isEmpty()) << why.toStdString();
        EXPECT_EQ(entries(album_dir), made ? QStringList{"Song.m4a"} : QStringList()) << why.toStdString();
    }
}

TEST_F(AlacEncoding, FailedOrTimedOutFfmpegLeavesNothingUnderTheFinalName)
{
    const QString target = QDir(album_dir).filePath(QStringLiteral("Song.m4a"));
    // The error text is printed trimmed, and a failure without any prints nothing. In the last
    // case `exec` turns the shell into the sleeper, so ending the timed-out process leaves no
    // child running for 30 seconds.
    const struct {
        const char* body;
        int timeout;
        const char* printed;
    } cases[] = {
        {"head -c 5000 /dev/zero > \"$out\"\necho '  Invalid data found when processing input ' >&2\nexit 1", 120,
         "      [ALAC ERROR] Invalid data found when processing input\n"},
        {"head -c 5000 /dev/zero > \"$out\"\nexit 1", 120, ""},
        {"head -c 5000 /dev/zero > \"$out\"\nexec sleep 30", 1, "      [ALAC EXCEPTION] Song (1)_unified.wav: FFmpeg timed out after 1 s\n"},
    };
    for (const auto& c : cases) {
        capture->clear();
        ASSERT_TRUE(QDir().mkpath(album_dir));
        ASSERT_TRUE(write_bytes(target, "an earlier run"));
        fake_ffmpeg(QString::fromUtf8(c.body));

        // The parentheses force a temporary copy, so the check of system_temp below also covers
        // its removal after a failure.
        EXPECT_FALSE(convert_to_alac(unified(QString::fromUtf8("Song (1)_unified.wav")), target,
                                     {.alac_timeout = c.timeout}));
        EXPECT_EQ(capture->text(), QString::fromUtf8(c.printed));
        // The script has put 5000 bytes into $out by now, so an intact earlier file shows that
        // FFmpeg was not given the final name.
        EXPECT_EQ(contents(target), "an earlier run") << c.body;
        EXPECT_EQ(entries(album_dir), QStringList{"Song.m4a"}) << "no partial file left: " << c.body;
        EXPECT_EQ(entries(system_temp.path()), QStringList()) << c.body;
    }
}

TEST_F(AlacEncoding, WorkerReasons)
{
    NoFfmpegAnywhere nowhere;  // none of these may get as far as FFmpeg
    const QString empty = work.filePath(QStringLiteral("Empty_unified.wav"));
    ASSERT_TRUE(write_bytes(empty, {}));
    const QString garbage = work.filePath(QStringLiteral("Noise_unified.wav"));
    ASSERT_TRUE(write_bytes(garbage, QByteArray(4096, 'x')));

    // The first case points at an empty file too, yet must report that it was not written: the
    // success flag is looked at before the file. The garbage file passes the checks for presence
    // and size and fails when it is read.
    const struct {
        bool success;
        QString path;
        const char* reason;
        const char* printed_prefix;
    } cases[] = {
        {false, empty, "the unified file was not written", ""},
        {true, work.filePath(QStringLiteral("Gone_unified.wav")), "the unified file is gone", ""},
        {true, empty, "the unified file is empty", ""},
        {true, garbage, "", "      [ALAC EXCEPTION] "},
    };
    for (const auto& c : cases) {
        capture->clear();
        SavedFile record;
        record.success = c.success;
        record.output_path = c.path;
        const AlacResult result = convert_single_file_to_alac(record, album_dir, {});
        EXPECT_FALSE(result.success);
        // The text of a read error is not fixed here, but it must say something more specific than
        // the general "conversion_failed".
        if (*c.reason)
            EXPECT_EQ(result.reason, QString::fromUtf8(c.reason));
        else
            EXPECT_FALSE(result.reason.isEmpty() || result.reason == QStringLiteral("conversion_failed"));
        EXPECT_FALSE(result.size_mb);
        // A record that was not written gives neither a source nor a target name.
        const QString name = c.success ? QFileInfo(c.path).fileName() : QString();
        EXPECT_EQ(result.source_filename, name) << c.reason;
        EXPECT_EQ(result.target_filename, c.success ? alac_target_filename(name) : QString()) << c.reason;
        if (*c.printed_prefix)
            EXPECT_TRUE(capture->text().startsWith(QString::fromUtf8(c.printed_prefix))) << capture->text().toStdString();
        else
            EXPECT_EQ(capture->text(), QString());
    }
    // None of the four refusals may go as far as creating the album folder.
    EXPECT_FALSE(QFileInfo::exists(album_dir));
}

TEST_F(AlacEncoding, PreflightTestCompletesTheLogLine)
{
    EXPECT_TRUE(test_alac_conversion());
    EXPECT_EQ(capture->text(), QStringLiteral("OK\n"));
    EXPECT_EQ(entries(system_temp.path()), QStringList());

    // The preflight test looks at the exit status and the size: 500 bytes fail, 501 pass even
    // though they are just zeros, and 501 with a failing status do not.
    const struct {
        const char* body;
        bool passes;
        const char* printed;
    } cases[] = {
        {"echo \"Unknown encoder 'alac'\" >&2\nexit 1", false, "FAILED\n[ALAC TEST] Error: Unknown encoder 'alac'\n"},
        {"head -c 500 /dev/zero > \"$out\"", false, "FAILED\n"},
        {"head -c 501 /dev/zero > \"$out\"", true, "OK\n"},
        {"head -c 501 /dev/zero > \"$out\"\nexit 1", false, "FAILED\n"},
    };
    for (const auto& c : cases) {
        capture->clear();
        fake_ffmpeg(QString::fromUtf8(c.body));
        EXPECT_EQ(test_alac_conversion(), c.passes) << c.body;
        EXPECT_EQ(capture->text(), QString::fromUtf8(c.printed)) << c.body;
        EXPECT_EQ(entries(system_temp.path()), QStringList()) << c.body;
    }

    capture->clear();
    fake_program.reset();
    NoFfmpegAnywhere nowhere;
    const QStringList before = entries(system_temp.path());  // holds the empty program folder
    EXPECT_FALSE(test_alac_conversion());
    // An FFmpeg that cannot be started gives a line of its own instead of the plain "FAILED" of
    // one that ran and failed.
    EXPECT_TRUE(capture->text().startsWith(QStringLiteral("[ALAC TEST] [FAILED] ALAC conversion test error: ")))
        << capture->text().toStdString();
    EXPECT_EQ(entries(system_temp.path()), before);
}
