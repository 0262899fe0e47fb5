#include "base/audio_file.h"
#include "base/ffmpeg_runner.h"
#include "conversion/input_format.h"
#include "engine/ffmpeg_measurement.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <taglib/mp4file.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// What one finished child left to check. -1 is outside the 0 to 255 a process can return, so a
// child ended by a signal never looks like one that chose its status.
struct CliRun {
    int exit_code = -1;
    QString out;
    QString err;
};

// GoogleTest builds a new object for each test, so both folders start empty, and QTemporaryDir
// removes them at the end. A test that runs several cases on one object clears the output folder
// itself where an older file could be mistaken for a new one.
class TonvaleCli : public ::testing::Test {
protected:
    QTemporaryDir album;
    QTemporaryDir temp_root;  // the child's system temporary folder

    // TMPDIR points the child at the fixture's own folder, so leftovers() sees what this child
    // left and nothing from other programs.
    QProcessEnvironment environment(const QString& path_variable = QString()) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), temp_root.path());
        // A null string, the default, keeps the inherited PATH; a given one replaces it whole,
        // which is how a test hides the installed FFmpeg.
        if (!path_variable.isNull())
            env.insert(QStringLiteral("PATH"), path_variable);
        return env;
    }

    // Starts the program and waits up to five minutes for it. Both streams are read after the end,
    // since QProcess buffers them while it waits. This suits only runs that are meant to end by
    // themselves.
    CliRun run(const QStringList& arguments, const QString& path_variable = QString()) const
    {
        QProcess process;
        process.setProcessEnvironment(environment(path_variable));
        process.start(QStringLiteral(TONVALE_CLI), arguments);
        process.waitForFinished(300000);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
    }

    // Only the top level is listed, which is enough: a file left deeper down shows through the
    // folder that holds it. The album folder is not covered here.
    QStringList leftovers() const
    {
        return QDir(temp_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Makes a two-second 330 Hz tone with FFmpeg and tags it. `encoding` stands between the input
    // and the output path because FFmpeg applies options to the next file named. EXPECT is used
    // because ASSERT cannot leave a function that returns a value; an empty answer from
    // ffmpeg_fixture means success.
    QString make(const QString& name, const QStringList& encoding, const QString& title)
    {
        const QString path = album.filePath(name);
        QStringList arguments{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                              QStringLiteral("sine=frequency=330:sample_rate=48000:duration=2")};
        arguments << encoding << QStringLiteral("-metadata") << QStringLiteral("title=") + title
                  << QStringLiteral("-metadata") << QStringLiteral("album=Live Set") << path;
        EXPECT_EQ(ffmpeg_fixture(arguments), QString());
        return path;
    }
};

// A tmpfs of `kib` KiB mounted on `folder` for as long as this lives;
// `error` says why not where mounting is not allowed.
struct SmallTmpfs {
    QString folder;
    QString error;
    SmallTmpfs(const QString& at, int kib) : folder(at)
    {
        const ProcessResult mounted = run_process(
            QStringLiteral("mount"), {"-t", "tmpfs", "-o", QStringLiteral("size=%1k").arg(kib), "tmpfs", folder}, 30);
        if (mounted.status != RunStatus::Finished || mounted.exit_code != 0)
            error = decode_output(mounted.standard_error) + mounted.error_text;
    }
    ~SmallTmpfs()
    {
        if (error.isEmpty())
            run_process(QStringLiteral("umount"), {folder}, 30);
    }
};

// Hash of the whole content, for comparing an input before and after a run. A file that cannot be
// opened hashes as empty data, which differs from the earlier digest of a real input and so fails
// the comparison.
QByteArray digest(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

}  // namespace

TEST_F(TonvaleCli, WholeAlbumWithEveryOptionOn)
{
    const QString wav = album.filePath(QStringLiteral("01 Intro.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.frequency = 220, .peak_dbfs = -9, .seconds = 2, .sample_rate = 96000},
                               SF_FORMAT_PCM_24));
    TrackMetadata tags;
    tags.texts[QStringLiteral("title")] = QStringLiteral("Intro");
    tags.texts[QStringLiteral("album")] = QStringLiteral("Live Set");
    ASSERT_TRUE(_write_id3v2_to_wav(wav, tags));
    const QString flac = make(QStringLiteral("02 Song.flac"), {QStringLiteral("-af"), QStringLiteral("volume=-14dB")},
                              QStringLiteral("Song"));
    const QString m4a = make(QStringLiteral("03 Outro.m4a"),
                             {QStringLiteral("-c:a"), QStringLiteral("alac"), QStringLiteral("-f"), QStringLiteral("ipod")},
                             QStringLiteral("Outro"));
    const QStringList inputs{wav, flac, m4a};
    std::vector<QByteArray> before;
    for (const QString& input : inputs)
        before.push_back(digest(input));

    const CliRun result = run({album.path()});
    ASSERT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(result.out.startsWith("Settings file: none (built-in defaults)\n")) << result.out.left(200).toStdString();

    const QDir out(album.filePath(QStringLiteral("output_unified")));
    for (const char* name : {"01 Intro_unified.wav", "02 Song_unified.wav", "03 Outro_unified.wav",
                             "Live Set/01 Intro.m4a", "Live Set/02 Song.m4a", "Live Set/03 Outro.m4a",
                             "output_cd44/01 Intro_unified_cd.wav"})
        EXPECT_TRUE(QFileInfo::exists(out.filePath(QString::fromUtf8(name)))) << name;
    EXPECT_EQ(_read_wav_metadata(out.filePath(QStringLiteral("02 Song_unified.wav"))).texts.value(QStringLiteral("title")),
              QStringLiteral("Song"));
    {
        TagLib::MP4::File m4a_file(QFile::encodeName(out.filePath(QStringLiteral("Live Set/03 Outro.m4a"))).constData());
        ASSERT_TRUE(m4a_file.isValid() && m4a_file.tag());
        EXPECT_EQ(QString::fromStdString(m4a_file.tag()->title().to8Bit(true)), QStringLiteral("Outro"));
    }

    const QStringList logs = out.entryList({QStringLiteral("LUFS_processing_log_*.txt")}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    QFile log(out.filePath(logs.first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString log_text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(log_text.endsWith(QStringLiteral("=== All processing completed ===")));
    EXPECT_FALSE(log_text.contains(QStringLiteral("Processing log saved")));
    EXPECT_TRUE(result.out.contains(QStringLiteral("Processing log saved: ") + out.filePath(logs.first())));

    for (qsizetype i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(digest(inputs[i]), before[static_cast<size_t>(i)]) << inputs[i].toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(QFileInfo::exists(album.filePath(QStringLiteral("trimmed"))));
}

// A run starts the FFmpeg passes its options ask for and nothing else:
// without --report no FFprobe, whatever else is on; with it, a probe only of
// the inputs the run did not convert (and so learn about) on its way.
TEST_F(TonvaleCli, OnlyTheWorkAskedForStartsChildren)
{
    const QString wav = album.filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.peak_dbfs = -10, .seconds = 1}));
    const QString flac = make(QStringLiteral("b.flac"), {QStringLiteral("-af"), QStringLiteral("volume=-6dB")},
                              QStringLiteral("B"));
    QTemporaryDir tools;
    ASSERT_TRUE(write_recording_tools(tools.path(), tools.path()));
    const CliRun result = run({wav, flac}, tools.path() + QStringLiteral(":/usr/bin:/bin"));
    ASSERT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();
    const QStringList children = children_started(tools.path());
    EXPECT_GT(children.count(QStringLiteral("ffmpeg")), 6) << "the run's passes went through the stand-ins";
    EXPECT_EQ(children.count(QStringLiteral("ffprobe")), 0);

    QFile::remove(QDir(tools.path()).filePath(QStringLiteral("children")));
    QDir(album.filePath(QStringLiteral("output_unified"))).removeRecursively();
    const QString report = album.filePath(QStringLiteral("report.json"));
    const CliRun reported = run({QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), QStringLiteral("--report"), report, wav, flac},
                                tools.path() + QStringLiteral(":/usr/bin:/bin"));
    ASSERT_EQ(reported.exit_code, 0) << reported.out.toStdString() << reported.err.toStdString();
    EXPECT_EQ(children_started(tools.path()).count(QStringLiteral("ffprobe")), 1) << "the WAV input's probe only";
    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray tracks = QJsonDocument::fromJson(file.readAll())
                                  .object()[QStringLiteral("albums")][0][QStringLiteral("tracks")]
                                  .toArray();
    ASSERT_EQ(tracks.size(), 2);
    // Both as the probe sees them.
    for (qsizetype i = 0; i < 2; ++i) {
        const QJsonObject format = tracks[i][QStringLiteral("format")].toObject();
        const std::optional<InputFormat> probed = probe_input_format(i == 0 ? wav : flac);
        ASSERT_TRUE(probed.has_value());
        EXPECT_EQ(format[QStringLiteral("codec")].toString(), probed->codec);
        EXPECT_EQ(format[QStringLiteral("sample_rate")].toInt(), probed->sample_rate.value_or(-1));
        EXPECT_EQ(format[QStringLiteral("bits")].toInt(), probed->bits.value_or(-1));
        EXPECT_EQ(format[QStringLiteral("channels")].toInt(), probed->channels.value_or(-1));
        EXPECT_NEAR(tracks[i][QStringLiteral("duration_s")].toDouble(), probed->duration_seconds.value_or(-1), 1e-6);
    }
}

// The output folder is placed beside the first argument, so b's unified file is found under A and
// nothing is made under B. Swapping the two arguments would swap the folders.
TEST_F(TonvaleCli, InputsInTwoFoldersWriteUnderTheFirst)
{
    QDir(album.path()).mkpath(QStringLiteral("A"));
    QDir(album.path()).mkpath(QStringLiteral("B"));
    const QString a = album.filePath(QStringLiteral("A/a.wav"));
    const QString b = album.filePath(QStringLiteral("B/b.wav"));
    ASSERT_TRUE(write_sine_wav(a, {.peak_dbfs = -10, .seconds = 1}));
    ASSERT_TRUE(write_sine_wav(b, {.peak_dbfs = -20, .seconds = 1}));
    const CliRun result = run({QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"),
                               QStringLiteral("--no-log"), a, b});
    ASSERT_EQ(result.exit_code, 0) << result.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(album.filePath(QStringLiteral("A/output_unified/b_unified.wav"))));
    EXPECT_FALSE(QFileInfo::exists(album.filePath(QStringLiteral("B/output_unified"))));
    // With --no-log this notice appears in the place where the log would be saved.
    EXPECT_TRUE(result.out.contains(QStringLiteral("[Log Save SKIPPED - Option disabled]")));
}

