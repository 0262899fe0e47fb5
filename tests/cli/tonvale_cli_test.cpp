#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>

#include <taglib/mp4file.h>

#include <csignal>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

struct CliRun {
    int exit_code = -1;
    QString out;
    QString err;
};

class TonvaleCli : public ::testing::Test {
protected:
    QTemporaryDir album;
    QTemporaryDir temp_root;  // the child's system temporary folder

    QProcessEnvironment environment(const QString& path_variable = QString()) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), temp_root.path());
        if (!path_variable.isNull())
            env.insert(QStringLiteral("PATH"), path_variable);
        return env;
    }

    CliRun run(const QStringList& arguments, const QString& path_variable = QString()) const
    {
        QProcess process;
        process.setProcessEnvironment(environment(path_variable));
        process.start(QStringLiteral(TONVALE_CLI), arguments);
        process.waitForFinished(300000);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
    }

    QStringList leftovers() const
    {
        return QDir(temp_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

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
    EXPECT_TRUE(result.out.contains(QStringLiteral("Processing log saved: ") + logs.first()));

    for (qsizetype i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(digest(inputs[i]), before[static_cast<size_t>(i)]) << inputs[i].toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(QFileInfo::exists(album.filePath(QStringLiteral("trimmed"))));
}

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

    // Nothing could be measured: completed, but no unified file.
    EXPECT_EQ(run({QStringLiteral("--no-trim"), silent}).exit_code, 3);

    QDir(album.path()).mkpath(QStringLiteral("other"));
    const QString elsewhere = album.filePath(QStringLiteral("other/t.wav"));
    ASSERT_TRUE(QFile::copy(wav, elsewhere));
    const CliRun no_ffmpeg = run({elsewhere}, empty_path.path());
    EXPECT_EQ(no_ffmpeg.exit_code, 1);
    EXPECT_TRUE(no_ffmpeg.out.contains(QStringLiteral("Error during processing:\nFFmpeg requirement not met: FFmpeg not installed")));
    EXPECT_TRUE(no_ffmpeg.err.contains(QStringLiteral("Processing Error: An error occurred:")));
    EXPECT_TRUE(QDir(album.filePath(QStringLiteral("other/output_unified"))).entryList({QStringLiteral("*.txt")}).isEmpty());

    const CliRun only_flac = run({flac_bytes}, empty_path.path());
    EXPECT_EQ(only_flac.exit_code, 3);
    EXPECT_TRUE(only_flac.out.contains(QStringLiteral("  Failed to convert: x.flac")));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(TonvaleCli, InterruptCancelsTheRun)
{
    QStringList inputs;
    for (int i = 0; i < 6; ++i) {
        inputs << album.filePath(QStringLiteral("long%1.wav").arg(i));
        ASSERT_TRUE(write_sine_wav(inputs.last(), {.peak_dbfs = -10.0 - i, .seconds = 20}));
    }
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral(TONVALE_CLI), QStringList{QStringLiteral("--workers"), QStringLiteral("1")} + inputs);
    QByteArray seen;
    while (!seen.contains("Analyzing audio files") && process.waitForReadyRead(60000))
        seen += process.readAllStandardOutput();
    ASSERT_TRUE(seen.contains("Analyzing audio files"));
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(120000));
    seen += process.readAllStandardOutput();
    EXPECT_EQ(process.exitCode(), 130);
    EXPECT_TRUE(seen.contains("=== Processing cancelled ===")) << seen.toStdString();
    EXPECT_FALSE(seen.contains("Saving files"));
    EXPECT_TRUE(QDir(album.filePath(QStringLiteral("output_unified"))).entryList({QStringLiteral("*.txt")}).isEmpty());
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}
