#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <map>

using namespace tonvale::testing;

namespace {

struct CliResult {
    int exit_code = -1;
    QString out;
    QString err;
};

// Every file under `root` with its digest: what a run that writes nothing
// must leave as it found it.
std::map<QString, QByteArray> snapshot(const QString& root)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        files[QDir(root).relativeFilePath(path)] =
            file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                           : QByteArray("folder");
    }
    return files;
}

// Splits RFC 4180 text into records of fields.
std::vector<QStringList> parse_csv(const QString& text)
{
    std::vector<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            record << field;
            field.clear();
        } else if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) {
            record << field;
            field.clear();
            records.push_back(record);
            record.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return records;
}

// An album of three tracks far apart in loudness, one of them FLAC.
class AnalysisAndReport : public ::testing::Test {
protected:
    QTemporaryDir album;
    QTemporaryDir reports;
    QTemporaryDir temp_root;  // the child's system temporary folder

    void SetUp() override
    {
        ASSERT_TRUE(write_sine_wav(album.filePath(QStringLiteral("01 Loud.wav")),
                                   {.frequency = 220, .peak_dbfs = -3, .seconds = 3, .sample_rate = 48000}));
        ASSERT_TRUE(write_sine_wav(album.filePath(QStringLiteral("02 Quiet.wav")),
                                   {.frequency = 3000, .peak_dbfs = -24, .seconds = 4, .sample_rate = 44100},
                                   SF_FORMAT_PCM_16));
        ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("sine=frequency=550:sample_rate=48000:duration=2"), QStringLiteral("-ac"),
                                  QStringLiteral("2"), QStringLiteral("-af"), QStringLiteral("volume=-6dB"),
                                  album.filePath(QStringLiteral("03 Middle.flac"))}),
                  QString());
    }

    CliResult run(const QStringList& arguments) const
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), temp_root.path());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TONVALE_CLI), arguments);
        process.waitForFinished(300000);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
    }

    QJsonObject json_report(const QString& name) const
    {
        QFile file(reports.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return QJsonDocument::fromJson(file.readAll()).object();
    }
};

}  // namespace

// The plan is the real run's: the gains printed equal the gains then
// applied, and the album and the temporary folder are left as they were.
TEST_F(AnalysisAndReport, AnalysisWritesNothingAndPlansTheGainsARunApplies)
{
    const auto before = snapshot(album.path());
    const CliResult plan = run({QStringLiteral("--analyse-only"), QStringLiteral("--report"), reports.filePath(QStringLiteral("plan.json")),
                          album.path()});
    ASSERT_EQ(plan.exit_code, 0) << plan.out.toStdString() << plan.err.toStdString();
    EXPECT_EQ(snapshot(album.path()), before);
    EXPECT_EQ(QDir(temp_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());

    std::map<QString, double> printed;
    static const QRegularExpression row(QStringLiteral("^(\\d\\d \\w+\\.\\w+) +([+-]\\d+\\.\\d\\d) dB "),
                                        QRegularExpression::MultilineOption);
    for (auto match = row.globalMatch(plan.out); match.hasNext();) {
        const auto m = match.next();
        printed[m.captured(1)] = m.captured(2).toDouble();
    }
    ASSERT_EQ(printed.size(), 3u) << plan.out.toStdString();
    const QJsonObject planned = json_report(QStringLiteral("plan.json"));
    EXPECT_EQ(planned.value(QStringLiteral("mode")).toString(), QStringLiteral("analyse-only"));
    EXPECT_EQ(planned.value(QStringLiteral("ending")).toString(), QStringLiteral("analysed"));

    const CliResult real = run({QStringLiteral("--report"), reports.filePath(QStringLiteral("run.csv")), album.path()});
    ASSERT_EQ(real.exit_code, 0) << real.out.toStdString() << real.err.toStdString();
    QFile csv_file(reports.filePath(QStringLiteral("run.csv")));
    ASSERT_TRUE(csv_file.open(QIODevice::ReadOnly));
    const std::vector<QStringList> csv = parse_csv(QString::fromUtf8(csv_file.readAll()));
    ASSERT_EQ(csv.size(), 4u);
    const QStringList& header = csv[0];
    auto field = [&header](const QStringList& record, const char* name) {
        return record.value(header.indexOf(QString::fromLatin1(name)));
    };
    const QJsonArray planned_tracks = planned.value(QStringLiteral("albums")).toArray()[0].toObject()
                                          .value(QStringLiteral("tracks")).toArray();
    ASSERT_EQ(planned_tracks.size(), 3);
    for (size_t i = 1; i < csv.size(); ++i) {
        const QStringList& track = csv[i];
        const QString name = QFileInfo(field(track, "input")).fileName();
        SCOPED_TRACE(name.toStdString());
        const double applied = field(track, "gain_db").toDouble();
        EXPECT_NEAR(printed.at(name), applied, 0.01);
        EXPECT_NEAR(planned_tracks[static_cast<int>(i - 1)].toObject().value(QStringLiteral("gain_db")).toDouble(), applied,
                    0.01);
        EXPECT_EQ(field(track, "status"), QStringLiteral("written"));
        for (const char* path : {"unified_path", "m4a_path", "cd_path"})
            EXPECT_TRUE(QFileInfo::exists(field(track, path))) << path;
        // The figures are the outputs' own, as an independent meter finds them.
        const QString unified = field(track, "unified_path");
        EXPECT_NEAR(field(track, "lufs_after").toDouble(), loudness_of(unified), 0.05);
        EXPECT_NEAR(field(track, "true_peak_after_dbtp").toDouble(), true_peak_of(unified), 0.05);
        EXPECT_NEAR(field(track, "lufs_before").toDouble(), loudness_of(field(track, "input")), 0.05);
        EXPECT_EQ(field(track, "album_ending"), QStringLiteral("completed"));
    }
    EXPECT_EQ(field(csv[2], "codec"), QStringLiteral("pcm_s16le"));
    EXPECT_EQ(field(csv[2], "bits"), QStringLiteral("16"));
    EXPECT_EQ(field(csv[2], "sample_rate"), QStringLiteral("44100"));
    EXPECT_EQ(field(csv[3], "codec"), QStringLiteral("flac"));
}

// A run that fails still reports what it knew, and how it ended.
TEST_F(AnalysisAndReport, AFailedRunReportsItsEnding)
{
    ASSERT_TRUE(write_bytes(album.filePath(QStringLiteral("output_unified")), "in the way"));
    const CliResult failed = run({QStringLiteral("--no-trim"), QStringLiteral("--report"),
                            reports.filePath(QStringLiteral("failed.json")), album.path()});
    EXPECT_EQ(failed.exit_code, 1) << failed.out.toStdString();
    const QJsonObject report = json_report(QStringLiteral("failed.json"));
    EXPECT_EQ(report.value(QStringLiteral("ending")).toString(), QStringLiteral("failed"));
    const QJsonObject failed_album = report.value(QStringLiteral("albums")).toArray()[0].toObject();
    EXPECT_TRUE(failed_album.value(QStringLiteral("reason")).toString().contains(QStringLiteral("Cannot create output folder")))
        << failed_album.value(QStringLiteral("reason")).toString().toStdString();
    EXPECT_EQ(failed_album.value(QStringLiteral("tracks")).toArray().size(), 3);
    EXPECT_EQ(report.value(QStringLiteral("settings")).toObject().value(QStringLiteral("silence_trimming")).toBool(true),
              false);
}