TEST_F(TonvaleCli, ExitStatusTellsWhatHappened)
{
    const QString wav = album.filePath(QStringLiteral("t.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.seconds = 1}));
    const QString silent = album.filePath(QStringLiteral("silent.wav"));
    ASSERT_TRUE(write_silence_wav(silent, 1.0));
    const QString flac_bytes = album.filePath(QStringLiteral("x.flac"));
    ASSERT_TRUE(write_bytes(flac_bytes, "fLaC no audio"));
    QTemporaryDir empty_path;

    EXPECT_EQ(run({QStringLiteral("--workers"), QStringLiteral("zero"), wav}).exit_code, 2);
    EXPECT_EQ(run({album.filePath(QStringLiteral("missing.wav"))}).exit_code, 2);
    EXPECT_EQ(run({}).exit_code, 2);
    EXPECT_TRUE(run({QStringLiteral("--version")}).out.startsWith(QStringLiteral("tonvale-cli 3.0")));

    // Nothing could be measured: completed, but no unified file; standard
    // error and the log's ending say why.
    const CliRun nothing = run({QStringLiteral("--no-trim"), silent});
    EXPECT_EQ(nothing.exit_code, 3);
    EXPECT_TRUE(nothing.err.startsWith(QStringLiteral("tonvale-cli: no unified file written: "))) << nothing.err.toStdString();
    EXPECT_GT(nothing.err.size(), QStringLiteral("tonvale-cli: no unified file written: \n").size());
    EXPECT_FALSE(nothing.out.contains(QStringLiteral("=== All processing completed ===")));
    EXPECT_TRUE(nothing.out.contains(QStringLiteral("=== Processing completed with problems ===\nNo track written: ")));

    QDir(album.path()).mkpath(QStringLiteral("other"));
    const QString elsewhere = album.filePath(QStringLiteral("other/t.wav"));
    ASSERT_TRUE(QFile::copy(wav, elsewhere));
    const CliRun no_ffmpeg = run({elsewhere}, empty_path.path());
    EXPECT_EQ(no_ffmpeg.exit_code, 1);
    EXPECT_TRUE(no_ffmpeg.out.contains(QStringLiteral("Error during processing:\nFFmpeg requirement not met: FFmpeg not installed")));
    EXPECT_TRUE(no_ffmpeg.err.contains(QStringLiteral("Processing Error: An error occurred:")));
    EXPECT_TRUE(QDir(album.filePath(QStringLiteral("other/output_unified"))).entryList({QStringLiteral("*.txt")}).isEmpty());

    // Written from a FLAC cut short: the ending names it, and exit 4 says
    // not everything is as asked.
    const QString cut = album.filePath(QStringLiteral("cut.flac"));
    ASSERT_EQ(make_cut_flac(cut), QString());
    const CliRun damaged = run({QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), wav, cut});
    EXPECT_EQ(damaged.exit_code, 4) << damaged.out.toStdString();
    EXPECT_EQ(damaged.err, QStringLiteral("tonvale-cli: decoded with errors for 1 of 2 inputs: ") + QDir::toNativeSeparators(cut)
                               + QStringLiteral("\n"));
    EXPECT_TRUE(damaged.out.contains(QStringLiteral("=== Processing completed with problems ===\n2 of 2 tracks written.\n"
                                                    "  Decoded with errors, so it may click or skip: cut.flac (")))
        << damaged.out.right(400).toStdString();

    const CliRun only_flac = run({flac_bytes}, empty_path.path());
    EXPECT_EQ(only_flac.exit_code, 3);
    EXPECT_TRUE(only_flac.out.contains(QStringLiteral("  Failed to convert: x.flac")));
    EXPECT_TRUE(leftovers().isEmpty());
}

// One SIGINT is a request to stop: the program is expected to clean up and end with a status of
// its own, not to die from the signal.
TEST_F(TonvaleCli, InterruptCancelsTheRun)
{
    QStringList inputs;
    // Six tracks of 20 seconds on one worker keep the analysis going long enough for the signal to
    // arrive in the middle. Their levels run from -10 down to -15 dBFS.
    for (int i = 0; i < 6; ++i) {
        inputs << album.filePath(QStringLiteral("long%1.wav").arg(i));
        ASSERT_TRUE(write_sine_wav(inputs.last(), {.peak_dbfs = -10.0 - i, .seconds = 20}));
    }
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral(TONVALE_CLI), QStringList{QStringLiteral("--workers"), QStringLiteral("1")} + inputs);
    QByteArray seen;
    // The loop stops when the line has come, but also when 60 seconds pass without output or the
    // program ends; the ASSERT after it tells these apart.
    while (!seen.contains("Analyzing audio files") && process.waitForReadyRead(60000))
        seen += process.readAllStandardOutput();
    ASSERT_TRUE(seen.contains("Analyzing audio files"));
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(120000));
    // Adds what was printed after the loop stopped reading, so the checks below see the whole
    // output.
    seen += process.readAllStandardOutput();
    // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted command.
    EXPECT_EQ(process.exitCode(), 130);
    EXPECT_TRUE(seen.contains("=== Processing cancelled ===")) << seen.toStdString();
    // The cancel has to take effect before the stage that writes the files.
    EXPECT_FALSE(seen.contains("Saving files"));
    EXPECT_TRUE(QDir(album.filePath(QStringLiteral("output_unified"))).entryList({QStringLiteral("*.txt")}).isEmpty());
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

namespace {

// The highest true peak among `files`, as FFmpeg's meter reads it.

QStringList files_in(const QString& folder, const QStringList& patterns = {QStringLiteral("*")})
{
    // Paths come back relative to `folder` and sorted, as the iterator promises no order and
    // callers compare whole lists. A folder that does not exist gives an empty list.
    QStringList files;
    // Hidden and System bring in dot files and special files, so that nothing left in a folder
    // escapes the comparison.
    QDirIterator it(folder, patterns, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// A copy of tonvale-cli in `folder`, beside an FFmpeg stand-in whose
// measurements first sleep `seconds`; the copy's path. The stand-in is
// "ffmpeg" in the same folder.
QString program_with_slow_ffmpeg(const QTemporaryDir& folder, int seconds)
{
    const QString program_copy = QDir(folder.path()).filePath(QStringLiteral("tonvale-cli"));
    const QString stand_in = QDir(folder.path()).filePath(QStringLiteral("ffmpeg"));
    // The script sleeps only when its arguments mention ebur128, then becomes the real ffmpeg
    // through exec. That lookup goes by PATH, where this folder is not listed, so the script does
    // not call itself. The permissions are set last, since the file must exist first and cannot be
    // executed without them.
    const bool made =
        QFile::copy(QStringLiteral(TONVALE_CLI), program_copy)
        && write_bytes(stand_in, QStringLiteral("#!/bin/sh\ncase \"$*\" in *ebur128*) sleep %1 ;; esac\nexec ffmpeg \"$@\"\n")
                                     .arg(seconds)
                                     .toUtf8())
        && QFile::setPermissions(stand_in, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(made);
    return program_copy;
}


}  // namespace

// A settings file beside a copy of the program sets the ceiling and the
// iteration limit; an option given on the command line wins over it. The
// effect is read from the files: a track with a DC offset (weaker than its
// tone) reaches the ceiling only in a second iteration, so an iteration
// limit of one leaves the album below it.
TEST_F(TonvaleCli, OptionsGivenBeatTheSettingsFileWhichSuppliesTheRest)
{
    QTemporaryDir program;
    const QString program_copy = QDir(program.path()).filePath(QStringLiteral("tonvale-cli"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TONVALE_CLI), program_copy));
    ASSERT_TRUE(write_bytes(QDir(program.path()).filePath(QStringLiteral("tonvale.yaml")),
                            "processing:\n  target_tp_db: -3.0\n  max_iterations: 1\n"));

    const QString dc = album.filePath(QStringLiteral("dc.wav"));
    const QString plain = album.filePath(QStringLiteral("plain.wav"));
    ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                              QStringLiteral("sine=frequency=440:duration=3:sample_rate=48000"), QStringLiteral("-af"),
                              QStringLiteral("volume=7.6dB,dcshift=0.18"), QStringLiteral("-c:a"),
                              QStringLiteral("pcm_s24le"), dc}),
              QString());
    ASSERT_TRUE(write_sine_wav(plain, {.frequency = 330, .peak_dbfs = -20, .seconds = 3}));
    const QStringList outputs{album.filePath(QStringLiteral("output_unified/dc_unified.wav")),
                              album.filePath(QStringLiteral("output_unified/plain_unified.wav"))};

    const struct {
        QStringList options;
        const char* block;
        double lowest_peak;
        double highest_peak;
    } cases[] = {
        {{}, "  Target True Peak: -3.0 dB\n  Max Iterations: 1\n", -9.0, -5.5},
        {{QStringLiteral("--max-iterations"), QStringLiteral("5")}, "  Target True Peak: -3.0 dB\n  Max Iterations: 5\n",
         -3.6, -2.9},
        {{QStringLiteral("--max-iterations"), QStringLiteral("5"), QStringLiteral("--target-tp"), QStringLiteral("-1.5")},
         "  Target True Peak: -1.5 dB\n  Max Iterations: 5\n", -2.1, -1.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(program_copy, c.options + QStringList{QStringLiteral("--no-trim"), QStringLiteral("--no-alac"),
                                                            QStringLiteral("--no-cd"), QStringLiteral("--no-log"), dc, plain});
        ASSERT_TRUE(process.waitForFinished(300000));
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        ASSERT_EQ(process.exitCode(), 0) << out.toStdString();
        EXPECT_TRUE(out.startsWith(QStringLiteral("Settings file: ") + QDir(program.path()).filePath("tonvale.yaml") + "\n"))
            << out.left(200).toStdString();
        EXPECT_TRUE(out.contains(QString::fromUtf8(c.block))) << out.toStdString();
        const double peak = loudest_true_peak(outputs);
        EXPECT_GE(peak, c.lowest_peak);
        EXPECT_LE(peak, c.highest_peak);
    }
}

// Every switch shows in the files, each on its own: trimming in the length,
// the ALAC and CD passes in their folders, the log in its file; the worker
// count in the stages' lines. One switch at a time, so that two crossed
// switches cannot pass for each other.
TEST_F(TonvaleCli, SwitchesShowInTheFiles)
{
    const QString input = album.filePath(QStringLiteral("late.wav"));
    std::vector<float> samples(static_cast<size_t>(2 * 48000 * 2), 0.0f);  // two seconds of silence
    // Two seconds of a 440 Hz tone at 0.3, the same in both channels, follow the silence: 4
    // seconds or 192,000 frames in all.
    for (int i = 0; i < 48000 * 2; ++i) {
        const float value = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
        samples.push_back(value);
        samples.push_back(value);
    }
    ASSERT_TRUE(write_samples_wav(input, samples, 2, 48000, SF_FORMAT_PCM_24));
    const QString out = album.filePath(QStringLiteral("output_unified"));
    // Reads the file anew on each call. It uses the result without testing it, so call it only
    // after the run's status has been asserted.
    auto frames = [&] { return read_sound_file_info(QDir(out).filePath(QStringLiteral("late_unified.wav"))).info->frames; };

    const struct {
        const char* option;  // nullptr: every switch on
        bool trimmed, alac, cd, log;
    } cases[] = {
        {nullptr, true, true, true, true},
        {"--no-trim", false, true, true, true},
        {"--no-alac", true, false, true, true},
        {"--no-cd", true, true, false, true},
        {"--no-log", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "every switch on");
        // An empty start, so that a copy or log from the case before cannot pass for this one's.
        QDir(out).removeRecursively();
        // A fixed worker count makes the printed thread count known; the check on "1 threads"
        // relies on it.
        QStringList arguments{QStringLiteral("--workers"), QStringLiteral("1")};
        if (c.option)
            arguments << QString::fromLatin1(c.option);
        const CliRun result = run(arguments << input);
        ASSERT_EQ(result.exit_code, 0) << result.out.toStdString();
        if (c.trimmed) {
            // Two seconds of silence lead the input, and more than one of them, 48,000 frames,
            // must be gone: fewer than 144,000 frames remain.
            EXPECT_LT(frames(), 4 * 48000 - 48000) << "the leading silence is trimmed";
        } else {
            // Without trimming the length is kept to the frame.
            EXPECT_EQ(frames(), 4 * 48000);
        }
        EXPECT_EQ(QFileInfo::exists(QDir(out).filePath(QStringLiteral("alac/late.m4a"))), c.alac);
        EXPECT_EQ(QFileInfo::exists(QDir(out).filePath(QStringLiteral("output_cd44/late_unified_cd.wav"))), c.cd);
        EXPECT_EQ(QDir(out).entryList({QStringLiteral("*.txt")}).size(), c.log ? 1 : 0);
        EXPECT_TRUE(result.out.contains(QStringLiteral("Saving files... (Parallel: 1 threads)")));
    }

    QDir(out).removeRecursively();
    // With the four switches off together, the unified file must be the only one in the folder,
    // hidden files included.
    const CliRun all_off = run({QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"),
                                QStringLiteral("--no-log"), input});
    ASSERT_EQ(all_off.exit_code, 0) << all_off.out.toStdString();
    EXPECT_EQ(frames(), 4 * 48000);
    EXPECT_EQ(files_in(out), QStringList{QStringLiteral("late_unified.wav")});
}

// Takes values beyond both ends of the range, two that number parsers commonly accept but no range
// contains, and a word. Here the value is joined with "="; the next test passes it as a separate
// argument.
TEST_F(TonvaleCli, CeilingsOutOfRangeAreRefused)
{
    const QString wav = album.filePath(QStringLiteral("t.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.seconds = 1}));
    for (const char* value : {"20", "0.5", "-20.5", "-200", "nan", "inf", "loud"}) {
        const CliRun result = run({QStringLiteral("--target-tp=") + QString::fromLatin1(value), wav});
        EXPECT_EQ(result.exit_code, 2) << value;
        // One line that repeats the value, so the user sees what was refused.
        EXPECT_EQ(result.err.count(QLatin1Char('\n')), 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QString::fromLatin1(value))) << result.err.toStdString();
        EXPECT_TRUE(result.out.isEmpty());
    }
    // The refusal comes before an output folder is made.
    EXPECT_FALSE(QFileInfo::exists(album.filePath(QStringLiteral("output_unified"))));
}

// The edges of the ranges: -20 and 0 dBTP are ceilings a run keeps (read
// from the file it writes), a hundredth beyond either is refused; one
// iteration is a run, none is refused.
TEST_F(TonvaleCli, RangeEdgesAreKeptOrRefused)
{
    const QString wav = album.filePath(QStringLiteral("t.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.frequency = 100, .peak_dbfs = -6, .seconds = 2}, SF_FORMAT_FLOAT));
    const QString output = album.filePath(QStringLiteral("output_unified/t_unified.wav"));
    // An empty `ceiling` marks the refused rows. The row with one iteration expects -0.5, the
    // ceiling in force when none is given.
    const struct {
        QStringList options;
        bool accepted;
        std::optional<double> ceiling;
    } cases[] = {
        {{"--target-tp", "-20"}, true, -20.0},  {{"--target-tp", "-20.01"}, false, std::nullopt},
        {{"--target-tp", "0"}, true, 0.0},      {{"--target-tp", "0.01"}, false, std::nullopt},
        {{"--max-iterations", "1"}, true, -0.5}, {{"--max-iterations", "0"}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.join(QLatin1Char(' ')).toStdString());
        // Needed for the refused rows: an output left by the accepted row before would look as if
        // the refused run had written it.
        QDir(album.filePath(QStringLiteral("output_unified"))).removeRecursively();
        const CliRun result =
            run(c.options + QStringList{"--no-trim", "--no-alac", "--no-cd", "--no-log", wav});
        EXPECT_EQ(result.exit_code, c.accepted ? 0 : 2) << result.out.toStdString() << result.err.toStdString();
        if (c.ceiling) {
            // A slow sine's true peak is its sample peak: the file reaches the ceiling.
            const double peak = loudest_true_peak({output});
            // The margin is narrow on both sides: for a ceiling of -20 the peak has to lie between
            // -20.15 and -19.95.
            EXPECT_LE(peak, *c.ceiling + 0.05);
            EXPECT_GE(peak, *c.ceiling - 0.15);
        } else {
            EXPECT_FALSE(QFileInfo::exists(output));
        }
    }
}

// Inputs that share a stem, or a name in two folders, and names as long as
// the file system allows: one unified file each, and ALAC and CD copies
// named after it.
TEST_F(TonvaleCli, EveryInputGetsAnOutputOfItsOwn)
{
    QDir(album.path()).mkpath(QStringLiteral("cd1"));
    QDir(album.path()).mkpath(QStringLiteral("cd2"));
    // 246 letters fit a name of 255 bytes with ".wav" (250) or ".flac" (251), but not with
    // "_unified.wav", which would make 258.
    const QString long_stem = QString(246, QLatin1Char('n'));
    QStringList inputs;
    for (const char* name : {"song.wav", "mix.wav", "mix_temp.wav", "cd1/track.wav", "cd2/track.wav"}) {
        inputs << album.filePath(QString::fromUtf8(name));
        // The count already includes the name just added, so the first file is 350 Hz at -11 dBFS,
        // and each later one is 50 Hz higher and 1 dB lower.
        ASSERT_TRUE(write_sine_wav(inputs.last(), {.frequency = 300.0 + 50 * inputs.size(),
                                                   .peak_dbfs = -10.0 - inputs.size(), .seconds = 1}));
    }
    // Inserted behind song.wav, because numbers follow the input order: song.wav keeps the plain
    // name, song.flac gets _2 and Song.m4a gets _3, although it differs in case.
    inputs.insert(1, make(QStringLiteral("song.flac"), {}, QStringLiteral("Flac")));
    inputs.insert(2, make(QStringLiteral("Song.m4a"), {QStringLiteral("-c:a"), QStringLiteral("alac")},
                          QStringLiteral("M4a")));
    inputs << album.filePath(long_stem + QStringLiteral(".wav"));
    ASSERT_TRUE(write_sine_wav(inputs.last(), {.peak_dbfs = -15, .seconds = 1}));
    inputs << make(long_stem + QStringLiteral(".flac"), {}, QStringLiteral("Long"));

    const CliRun result = run(inputs);
    ASSERT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("Successfully saved: 9\n")));
    // The report's rows name the inputs, not the files made from them.
    const QString report = result.out.section(QStringLiteral("【Processing Report】"), 1).section(QStringLiteral("\n\n"), 0, 0);
    // mix_temp.wav is an input and may be named in the report; a name with song_temp could only
    // come from an intermediate file.
    EXPECT_FALSE(report.contains(QStringLiteral("song_temp"), Qt::CaseInsensitive)) << report.toStdString();
    EXPECT_FALSE(report.contains(QStringLiteral("_trimmed"))) << report.toStdString();
    for (const char* name : {"\nsong.flac ", "\nSong.m4a ", "\nmix_temp.wav "})
        EXPECT_TRUE(report.contains(QString::fromUtf8(name))) << name;

    const QString out = album.filePath(QStringLiteral("output_unified"));
    // "_unified.wav" has 12 bytes, so 240 letters remain. The 3 bytes held back are for the "_cd"
    // of the CD copy, whose name of 240 + 15 bytes is then exactly 255. With "_2" the letters drop
    // to 238 and the total stays the same.
    const QString fitted = QString(255 - 3 - int(qstrlen("_unified.wav")), QLatin1Char('n'));
    const QString fitted_2 = QString(255 - 3 - int(qstrlen("_2_unified.wav")), QLatin1Char('n'));
    // Listed in the order of the inputs; the two track.wav files from cd1 and cd2 are told apart
    // by number.
    QStringList unified{"song_unified.wav",       "song_2_unified.wav", "Song_3_unified.wav",
                        "mix_unified.wav",        "mix_temp_unified.wav", "track_unified.wav",
                        "track_2_unified.wav",    fitted + "_unified.wav", fitted_2 + "_2_unified.wav"};
    QStringList expected;
    for (const QString& name : unified) {
        const QString stem = name.chopped(int(qstrlen("_unified.wav")));
        // Tracks with and without the album tag: one "alac" folder.
        expected << name << QStringLiteral("alac/") + stem + QStringLiteral(".m4a")
                 << QStringLiteral("output_cd44/") + stem + QStringLiteral("_unified_cd.wav");
    }
    QStringList found = files_in(out);
    // The log's name changes from run to run, so it is taken out before the exact comparison.
    found.removeIf([](const QString& name) { return name.startsWith(QStringLiteral("LUFS_processing_log_")); });
    // files_in sorts its list, so the expected one is sorted the same way.
    expected.sort();
    EXPECT_EQ(found, expected);
}

// A named pipe (opening it would wait for ever) and a folder with an audio
// name are skipped, a file that cannot be decoded fails; the run goes on,
// and the exit status and one line on the error stream say that not every
// input has its unified file.
TEST_F(TonvaleCli, OnlyRegularFilesAreOpenedAndAPartialResultIsTold)
{
    const QString good = album.filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(write_sine_wav(good, {.seconds = 1}));
    const QString fifo = album.filePath(QStringLiteral("x.wav"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QDir(album.path()).mkpath(QStringLiteral("folder.wav")));
    ASSERT_TRUE(write_bytes(album.filePath(QStringLiteral("broken.flac")), "fLaC no audio"));

    const CliRun result = run({QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), album.path()});
    EXPECT_EQ(result.exit_code, 4) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("Skipped (not a regular file): ") + fifo));
    EXPECT_TRUE(result.out.contains(QStringLiteral("Skipped (not a regular file): ") + album.filePath(QStringLiteral("folder.wav"))));
    EXPECT_TRUE(QFileInfo::exists(album.filePath(QStringLiteral("output_unified/a_unified.wav"))));
    // The log's ending counts and names what was not written, with why.
    const QString ending = result.out.section(QStringLiteral("=== Processing completed with problems ===\n"), 1);
    EXPECT_TRUE(ending.startsWith(QStringLiteral("1 of 4 tracks written.\n  Not written: "))) << result.out.right(800).toStdString();
    for (const char* named : {"x.wav (not a regular file)", "folder.wav (not a regular file)", "broken.flac (could not be converted"})
        EXPECT_TRUE(ending.section(QLatin1Char('\n'), 1, 1).contains(QString::fromLatin1(named))) << named;
    EXPECT_FALSE(result.out.contains(QStringLiteral("=== All processing completed ===")));
    const QStringList lines = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << result.err.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("tonvale-cli: no unified file for 3 of 4 inputs: "))) << lines[0].toStdString();
    for (const char* name : {"x.wav", "folder.wav", "broken.flac"})
        EXPECT_TRUE(lines[0].contains(album.filePath(QString::fromLatin1(name)))) << name;
}

// A folder path of some 1,500 bytes, more than libsndfile takes by name:
// every stage opens its files all the same.
TEST_F(TonvaleCli, PathsLongerThanAKilobyteWork)
{
    // Twelve levels of 120 letters and a slash add 1452 bytes. Each name stays under the 255 bytes
    // commonly allowed for one component.
    QString folder = album.path();
    for (int i = 0; i < 12; ++i)
        folder += QLatin1Char('/') + QString(120, QLatin1Char('a' + i));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Checks the test's own premise in encoded bytes, the unit in which path limits count.
    ASSERT_GT(QFile::encodeName(folder).size(), 1450);
    const QString wav = QDir(folder).filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.peak_dbfs = -10, .seconds = 2, .sample_rate = 48000}, SF_FORMAT_PCM_24));
    // A FLAC file brings in the conversion, so the long path is used there as well.
    ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                              QStringLiteral("sine=frequency=300:sample_rate=44100:duration=2"),
                              QDir(folder).filePath(QStringLiteral("b.flac"))}),
              QString());

    const CliRun result = run({folder});

    EXPECT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();
    const QDir out(QDir(folder).filePath(QStringLiteral("output_unified")));
    for (const char* name : {"a_unified.wav", "b_unified.wav", "alac/a.m4a", "alac/b.m4a", "output_cd44/a_unified_cd.wav"})
        EXPECT_TRUE(QFileInfo::exists(out.filePath(QString::fromUtf8(name)))) << name;
    EXPECT_EQ(out.entryList({QStringLiteral("LUFS_processing_log_*.txt")}, QDir::Files).size(), 1);
    EXPECT_FALSE(result.out.contains(QStringLiteral("too long")));
}

// Files are held open only while a worker works on them, and the workers
// are as many as the open-file limit holds (whatever the processors): 120
// inputs go through under a limit of 48 descriptors, the report's probes
// included, with no descriptor ever refused.
TEST_F(TonvaleCli, ManyFilesUnderALowDescriptorLimit)
{
    const QString first = album.filePath(QStringLiteral("t000.wav"));
    ASSERT_TRUE(write_sine_wav(first, {.peak_dbfs = -12, .seconds = 0.5, .channels = 1}));
    for (int i = 1; i < 120; ++i)
        ASSERT_TRUE(QFile::copy(first, album.filePath(QStringLiteral("t%1.wav").arg(i, 3, 10, QLatin1Char('0')))));

    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("ulimit -n 48 && exec \"$0\" \"$@\""), QStringLiteral(TONVALE_CLI),
                   QStringLiteral("--workers"), QStringLiteral("15"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"),
                   QStringLiteral("--no-log"), QStringLiteral("--report"), album.filePath(QStringLiteral("report.json")),
                   album.path()});
    ASSERT_TRUE(process.waitForFinished(300000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 0) << out.right(3000).toStdString() << err.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("Too many open files")) || err.contains(QStringLiteral("Too many open files")))
        << err.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("[FAILED]")));
    EXPECT_TRUE(QFileInfo::exists(album.filePath(QStringLiteral("report.json"))));
    EXPECT_EQ(QDir(album.filePath(QStringLiteral("output_unified"))).entryList({QStringLiteral("*_unified.wav")}).size(), 120);
}

// A failure is told by the input the user gave, not by an intermediate
// copy, and says what went wrong; two inputs of one name from different
// folders are told apart in the report.
TEST_F(TonvaleCli, MessagesNameTheInputAndSayWhy)
{
    // Each `make` fills the empty album folder and returns the arguments for it. Texts in `said`
    // start with a newline so that they match at the start of a line; "%1" stands for the output
    // folder, which is known only when the test runs.
    const struct {
        const char* name;
        std::function<QStringList(const QDir&)> make;  // the arguments
        int exit_code;
        QStringList said;
    } cases[] = {
        {"32 channels",
         [](const QDir& album) {
             // This file is processed normally, so the run counts as partial, with status 4, and
             // not as one without a result.
             EXPECT_TRUE(write_sine_wav(album.filePath(QStringLiteral("a.wav")), {.seconds = 2}));
             EXPECT_TRUE(write_sine_wav(album.filePath(QStringLiteral("ch32.wav")), {.seconds = 2, .channels = 32}));
             return QStringList{album.path()};
         },
         4,
         {QStringLiteral("\n  Error: ch32.wav - Analysis failed: LUFS and True Peak calculation failed: FFmpeg "
                         "cannot measure 32 channels that have no speaker layout\n")}},
        {"an output folder that cannot be made",
         [](const QDir& album) {
             EXPECT_TRUE(write_sine_wav(album.filePath(QStringLiteral("a.wav")), {.seconds = 2}));
             // A regular file sits where the folder should be made, which gives the system's "Not
             // a directory".
             EXPECT_TRUE(write_bytes(album.filePath(QStringLiteral("output_unified")), "a file"));
             return QStringList{album.filePath(QStringLiteral("a.wav"))};
         },
         1,
         {QStringLiteral("\nCannot create output folder: %1: Not a directory\n")}},
        {"one name in two folders",
         [](const QDir& album) {
             for (const char* disc : {"Disc 1", "Disc 2"}) {
                 album.mkpath(QString::fromLatin1(disc));
                 // disc[5] is the digit in "Disc 1" or "Disc 2", so the discs get -10 and -20
                 // dBFS.
                 EXPECT_TRUE(write_sine_wav(album.filePath(QString::fromLatin1(disc) + QStringLiteral("/01.wav")),
                                            {.peak_dbfs = disc[5] == '1' ? -10.0 : -20.0, .seconds = 2}));
             }
             return QStringList{album.filePath(QStringLiteral("Disc 1")), album.filePath(QStringLiteral("Disc 2"))};
         },
         0,
         {QStringLiteral("\nDisc 1/01.wav  "), QStringLiteral("\nDisc 2/01.wav  ")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the folder for each case. The same path is made again, so the fixture still
        // removes it at the end.
        QDir(album.path()).removeRecursively();
        QDir().mkpath(album.path());
        const QStringList inputs = c.make(QDir(album.path()));

        const CliRun result = run(QStringList{QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), QStringLiteral("--no-log")}
                                  + inputs);

        EXPECT_EQ(result.exit_code, c.exit_code) << result.out.toStdString();
        // arg() prints a warning for a string without a place marker, hence the look for "%1"
        // first.
        for (const QString& line : c.said)
            EXPECT_TRUE(result.out.contains(line.contains(QStringLiteral("%1"))
                                                ? line.arg(album.filePath(QStringLiteral("output_unified")))
                                                : line))
                << line.toStdString() << "\n" << result.out.toStdString();
        EXPECT_FALSE(result.out.contains(QStringLiteral("_trimmed.wav -"))) << "an intermediate file named in an error";
    }
}

// Every input is named once, by its own kind of trouble: the same file by
// another path, a name that is not UTF-8, a link that leads in a circle.
// An argument naming nothing says why.
TEST_F(TonvaleCli, NamesOfEveryKindAreToldAndCounted)
{
    const QString a = album.filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(write_sine_wav(a, {.peak_dbfs = -10, .seconds = 1}));
    ASSERT_TRUE(QFile::link(a, album.filePath(QStringLiteral("link.wav"))));
    ASSERT_EQ(::link(QFile::encodeName(a).constData(), QFile::encodeName(album.filePath(QStringLiteral("hard.wav"))).constData()), 0);
    ASSERT_TRUE(QFile::link(album.filePath(QStringLiteral("loop2.wav")), album.filePath(QStringLiteral("loop1.wav"))));
    ASSERT_TRUE(QFile::link(album.filePath(QStringLiteral("loop1.wav")), album.filePath(QStringLiteral("loop2.wav"))));
    const QByteArray latin1 = QFile::encodeName(album.filePath(QStringLiteral("Caf"))) + "\xe9.wav";
    ASSERT_TRUE(QFile::copy(a, album.filePath(QStringLiteral("utf8.wav"))));
    ASSERT_EQ(::rename(QFile::encodeName(album.filePath(QStringLiteral("utf8.wav"))).constData(), latin1.constData()), 0);
    // The folder's own clean-up cannot see that name.
    const std::shared_ptr<void> unlink_at_end(nullptr, [&latin1](void*) { std::remove(latin1.constData()); });

    // Arguments with raw bytes go through the shell: "$RAW" is a printf format.
    auto run_raw = [this](const QStringList& arguments, const QString& raw) {
        QProcess process;
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("RAW"), raw);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral("/bin/sh"),
                      QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" \"$(printf \"$RAW\")\""),
                                  QStringLiteral(TONVALE_CLI)}
                          + arguments);
        process.waitForFinished(300000);
        return CliRun{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                      QString::fromUtf8(process.readAllStandardError())};
    };

    // The folder, the file again, and the Latin-1 name given by itself.
    const CliRun result = run_raw({QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"),
                                   QStringLiteral("--no-log"), album.path(), a},
                                  album.filePath(QStringLiteral("Caf\\351.wav")));
    EXPECT_EQ(result.exit_code, 4) << result.out.toStdString() << result.err.toStdString();
    for (const QString& line : {QStringLiteral("Skipped (same file as %1): %2\n").arg(a, album.filePath(QStringLiteral("link.wav"))),
                                QStringLiteral("Skipped (same file as %1): %2\n").arg(a, album.filePath(QStringLiteral("hard.wav"))),
                                QStringLiteral("Skipped (same file as %1): %1\n").arg(a),
                                QStringLiteral("Skipped (file name is not valid UTF-8): Caf?.wav\n"),
                                QStringLiteral("Skipped (too many levels of symbolic links): %1\n")
                                    .arg(album.filePath(QStringLiteral("loop1.wav")))})
        EXPECT_EQ(result.out.count(line), line.contains(QStringLiteral("UTF-8")) ? 2 : 1) << line.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("Processed files: 1\n")));
    EXPECT_EQ(result.err, QStringLiteral("tonvale-cli: no unified file for 4 of 5 inputs: %1, %2, %3, %1\n")
                              .arg(album.filePath(QStringLiteral("Caf?.wav")), album.filePath(QStringLiteral("loop1.wav")),
                                   album.filePath(QStringLiteral("loop2.wav"))));
    EXPECT_EQ(QDir(album.filePath(QStringLiteral("output_unified"))).entryList(QDir::Files),
              QStringList{QStringLiteral("a_unified.wav")});

    const struct {
        const char* name;
        QString raw;
        QString err;
    } refused[] = {
        {"nothing there", album.filePath(QStringLiteral("missing.wav")),
         QStringLiteral("cannot read %1: No such file or directory").arg(album.filePath(QStringLiteral("missing.wav")))},
        {"a link in a circle", album.filePath(QStringLiteral("loop1.wav")),
         QStringLiteral("cannot read %1: Too many levels of symbolic links").arg(album.filePath(QStringLiteral("loop1.wav")))},
        {"a folder name that is not UTF-8", album.filePath(QStringLiteral("Disc\\351")),
         QStringLiteral("the name is not valid UTF-8: ") + album.filePath(QStringLiteral("Disc?"))},
        {"a file of another kind", album.filePath(QStringLiteral("a.mp3")),
         QStringLiteral("not a WAV, FLAC or M4A file or a folder: ") + album.filePath(QStringLiteral("a.mp3"))},
    };
    ASSERT_TRUE(QFile::copy(a, album.filePath(QStringLiteral("a.mp3"))));
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const CliRun refusal = run_raw({}, c.raw);
        EXPECT_EQ(refusal.exit_code, 2);
        EXPECT_EQ(refusal.err, QStringLiteral("tonvale-cli: ") + c.err + QStringLiteral(" (see --help)\n"));
    }
}

namespace {

// Interleaved samples of a file as its float read, and its channel count.
std::pair<std::vector<float>, int> samples_of(const QString& path)
{
    AudioReadResult read = read_audio_float(path);
    EXPECT_TRUE(read.audio.has_value()) << path.toStdString();
    // One channel lets a caller's loop over the channels run once. With no samples the mean is
    // 0/0, which is not a number, and the comparison on it fails.
    if (!read.audio)
        return {{}, 1};
    return {std::move(read.audio->samples), read.audio->channels};
}

// The RMS level of one channel, its own mean taken away, in dB.
double channel_level_db(const std::vector<float>& samples, int channels, int channel)
{
    double sum = 0.0;
    double squares = 0.0;
    size_t n = 0;
    // Samples are interleaved: starting at `channel` and stepping by `channels` visits one channel
    // alone.
    for (size_t i = static_cast<size_t>(channel); i < samples.size(); i += static_cast<size_t>(channels), ++n) {
        sum += samples[i];
        squares += static_cast<double>(samples[i]) * samples[i];
    }
    const double mean = sum / static_cast<double>(n);
    // Mean square minus squared mean is the variance, so a constant offset drops out. A sine at
    // -12 dBFS has an amplitude of 0.251 and a mean square of 0.0315, which gives -15.0 dB.
    // Digital silence would give minus infinity, so the test below does not measure it with this.
    return 10.0 * std::log10(squares / static_cast<double>(n) - mean * mean);
}

// The DC offset of one channel as a fraction of full scale, taken by the same stepping through
// interleaved samples.
double channel_mean(const std::vector<float>& samples, int channels, int channel)
{
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = static_cast<size_t>(channel); i < samples.size(); i += static_cast<size_t>(channels), ++n)
        sum += samples[i];
    return sum / static_cast<double>(n);
}

}  // namespace

// A track the meter cannot gate (a sting shorter than one block, digital
// silence, hiss under the gate) takes no part in the album's target: the
// song is brought to the loudness its true peak allows, measured here by
// FFmpeg itself, and the other track follows with the song's gain, or stays
// sample for sample as it was when it is silence. An album with nothing to
// measure writes nothing. The song carries an offset on its left channel
// only, and both its channels come out without DC.
TEST_F(TonvaleCli, TracksTheMeterCannotGateFollowTheAlbum)
{
    const int rate = 48000;
    auto song_samples = sine_samples({.frequency = 440, .peak_dbfs = -12, .seconds = 4, .sample_rate = rate});
    for (size_t i = 0; i < song_samples.size(); i += 2)
        song_samples[i] += 0.0214f;
    std::vector<float> hiss(static_cast<size_t>(rate) * 4 * 2);
    std::uint32_t state = 99;
    for (float& x : hiss) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(1e-4 * (static_cast<double>(state) / 2147483648.0 - 1.0));  // about -85 dBFS
    }
    struct Track {
        const char* name;
        std::vector<float> samples;
        int subtype;
    };
    const Track song{"01 Song.wav", song_samples, SF_FORMAT_PCM_16};
    const Track sting{"02 Sting.wav", sine_samples({.frequency = 880, .peak_dbfs = -24, .seconds = 0.3, .sample_rate = rate}),
                      SF_FORMAT_PCM_24};
    const Track silence{"02 Gap.wav", std::vector<float>(static_cast<size_t>(rate) * 10 * 2, 0.0f), SF_FORMAT_PCM_16};
    const Track noise{"02 Hiss.wav", hiss, SF_FORMAT_PCM_24};
    const struct {
        const char* album;
        std::vector<Track> tracks;
        int exit_code;
        const char* line;
    } cases[] = {
        {"song and sting", {song, sting}, 0,
         "  02 Sting.wav: too short to measure (0.30 s); it takes the album's median gain\n"},
        {"song and silence", {song, silence}, 0, "  02 Gap.wav: digital silence; it is written unchanged\n"},
        {"song and hiss", {song, noise}, 0,
         "  02 Hiss.wav: too quiet to measure (no block reaches -70 LUFS); it takes the album's median gain\n"},
        {"a sting alone", {sting}, 3,
         "  02 Sting.wav: too short to measure (0.30 s)\n\nNo file has a loudness the meter can measure: there is "
         "nothing to unify, and no file is written.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.album);
        QTemporaryDir folder;
        QStringList inputs;
        for (const Track& track : c.tracks) {
            inputs << QDir(folder.path()).filePath(QString::fromLatin1(track.name));
            ASSERT_TRUE(write_samples_wav(inputs.last(), track.samples, 2, rate, track.subtype));
        }
        const CliRun result = run(QStringList{"--no-trim", "--no-alac", "--no-cd", "--no-log"} + inputs);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.out.toStdString() << result.err.toStdString();
        EXPECT_TRUE(result.out.contains(QString::fromLatin1(c.line))) << result.out.toStdString();
        const QDir out(QDir(folder.path()).filePath(QStringLiteral("output_unified")));
        auto output_of = [&](const Track& track) {
            return out.filePath(QFileInfo(QString::fromLatin1(track.name)).completeBaseName() + QStringLiteral("_unified.wav"));
        };
        if (c.exit_code != 0) {
            EXPECT_TRUE(out.entryList({QStringLiteral("*.wav")}, QDir::Files).isEmpty());
            continue;
        }

        // The song alone sets the target: its loudness plus its headroom
        // under the ceiling, by FFmpeg's own figures for the song without
        // its offset (as it is written).
        const QString song_out = output_of(song);
        const QString clean = QDir(folder.path()).filePath(QStringLiteral("clean.wav"));
        ASSERT_TRUE(write_sine_wav(clean, {.frequency = 440, .peak_dbfs = -12, .seconds = 4, .sample_rate = rate},
                                   SF_FORMAT_FLOAT));
        const double target = loudness_of(clean) + (-0.5 - loudest_true_peak({clean}));
        EXPECT_NEAR(loudness_of(song_out), target, 0.15);
        EXPECT_LE(loudest_true_peak({song_out}), -0.5 + 0.05);
        const auto [song_written, channels] = samples_of(song_out);
        for (int channel = 0; channel < channels; ++channel)
            EXPECT_LT(std::fabs(channel_mean(song_written, channels, channel)), 1.0 / 32768.0) << "channel " << channel;

        // The song's gain, from its clean right channel.
        const double song_gain = channel_level_db(song_written, 2, 1) - channel_level_db(song.samples, 2, 1);
        const Track& other = c.tracks[1];
        const auto [other_written, other_channels] = samples_of(output_of(other));
        if (other.name == silence.name) {
            // Sample for sample, no dither.
            EXPECT_EQ(other_written, samples_of(inputs[1]).first);
        } else {
            EXPECT_NEAR(channel_level_db(other_written, 2, 0) - channel_level_db(samples_of(inputs[1]).first, 2, 0),
                        song_gain, 0.1);
        }
    }
}

// A written track whose loudness ends more than 0.1 LU from the album's
// target is named, and the run counts as a partial result. An FFmpeg
// stand-in misreads the stereo track's measurements after its gain.
// Samples that are not numbers are refused with their count, never spread
// into a written file; the album goes on without the track.
TEST_F(TonvaleCli, ATrackWithSamplesThatAreNotNumbersIsRefused)
{
    std::vector<float> samples = sine_samples({.peak_dbfs = -12, .seconds = 2, .sample_rate = 44100});
    int bad = 0;
    for (std::size_t i = 0; i < samples.size(); i += 2 * 4410, ++bad)
        samples[i] = std::numeric_limits<float>::quiet_NaN();
    samples[101] = std::numeric_limits<float>::infinity();
    samples[203] = -std::numeric_limits<float>::infinity();
    bad += 2;
    const QString broken = album.filePath(QStringLiteral("broken.wav"));
    ASSERT_TRUE(write_samples_wav(broken, samples, 2, 44100, SF_FORMAT_FLOAT));
    const QString fine = album.filePath(QStringLiteral("fine.wav"));
    ASSERT_TRUE(write_sine_wav(fine, {.peak_dbfs = -14, .seconds = 2}, SF_FORMAT_FLOAT));

    for (const QString& trimming : {QStringLiteral("--no-trim"), QString()}) {
        QDir(album.filePath(QStringLiteral("output_unified"))).removeRecursively();
        QStringList arguments{QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), broken, fine};
        if (!trimming.isEmpty())
            arguments.prepend(trimming);
        const CliRun result = run(arguments);
        EXPECT_EQ(result.exit_code, 4) << result.out.toStdString();
        EXPECT_TRUE(result.out.contains(QStringLiteral("it holds %1 sample(s) that are not numbers (NaN or infinite)").arg(bad)))
            << result.out.toStdString();
        EXPECT_EQ(result.err, QStringLiteral("tonvale-cli: no unified file for 1 of 2 inputs: ") + broken + QStringLiteral("\n"));
        EXPECT_EQ(QDir(album.filePath(QStringLiteral("output_unified"))).entryList({QStringLiteral("*.wav")}, QDir::Files),
                  QStringList{QStringLiteral("fine_unified.wav")});
        const AudioReadResult written = read_audio_float(album.filePath(QStringLiteral("output_unified/fine_unified.wav")));
        ASSERT_TRUE(written.audio);
        EXPECT_TRUE(std::all_of(written.audio->samples.begin(), written.audio->samples.end(),
                                [](float x) { return std::isfinite(x); }));
    }
}

TEST_F(TonvaleCli, ATrackOffTheTargetIsToldAndCountsAsPartial)
{
    QTemporaryDir program;
    const QString program_copy = QDir(program.path()).filePath(QStringLiteral("tonvale-cli"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TONVALE_CLI), program_copy));
    // The pattern picks commands that read standard input and ask for a second channel's peak,
    // which a mono track does not have. The script drains its input first, so the program can
    // finish writing to the pipe, then prints -30 LUFS in the form FFmpeg uses. Other calls go to
    // the real ffmpeg.
    write_script(program.path(), QStringLiteral("ffmpeg"),
                 QStringLiteral("case \"$*\" in *pipe:0*true_peaks_ch1*)\n"
                                "  cat >/dev/null\n"
                                "  printf 'lavfi.r128.I=-30.000\\nlavfi.r128.true_peaks_ch0=0.9\\nlavfi.r128.true_peaks_ch1=0.9\\n' >&2\n"
                                "  printf '[Parsed_ebur128_0 @ 0x1] Summary:\\n    I:         -30.0 LUFS\\n    Peak:       -0.9 dBFS\\n' >&2\n"
                                "  exit 0 ;;\n"
                                "esac\n"
                                "exec ffmpeg \"$@\"\n"));
    const QString mono = album.filePath(QStringLiteral("a.wav"));
    const QString stereo = album.filePath(QStringLiteral("b.wav"));
    // One mono and one stereo track: the channel count is what lets the script tell them apart.
    ASSERT_TRUE(write_sine_wav(mono, {.peak_dbfs = -6, .seconds = 2, .channels = 1}));
    ASSERT_TRUE(write_sine_wav(stereo, {.peak_dbfs = -9, .seconds = 2, .channels = 2}));

    QProcess process;
    process.setProcessEnvironment(environment());
    // With a single iteration there is no further attempt at reaching the target, so the false
    // reading stands as the final one.
    process.start(program_copy, {QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"),
                                 QStringLiteral("--max-iterations"), QStringLiteral("1"), mono, stereo});
    ASSERT_TRUE(process.waitForFinished(300000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 4) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("  -> Not unified in iteration 1: 1 file(s) more than 0.1 LU from the target\n"
                                            "  b.wav: -30.00 LUFS after processing, ")))
        << out.toStdString();
    // An album with a track off the target must not be reported as converged.
    EXPECT_FALSE(out.contains(QStringLiteral("Converged in iteration")));
    EXPECT_EQ(err, QStringLiteral("tonvale-cli: unified file off the album's loudness for 1 of 2 inputs: ") + stereo
                       + QStringLiteral("\n"));
    // Both written all the same.
    EXPECT_TRUE(QFileInfo::exists(album.filePath(QStringLiteral("output_unified/a_unified.wav"))));
    EXPECT_TRUE(QFileInfo::exists(album.filePath(QStringLiteral("output_unified/b_unified.wav"))));
}

// Unified files all written, but the ALAC copies asked for could not be
// made: a partial result, named on standard error.
// A file in the way of a copies' folder costs those copies, named with why;
// what was written stands, and the log is saved.
TEST_F(TonvaleCli, CopiesNotMadeArePartial)
{
    const QString a = album.filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(write_sine_wav(a, {.peak_dbfs = -10, .seconds = 1}));
    QDir out(album.filePath(QStringLiteral("output_unified")));
    const struct {
        const char* blocked;
        const char* option_off;
        const char* err;
        const char* made;  // the copy that is made all the same
    } cases[] = {
        {"alac", "--no-cd", "no ALAC copy", nullptr},
        {"output_cd44", "--no-alac", "no CD copy", nullptr},
        {"output_cd44", "--loudness-tags", "no CD copy", "alac/a.m4a"},
    };
    for (const auto& c : cases) {
        out.removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out.path()));
        ASSERT_TRUE(write_bytes(out.filePath(QString::fromLatin1(c.blocked)), "in the way"));

        const CliRun result = run({QStringLiteral("--no-trim"), QString::fromLatin1(c.option_off), a});

        EXPECT_EQ(result.exit_code, 4) << c.blocked << "\n" << result.out.toStdString();
        EXPECT_EQ(result.err, QStringLiteral("tonvale-cli: %1 for 1 of 1 inputs: ").arg(QString::fromLatin1(c.err)) + a
                                  + QStringLiteral("\n"));
        EXPECT_TRUE(result.out.contains(QStringLiteral(": Not a directory")) || result.out.contains(QStringLiteral(": File exists")))
            << result.out.toStdString();
        EXPECT_TRUE(QFileInfo::exists(out.filePath(QStringLiteral("a_unified.wav"))));
        if (c.made) {
            EXPECT_TRUE(ffmpeg_decodes(out.filePath(QString::fromLatin1(c.made)))) << c.made;
        }
        EXPECT_EQ(out.entryList({QStringLiteral("LUFS_processing_log_*.txt")}, QDir::Files).size(), 1) << c.blocked;
    }
}

// A disk that fills while the ALAC copies are made: every copy under its
// final name plays to its end, and each one not made is named, with the
// system's reason. The album's ALAC folder is a small tmpfs of its own, of
// three sizes: room for no copy, for some, for nearly all.
TEST_F(TonvaleCli, ADiskThatFillsDuringTheAlacCopiesLeavesOnlyWholeCopies)
{
    QStringList inputs;
    for (int i = 1; i <= 3; ++i) {
        inputs << album.filePath(QStringLiteral("t%1.wav").arg(i));
        ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", QStringLiteral("anoisesrc=d=2:c=pink:a=0.%1:seed=%1").arg(i), "-ac",
                                  "2", "-ar", "44100", "-c:a", "pcm_s16le", "-metadata", "album=Full", inputs.last()}),
                  QString());
    }
    const QString alac_dir = album.filePath(QStringLiteral("output_unified/Full"));
    for (const int kib : {16, 128, 320}) {
        QDir(album.filePath(QStringLiteral("output_unified"))).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(alac_dir));
        const SmallTmpfs disk(alac_dir, kib);
        if (!disk.error.isEmpty())
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error.toStdString();

        const CliRun result = run(QStringList{QStringLiteral("--no-trim"), QStringLiteral("--no-cd")} + inputs);
        const QStringList copies = QDir(alac_dir).entryList({QStringLiteral("*.m4a")}, QDir::Files | QDir::Hidden);
        for (const QString& copy : copies)
            EXPECT_TRUE(ffmpeg_decodes(QDir(alac_dir).filePath(copy))) << kib << " KiB: " << copy.toStdString();
        EXPECT_LT(copies.size(), 3) << kib << " KiB: three copies cannot fit";
        EXPECT_EQ(result.exit_code, 4) << kib << " KiB\n" << result.out.toStdString();
        // Each copy not made says why, on the line after its own.
        const QStringList lines = result.out.split(QLatin1Char('\n'));
        int failed = 0;
        int told = 0;
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].endsWith(QStringLiteral(" [FAILED]"))) {
                ++failed;
                told += lines[i + 1].endsWith(QStringLiteral(": No space left on device")) ? 1 : 0;
            }
        EXPECT_EQ(failed, 3 - copies.size()) << kib;
        EXPECT_EQ(told, failed) << kib << " KiB: each copy not made says why\n" << result.out.toStdString();
        EXPECT_TRUE(result.err.startsWith(QStringLiteral("tonvale-cli: no ALAC copy for %1 of 3 inputs: ").arg(3 - copies.size())))
            << result.err.toStdString();
        EXPECT_EQ(QDir(alac_dir).entryList(QDir::Files | QDir::Hidden), copies) << "nothing half-written stays";
    }
}

namespace {

// A run long enough to be stopped midway: six 20-second tracks, trimming on.
class StoppedRun : public TonvaleCli {
protected:
    // Shared by the helpers below: start() launches it, and wait_for() and finish() move its
    // standard output into `seen`, so a text is searched in everything printed since the start.
    // Standard error is left for the test to read.
    QProcess process;
    QByteArray seen;

    // Can be called again once finish() has returned. An ASSERT in here returns only from start();
    // the test notices through the wait_for() that follows.
    void start(const QStringList& options = {}, const QString& program = QStringLiteral(TONVALE_CLI))
    {
        QStringList inputs;
        for (int i = 0; i < 6; ++i) {
            inputs << album.filePath(QStringLiteral("long%1.wav").arg(i));
            // Writing the long files once is enough when a test starts several runs, since their
            // inputs are the same.
            if (!QFileInfo::exists(inputs.last())) {
                ASSERT_TRUE(write_sine_wav(inputs.last(), {.peak_dbfs = -10.0 - i, .seconds = 20}));
            }
        }
        seen.clear();
        process.setProcessEnvironment(environment());
        process.start(program, options + inputs);
        ASSERT_TRUE(process.waitForStarted());
    }

    // True at once if the text has already come; false after 60 seconds without output, or when
    // the program ends without printing it.
    bool wait_for(const char* line)
    {
        while (!seen.contains(line) && process.waitForReadyRead(60000))
            seen += process.readAllStandardOutput();
        return seen.contains(line);
    }

    // Only for a running process: processId() is 0 when there is none, and kill() with 0 signals
    // the whole process group of the test.
    void signal_run(int signal) { ::kill(static_cast<pid_t>(process.processId()), signal); }

    bool children_gone() const { return processes_gone({album.path(), temp_root.path()}); }

    // Gives -1 for a run ended by a signal, so a status of 130 shows that the program closed down
    // by its own code.
    int finish()
    {
        EXPECT_TRUE(process.waitForFinished(120000));
        seen += process.readAllStandardOutput();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // What a run may leave in the album folder besides its finished files.
    QStringList staged_or_intermediate() const
    {
        // Staged .part files are searched at any depth, intermediate folders only directly in the
        // album folder. The second pattern also matches a folder named just "trimmed".
        QStringList found = files_in(album.path(), {QStringLiteral("*.part")});
        for (const QString& folder : QDir(album.path()).entryList({QStringLiteral("trimmed*")}, QDir::Dirs))
            found << folder;
        return found;
    }
};

}  // namespace

// SIGTERM and SIGHUP must end the run as one SIGINT does, with status 130 and not with 128 plus
// their own numbers, 143 and 129.
TEST_F(StoppedRun, TermAndHangupCancelLikeTheFirstInterrupt)
{
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        // Lets the second round start without an output folder, so that a file from the first
        // cannot be taken for its own.
        QDir(album.filePath(QStringLiteral("output_unified"))).removeRecursively();
        start();
        ASSERT_TRUE(wait_for("Analyzing audio files"));
        signal_run(signal);
        EXPECT_EQ(finish(), 130);
        EXPECT_TRUE(seen.contains("=== Processing cancelled ===")) << seen.toStdString();
        EXPECT_FALSE(seen.contains("Saving files"));
        EXPECT_TRUE(files_in(album.filePath(QStringLiteral("output_unified"))).isEmpty());
        EXPECT_TRUE(staged_or_intermediate().isEmpty()) << staged_or_intermediate().join(' ').toStdString();
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
    }
}

TEST_F(StoppedRun, SecondInterruptEndsAtOnceAndLeavesNothing)
{
    // Measurements that take seconds, so that the cancel of the first
    // interrupt is still waiting for them when the second comes.
    QTemporaryDir program;
    start({}, program_with_slow_ffmpeg(program, 5));
    ASSERT_TRUE(wait_for("Analyzing audio files"));
    signal_run(SIGINT);
    // Signals of one kind do not queue: the second must come after the first was taken.
    QByteArray errors;
    for (int i = 0; i < 100 && !errors.contains("CANCEL REQUESTED"); ++i) {
        process.waitForReadyRead(100);
        errors += process.readAllStandardError();
    }
    ASSERT_TRUE(errors.contains("CANCEL REQUESTED"));
    ASSERT_FALSE(staged_or_intermediate().isEmpty()) << "the intermediate folder, for the second interrupt to remove";
    signal_run(SIGINT);
    EXPECT_EQ(finish(), 130);
    errors += process.readAllStandardError();
    EXPECT_TRUE(errors.contains("=== STOPPED ===")) << "ended by the second interrupt, not by the cancel";
    EXPECT_TRUE(staged_or_intermediate().isEmpty()) << staged_or_intermediate().join(' ').toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(children_gone()) << "no FFmpeg child runs on";
}

// SIGKILL leaves no code to clean up: the children end with the program,
// and the next run in the folder removes what the killed one left, but not
// the user's own "trimmed" folder.
TEST_F(StoppedRun, WhatAKilledRunLeftIsRemovedByTheNextRun)
{
    ASSERT_TRUE(QDir(album.path()).mkpath(QStringLiteral("trimmed")));
    ASSERT_TRUE(write_bytes(album.filePath(QStringLiteral("trimmed/mine.txt")), "the user's own"));
    // The twelve measurements of the six tracks, untrimmed for the gains the
    // silence is judged by and trimmed for the analysis, run; those of the
    // first iteration hang, holding the run there with its trimmed copies
    // and its unified files, FLAC ones here, half-written on disk.
    QTemporaryDir program;
    QTemporaryDir record;
    ASSERT_TRUE(write_ffmpeg_hanging_after(program.path(), record.path(), 12));
    start({QStringLiteral("--output-format"), QStringLiteral("flac")},
          program_copy_in(program.path(), QStringLiteral(TONVALE_CLI)));
    ASSERT_TRUE(wait_for("<<< Iteration 1 >>>"));
    for (int i = 0; i < 600 && measurements_asked(record.path()) <= 12; ++i)
        QThread::msleep(50);
    ASSERT_GT(measurements_asked(record.path()), 12) << "a measurement of the first iteration under way";
    ASSERT_EQ(QDir(album.path()).entryList({QStringLiteral("trimmed?*")}, QDir::Dirs).size(), 1)
        << "the run's intermediate folder, there while it iterates";
    const QString tag = QStringLiteral("-%1_").arg(process.processId());
    signal_run(SIGKILL);
    EXPECT_EQ(finish(), -1);
    EXPECT_TRUE(children_gone()) << "no FFmpeg child runs on";
    // Nothing of it in the temporary folder or in memory-backed storage:
    // FFmpeg read the signal from a pipe and wrote its log to memory files.
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(QDir(QStringLiteral("/dev/shm")).entryList({QStringLiteral("*tonvale*") + tag + QLatin1Char('*')}).isEmpty());
    // What it leaves is in the album's folder, for the next run there.
    QStringList intermediate = QDir(album.path()).entryList({QStringLiteral("trimmed?*")}, QDir::Dirs);
    ASSERT_EQ(intermediate.size(), 1) << "its intermediate folder";
    EXPECT_FALSE(files_in(album.path(), {QStringLiteral("*.flac.part")}).isEmpty()) << "its half-written FLAC files";

    const QString next = album.filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(write_sine_wav(next, {.seconds = 1}));
    const CliRun result = run({QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), QStringLiteral("--no-log"), next});
    EXPECT_EQ(result.exit_code, 0) << result.out.toStdString();
    EXPECT_EQ(result.out.count(QStringLiteral("Removed what an interrupted run left behind: ")), 1) << result.out.toStdString();
    // The line names the intermediate folder it removed.
    EXPECT_TRUE(result.out.contains(QStringLiteral("Removed what an interrupted run left behind: ")
                                    + QDir::toNativeSeparators(album.filePath(intermediate[0]))))
        << result.out.toStdString();
    EXPECT_EQ(staged_or_intermediate(), QStringList{QStringLiteral("trimmed")});
    EXPECT_EQ(files_in(album.filePath(QStringLiteral("trimmed"))), QStringList{QStringLiteral("mine.txt")});
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

// Two runs into one output folder at once (two windows, a window and the
// command line): the second one's sweep for what ended runs left must not
// take the intermediate folder and the staged files of the first, which is
// still at work; both complete whole.
TEST_F(TonvaleCli, ASecondRunLeavesTheFirstOnesFilesAlone)
{
    QTemporaryDir program;
    // Two seconds of delay in each measurement keep the first run at work while the second starts,
    // runs and ends.
    const QString slow_program = program_with_slow_ffmpeg(program, 2);
    QStringList first_inputs;
    for (const char* name : {"a1.wav", "a2.wav"}) {
        first_inputs << album.filePath(QString::fromLatin1(name));
        std::vector<float> samples(48000 * 2, 0.0f);  // a second of silence to trim, then a tone
        const auto tone = sine_samples({.peak_dbfs = -12, .seconds = 2});
        samples.insert(samples.end(), tone.begin(), tone.end());
        ASSERT_TRUE(write_samples_wav(first_inputs.last(), samples, 2, 48000, SF_FORMAT_PCM_24));
    }
    const QString second_input = album.filePath(QStringLiteral("b.wav"));
    ASSERT_TRUE(write_sine_wav(second_input, {.seconds = 1}));

    QProcess first;
    first.setProcessEnvironment(environment());
    // Trimming stays on for the first run, since its intermediate folder is what the second must
    // not remove.
    first.start(slow_program, QStringList{QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), QStringLiteral("--no-log")}
                                  + first_inputs);
    QByteArray seen;
    while (!seen.contains("<<< Iteration 1 >>>") && first.waitForReadyRead(60000))
        seen += first.readAllStandardOutput();
    ASSERT_TRUE(seen.contains("<<< Iteration 1 >>>")) << seen.toStdString();
    QThread::msleep(300);  // its staged files are being written
    // Makes sure there is something that the second run could wrongly take away.
    ASSERT_FALSE(QDir(album.path()).entryList({QStringLiteral("trimmed*")}, QDir::Dirs).isEmpty());

    // The input lies in the same album folder, so both runs share output_unified. This one uses
    // the built program, without the delaying script.
    const CliRun second = run({QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"),
                               QStringLiteral("--no-log"), second_input});
    EXPECT_EQ(second.exit_code, 0) << second.out.toStdString();
    EXPECT_FALSE(second.out.contains(QStringLiteral("Removed what an interrupted run left behind"))) << second.out.toStdString();

    ASSERT_TRUE(first.waitForFinished(120000));
    seen += first.readAllStandardOutput();
    EXPECT_EQ(first.exitCode(), 0) << seen.toStdString();
    // Opening each file as audio shows more than that a file of this name exists.
    for (const char* name : {"a1_unified.wav", "a2_unified.wav", "b_unified.wav"})
        EXPECT_TRUE(read_sound_file_info(album.filePath(QStringLiteral("output_unified/")) + QString::fromLatin1(name)).info)
            << name;
    EXPECT_TRUE(files_in(album.path(), {QStringLiteral("*.part")}).isEmpty());
    EXPECT_TRUE(QDir(album.path()).entryList({QStringLiteral("trimmed*")}, QDir::Dirs).isEmpty());
}

// A run killed while its FLAC inputs are converted leaves its temporary
// folder behind; the next run removes it, and says so once.
TEST_F(TonvaleCli, AKilledRunsConvertedInputsGoWithTheNextRun)
{
    QStringList inputs;
    for (int i = 0; i < 4; ++i) {
        inputs << album.filePath(QStringLiteral("f%1.flac").arg(i));
        // Twenty seconds each at 300, 400, 500 and 600 Hz, so the conversion lasts long enough to
        // be cut short.
        ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=20").arg(300 + 100 * i),
                                  inputs.last()}),
                  QString());
    }
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral(TONVALE_CLI), QStringList{QStringLiteral("--no-alac"), QStringLiteral("--no-cd")} + inputs);
    QByteArray seen;
    // Waits for the second file, f1, to be named, so the conversion is under way and its temporary
    // folder exists when the signal is sent.
    while (!seen.contains("Converting FLAC: f1.flac") && process.waitForReadyRead(60000))
        seen += process.readAllStandardOutput();
    ASSERT_TRUE(seen.contains("Converting FLAC: f1.flac")) << seen.toStdString();
    ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
    ASSERT_TRUE(process.waitForFinished(10000));
    // If the folder were not there, the next run would have nothing to remove and the test would
    // show nothing.
    ASSERT_FALSE(leftovers().isEmpty()) << "the converted inputs' folder";

    const QString next = album.filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(write_sine_wav(next, {.seconds = 1}));
    // Both runs get the same TMPDIR from environment(), which is where this one finds the folder
    // of the first.
    const CliRun result = run({QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"),
                               QStringLiteral("--no-log"), next});
    EXPECT_EQ(result.exit_code, 0) << result.out.toStdString();
    EXPECT_EQ(result.out.count(QStringLiteral("Removed what an interrupted run left behind: ")), 1) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("temporary file(s) or folder(s)")));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

// On a terminal one line on standard error shows how far the run has come
// and rewrites itself between the log's lines; into a pipe nothing is added.
TEST_F(TonvaleCli, AProgressLineOnATerminalOnly)
{
    const QString wav = album.filePath(QStringLiteral("t.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.seconds = 2}));
    const QStringList options{QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), QStringLiteral("--no-log")};

    // `script` runs the program on a pseudo-terminal of its own.
    QStringList command{QStringLiteral(TONVALE_CLI)};
    // script hands the command to a shell as one string, so each argument is quoted; none may
    // contain a single quote itself.
    for (const QString& argument : options + QStringList{wav})
        command << QLatin1Char('\'') + argument + QLatin1Char('\'');
    QProcess terminal;
    terminal.setProcessEnvironment(environment());
    // -q drops script's own messages, -e passes on the program's exit status, -c gives the
    // command, and the transcript goes to /dev/null. On the terminal the program's two streams
    // arrive mixed in script's standard output.
    terminal.start(QStringLiteral("script"),
                   {QStringLiteral("-qec"), command.join(QLatin1Char(' ')), QStringLiteral("/dev/null")});
    ASSERT_TRUE(terminal.waitForFinished(120000));
    const QString shown = QString::fromUtf8(terminal.readAllStandardOutput());
    EXPECT_EQ(terminal.exitCode(), 0) << shown.toStdString();
    // The first two texts must appear and "[100%]" must not, which is what the comparison on the
    // right works out for each.
    for (const char* line : {"%] Analysing 1/1 · ", "%] Iteration 1 1/1 · ", "[100%]"})
        EXPECT_EQ(shown.contains(QString::fromUtf8(line)), std::string(line) != "[100%]") << line;
    // The carriage return goes back to the start of the line and the escape sequence erases from
    // there to its end.
    EXPECT_TRUE(shown.contains(QStringLiteral("\r\033[K"))) << "the line is taken off before the log's lines";
    // Gone at the end: the last progress line is taken off, and nothing follows.
    const QString tail = shown.mid(shown.lastIndexOf(QStringLiteral("%]")));
    // Field 0 is the rest of the last progress line; what follows its erasing may be white space
    // only.
    EXPECT_TRUE(tail.section(QStringLiteral("\r\033[K"), 1).trimmed().isEmpty()) << tail.toStdString();

    QDir(album.filePath(QStringLiteral("output_unified"))).removeRecursively();
    const CliRun piped = run(options + QStringList{wav});
    EXPECT_EQ(piped.exit_code, 0);
    // Standard error is a pipe in this run, so it must stay empty.
    EXPECT_EQ(piped.err, QString());
    EXPECT_FALSE(piped.out.contains(QLatin1Char('\r')));
}

// A full disk is told as such, for the input it cost; the processing log is
// whole or not there at all, and the warning says why; the audio written
// before it stands. On a small tmpfs of its own (skipped where mounting is
// not allowed).
TEST_F(TonvaleCli, AFullDiskIsToldAndTheLogIsWholeOrNone)
{
    QTemporaryDir mount_point;
    const ProcessResult mounted =
        run_process(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point.path()}, 30);
    if (mounted.status != RunStatus::Finished || mounted.exit_code != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << decode_output(mounted.standard_error).toStdString();
    struct Unmount {
        QString path;
        ~Unmount() { run_process(QStringLiteral("umount"), {path}, 30); }
    } unmount{mount_point.path()};

    const QString wav = QDir(mount_point.path()).filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.seconds = 1, .sample_rate = 44100, .channels = 1}, SF_FORMAT_PCM_16));
    const qint64 input_pages = (QFileInfo(wav).size() + 4095) / 4096;
    const ProcessResult free_space = run_process(QStringLiteral("df"), {"-k", "--output=avail", mount_point.path()}, 30);
    const qint64 free_kib = QString::fromUtf8(free_space.standard_output).split('\n', Qt::SkipEmptyParts).last().trimmed().toLongLong();
    const QString filler = QDir(mount_point.path()).filePath(QStringLiteral("filler"));
    const QDir out(QDir(mount_point.path()).filePath(QStringLiteral("output_unified")));

    // Room for half the unified file: the failure names the input and says
    // why, and the unified file an earlier run left goes with it.
    ASSERT_TRUE(QDir().mkpath(out.path()));
    ASSERT_TRUE(write_bytes(out.filePath(QStringLiteral("a_unified.wav")), "an earlier run"));
    ASSERT_TRUE(write_bytes(filler, QByteArray((free_kib - input_pages * 2) * 1024, '\0')));
    const CliRun fuller = run({QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"),
                               QStringLiteral("--no-log"), wav});
    EXPECT_EQ(fuller.exit_code, 3) << fuller.out.toStdString();
    EXPECT_TRUE(fuller.out.contains(QStringLiteral("  Save error: a.wav - Audio processing failed: Error writing the unified file in ")
                                    + QDir::toNativeSeparators(out.path())
                                    + QStringLiteral(": No space left on device; the earlier file of that name was removed\n")))
        << fuller.out.toStdString();
    EXPECT_EQ(out.entryList(QDir::Files | QDir::Hidden), QStringList{}) << "nothing half-written or stale stays";

    // Room for the unified file (as large as the input) and not a page more.
    ASSERT_TRUE(write_bytes(filler, QByteArray((free_kib - input_pages * 4) * 1024, '\0')));
    const CliRun full = run({QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), wav});
    EXPECT_EQ(full.exit_code, 0) << full.out.toStdString();
    EXPECT_TRUE(full.out.contains(QStringLiteral("\nWarning: Could not save log file: No space left on device\n")))
        << full.out.right(300).toStdString();
    EXPECT_EQ(out.entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a_unified.wav")});

    // With room again the log is there, whole.
    QFile::remove(QDir(mount_point.path()).filePath(QStringLiteral("filler")));
    const CliRun roomy = run({QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), wav});
    const QStringList logs = out.entryList({QStringLiteral("LUFS_processing_log_*.txt")}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    QFile log(out.filePath(logs[0]));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().endsWith("=== All processing completed ==="));
}

// A child of a killed program ends with it, however long its own work: an
// FFmpeg stand-in that first sleeps for twenty seconds is gone at once.
TEST_F(TonvaleCli, ChildrenEndWithAKilledProgram)
{
    QTemporaryDir program;
    const QString program_copy = program_with_slow_ffmpeg(program, 20);
    const QString stand_in = QDir(program.path()).filePath(QStringLiteral("ffmpeg"));
    const QString wav = album.filePath(QStringLiteral("t.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.seconds = 1}));

    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(program_copy, {QStringLiteral("--no-trim"), wav});
    ASSERT_TRUE(process.waitForStarted());
    QStringList children;
    // Polls up to 200 times, 50 ms apart, or about 10 seconds, until a process that names the
    // script appears.
    for (int i = 0; i < 200 && children.isEmpty(); ++i) {
        QThread::msleep(50);
        children = processes_naming(stand_in);
    }
    ASSERT_FALSE(children.isEmpty()) << "the stand-in measures";
    ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
    ASSERT_TRUE(process.waitForFinished(10000));
    // Gives the children about 2 seconds, far less than the 20 the script sleeps, so their end
    // cannot be the sleep running out.
    for (int i = 0; i < 40 && !processes_naming(stand_in).isEmpty(); ++i)
        QThread::msleep(50);
    EXPECT_TRUE(processes_naming(stand_in).isEmpty());
}

// Standard output closed by its reader (as `| head` does) ends the output,
// not the run.
TEST_F(TonvaleCli, ClosedOutputPipeDoesNotEndTheRun)
{
    const QString wav = album.filePath(QStringLiteral("t.wav"));
    ASSERT_TRUE(write_sine_wav(wav, {.seconds = 2}));
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral(TONVALE_CLI), {QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), wav});
    // Some output must have come first, so the channel is closed in the middle of a run and not
    // before it.
    ASSERT_TRUE(process.waitForReadyRead(60000));
    process.closeReadChannel(QProcess::StandardOutput);
    ASSERT_TRUE(process.waitForFinished(120000));
    // A program ended by a signal, such as SIGPIPE, would be reported as CrashExit and fail here.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    // The file proves that the work went on after the output was cut off.
    EXPECT_TRUE(QFileInfo::exists(album.filePath(QStringLiteral("output_unified/t_unified.wav"))));
}
