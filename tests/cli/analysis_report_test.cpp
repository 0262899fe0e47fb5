#include "base/audio_file.h"
#include "metadata/loudness_tags.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/program_runs.h"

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

#include <cmath>
#include <functional>
#include <map>
#include <random>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

using CliResult = ProgramRun;

// Every file under `root` with its digest: what a run that writes nothing
// must leave as it found it.
std::map<QString, QByteArray> snapshot(const QString& root)
{
    std::map<QString, QByteArray> files;
    // Hidden and system entries are included, so a stray dot file left by the program also counts
    // as a change.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // Keys are relative to the root. An entry that cannot be opened as a file, such as a
        // folder, gets a fixed word in place of a digest, so even a new empty folder makes two
        // snapshots differ.
        files[QDir(root).relativeFilePath(path)] =
            file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                           : QByteArray("folder");
    }
    return files;
}

// Splits RFC 4180 text into records of fields.
std::vector<QStringList> parse_csv(const QString& text)
{
    // A record is stored only when its closing CRLF is reached, so a last line without one is left
    // out of the result and the count of records shows it.
    std::vector<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // Quoted text is handled first, so commas and line breaks inside quotes stay part of the
        // field.
        if (quoted) {
            // A doubled quote stands for one quote character: "a""b" in the text becomes a"b in
            // the field. The extra step skips the second of the pair, which would otherwise close
            // the field.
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
            // Both the comma and the CRLF end a field, and the field must be emptied each time or
            // its text would run on into the next one.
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
    QTemporaryDir temp_root;    // the child's system temporary folder
    QTemporaryDir config_home;  // the child's own settings folder

    void SetUp() override
    {
        ASSERT_TRUE(write_sine_wav(album.filePath(QStringLiteral("01 Loud.wav")),
                                   {.frequency = 220, .peak_dbfs = -3, .seconds = 3, .sample_rate = 48000}));
        // The only 16-bit, 44.1 kHz input; the report's codec, bits and sample rate for the second
        // track are checked against these values.
        ASSERT_TRUE(write_sine_wav(album.filePath(QStringLiteral("02 Quiet.wav")),
                                   {.frequency = 3000, .peak_dbfs = -24, .seconds = 4, .sample_rate = 44100},
                                   SF_FORMAT_PCM_16));
        ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("sine=frequency=550:sample_rate=48000:duration=2"), QStringLiteral("-ac"),
                                  QStringLiteral("2"), QStringLiteral("-af"), QStringLiteral("volume=-6dB"),
                                  album.filePath(QStringLiteral("03 Middle.flac"))}),
                  QString());
    }

    // The child's own settings file holds `yaml`, or is not there (null).
    bool use_user_settings(const char* yaml) const
    {
        const QString file = QDir(config_home.path()).filePath(QStringLiteral("tonvale/tonvale.yaml"));
        QFile::remove(file);
        return !yaml || (QDir().mkpath(QFileInfo(file).path()) && write_bytes(file, yaml));
    }

    CliResult run(const QStringList& arguments) const
    {
        QProcessEnvironment env = environment_with_temp_folder(temp_root.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home.path());
        return run_program(QStringLiteral(TONVALE_CLI), arguments, env);
    }

    // Reads a report written by an earlier run. A non-void function cannot use the ASSERT macros,
    // so a missing file is only recorded as a failure here and an empty object is returned, on
    // which the caller's own checks then fail too.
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
    // The report goes to a folder outside the album, so that writing it does not show up in the
    // comparison of snapshots.
    const CliResult plan = run({QStringLiteral("--analyse-only"), QStringLiteral("--report"), reports.filePath(QStringLiteral("plan.json")),
                          album.path()});
    ASSERT_EQ(plan.exit_code, 0) << plan.out.toStdString() << plan.err.toStdString();
    EXPECT_EQ(snapshot(album.path()), before);
    EXPECT_EQ(QDir(temp_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());

    std::map<QString, double> printed;
    // Picks the gains out of the printed table: a line starting "01 Loud.wav  -12.34 dB " gives
    // the key "01 Loud.wav" and the value -12.34. The sign, the two decimals and the space after
    // the unit are required, and the multiline option lets the pattern start at each line.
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

    // The same album and default options as the analysis, so the gains must agree. This comes
    // after the snapshot check because a real run writes its outputs.
    const CliResult real = run({QStringLiteral("--report"), reports.filePath(QStringLiteral("run.csv")), album.path()});
    ASSERT_EQ(real.exit_code, 0) << real.out.toStdString() << real.err.toStdString();
    QFile csv_file(reports.filePath(QStringLiteral("run.csv")));
    ASSERT_TRUE(csv_file.open(QIODevice::ReadOnly));
    const std::vector<QStringList> csv = parse_csv(QString::fromUtf8(csv_file.readAll()));
    // One header record and one record for each of the three tracks.
    ASSERT_EQ(csv.size(), 4u);
    const QStringList& header = csv[0];
    // Looks a column up by its header name, so the test does not depend on column order. An
    // unknown name gives index -1, for which value() returns an empty string instead of failing.
    auto field = [&header](const QStringList& record, const char* name) {
        return record.value(header.indexOf(QString::fromLatin1(name)));
    };
    const QJsonArray planned_tracks = planned.value(QStringLiteral("albums")).toArray()[0].toObject()
                                          .value(QStringLiteral("tracks")).toArray();
    ASSERT_EQ(planned_tracks.size(), 3);
    // Record 0 is the header, so record i belongs to planned track i - 1: record 1 is compared
    // with planned track 0.
    for (size_t i = 1; i < csv.size(); ++i) {
        const QStringList& track = csv[i];
        const QString name = QFileInfo(field(track, "input")).fileName();
        SCOPED_TRACE(name.toStdString());
        const double applied = field(track, "gain_db").toDouble();
        // The printed gain has two decimals, so rounding alone can move it by up to 0.005 dB. A
        // name missing from the table makes at() throw, which fails the test.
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
    // Records 2 and 3 are the second and third tracks, the 16-bit WAV and the FLAC file, so these
    // lines also rely on the records following track order.
    EXPECT_EQ(field(csv[2], "codec"), QStringLiteral("pcm_s16le"));
    EXPECT_EQ(field(csv[2], "bits"), QStringLiteral("16"));
    EXPECT_EQ(field(csv[2], "sample_rate"), QStringLiteral("44100"));
    EXPECT_EQ(field(csv[3], "codec"), QStringLiteral("flac"));
}

// A run that fails still reports what it knew, and how it ended.
TEST_F(AnalysisAndReport, AFailedRunReportsItsEnding)
{
    // A plain file with the output folder's name keeps that folder from being created, which makes
    // the run fail in a predictable way.
    ASSERT_TRUE(write_bytes(album.filePath(QStringLiteral("output_unified")), "in the way"));
    const CliResult failed = run({QStringLiteral("--no-trim"), QStringLiteral("--report"),
                            reports.filePath(QStringLiteral("failed.json")), album.path()});
    EXPECT_EQ(failed.exit_code, 1) << failed.out.toStdString();
    const QJsonObject report = json_report(QStringLiteral("failed.json"));
    EXPECT_EQ(report.value(QStringLiteral("ending")).toString(), QStringLiteral("failed"));
    const QJsonObject failed_album = report.value(QStringLiteral("albums")).toArray()[0].toObject();
    EXPECT_TRUE(failed_album.value(QStringLiteral("reason")).toString().contains(QStringLiteral("Cannot create output folder")))
        << failed_album.value(QStringLiteral("reason")).toString().toStdString();
    // The failure must not empty the track list: all three inputs are still reported.
    EXPECT_EQ(failed_album.value(QStringLiteral("tracks")).toArray().size(), 3);
    // The default given to toBool is the opposite of what is expected, so a missing key fails the
    // check instead of passing as false.
    EXPECT_EQ(report.value(QStringLiteral("settings")).toObject().value(QStringLiteral("silence_trimming")).toBool(true),
              false);
}

// A run that completes short of what it was asked ends with status 4, names
// what is missing on standard error (a line for each kind), and its report
// says the same of the album and of each track: copies that could not be
// made or were skipped, an input that could not be read, an analysis that
// left one out, and a report that could not be written.
TEST_F(AnalysisAndReport, EveryPartialEndingIsToldAlike)
{
    const struct {
        const char* name;
        QStringList options;
        std::function<void(const QDir&)> make;  // inputs "a.wav" and "x.wav" unless it says otherwise
        QString said;                           // standard error, "{x}" for the path of x.wav
        QString ending;                         // the report's, run and album; empty: no report
        QString x_status;
        QString x_reason;                       // how x.wav's reason begins
    } cases[] = {
        {"an ALAC copy that cannot be made", {"--no-cd"},
         [](const QDir& folder) { QDir().mkpath(folder.filePath("output_unified")); write_bytes(folder.filePath("output_unified/alac"), "in the way"); },
         "tonvale-cli: no ALAC copy for 2 of 2 inputs: {a}, {x}\n", "completed with problems", "written with problems",
         "no ALAC copy: cannot create folder alac: "},
        {"an ALAC copy skipped for a layout ALAC cannot keep", {"--no-cd"},
         [](const QDir& folder) {
             QFile::remove(folder.filePath("x.wav"));
             ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-af",
                                       "pan=2.1|FL=c0|FR=c0|LFE=0.1*c0", "-c:a", "pcm_s24le", folder.filePath("x.wav")}),
                       QString());
         },
         "tonvale-cli: ALAC copy skipped for 1 of 2 inputs: {x}\n", "completed with problems", "written with problems",
         "ALAC copy skipped: ALAC has no 2.1 layout; the unified WAV keeps it"},
        {"a CD copy that cannot be written", {"--no-alac"},
         [](const QDir& folder) { QDir().mkpath(folder.filePath("output_unified/output_cd44/x_unified_cd.wav")); },
         "tonvale-cli: no CD copy for 1 of 2 inputs: {x}\n", "completed with problems", "written with problems",
         "no CD copy: "},
        {"an input that cannot be read", {"--no-alac", "--no-cd"},
         [](const QDir& folder) { write_bytes(folder.filePath("x.wav"), "RIFF0000WAVEnot really"); },
         "tonvale-cli: no unified file for 1 of 2 inputs: {x}\n", "completed with problems", "not written",
         "not a readable audio file"},
        {"an analysis that leaves an input out", {"--analyse-only"},
         [](const QDir& folder) { write_bytes(folder.filePath("x.wav"), "RIFF0000WAVEnot really"); },
         "tonvale-cli: no analysis for 1 of 2 inputs: {x}\n", "analysed", "not analysed", "not a readable audio file"},
        {"a report that cannot be written", {"--no-alac", "--no-cd", "--report", "/proc/tonvale-report.json"},
         [](const QDir&) {}, "tonvale-cli: could not write the report /proc/tonvale-report.json: ", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder_root;
        const QDir folder(folder_root.path());
        ASSERT_TRUE(write_sine_wav(folder.filePath("a.wav"), {.peak_dbfs = -12, .seconds = 2}));
        ASSERT_TRUE(write_sine_wav(folder.filePath("x.wav"), {.frequency = 500, .peak_dbfs = -20, .seconds = 2}));
        c.make(folder);
        if (HasFatalFailure())
            return;
        const QString report = reports.filePath(QStringLiteral("partial.json"));
        QFile::remove(report);
        QStringList arguments = QStringList{"--no-trim", "--no-log"} + c.options;
        if (!c.ending.isEmpty())
            arguments << "--report" << report;
        const CliResult result = run(arguments << folder.filePath("a.wav") << folder.filePath("x.wav"));

        EXPECT_EQ(result.exit_code, 4) << result.out.toStdString() << result.err.toStdString();
        QString said = c.said;
        said.replace("{a}", folder.filePath("a.wav")).replace("{x}", folder.filePath("x.wav"));
        if (said.endsWith('\n'))
            EXPECT_EQ(result.err, said);
        else
            EXPECT_TRUE(result.err.startsWith(said) && result.err.count('\n') == 1) << result.err.toStdString();
        if (c.ending.isEmpty())
            continue;
        const QJsonObject written = json_report(QStringLiteral("partial.json"));
        EXPECT_EQ(written.value("ending").toString(), c.ending);
        const QJsonObject album_report = written.value("albums").toArray()[0].toObject();
        EXPECT_EQ(album_report.value("ending").toString(), c.ending);
        const QJsonArray tracks = album_report.value("tracks").toArray();
        ASSERT_EQ(tracks.size(), 2);
        EXPECT_EQ(tracks[1].toObject().value("input").toString(), folder.filePath("x.wav"));
        EXPECT_EQ(tracks[1].toObject().value("status").toString(), c.x_status);
        EXPECT_TRUE(tracks[1].toObject().value("reason").toString().startsWith(c.x_reason))
            << tracks[1].toObject().value("reason").toString().toStdString();
    }
}

namespace {

// The integrated loudness of files played in sequence, each brought to
// 48 kHz first, as FFmpeg's own meter finds it.
double sequence_loudness_of(const QStringList& files)
{
    QStringList arguments{QStringLiteral("-nostats")};
    QString graph;
    // Builds one chain per input and then joins their labels. Two files give
    // "[0:a]aresample=48000[a0];[1:a]aresample=48000[a1];[a0][a1]concat=n=2" and so on, so the
    // labels must be numbered alike in both loops.
    for (int i = 0; i < files.size(); ++i) {
        arguments << QStringLiteral("-i") << files[i];
        graph += QStringLiteral("[%1:a]aresample=48000[a%1];").arg(i);
    }
    for (int i = 0; i < files.size(); ++i)
        graph += QStringLiteral("[a%1]").arg(i);
    graph += QStringLiteral("concat=n=%1:v=0:a=1,ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I").arg(files.size());
    arguments << QStringLiteral("-filter_complex") << graph << QStringLiteral("-f") << QStringLiteral("null")
              << QStringLiteral("-");
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    ffmpeg.waitForFinished(60000);
    const QString log = QString::fromUtf8(ffmpeg.readAllStandardError());
    // The meter prints a running value as the audio goes by, so only the last one covers the whole
    // sequence. The 13 added below is the length of the searched text, which leaves the number up
    // to the end of its line.
    const qsizetype at = log.lastIndexOf(QStringLiteral("lavfi.r128.I="));
    EXPECT_GE(at, 0) << log.toStdString();
    return log.mid(at + 13).section(QLatin1Char('\n'), 0, 0).toDouble();
}

// The format tags FFmpeg's probe reads from a file, by upper-case name.
std::map<QString, QString> probed_loudness_tags(const QString& file)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("format_tags"), QStringLiteral("-of"), QStringLiteral("json"), file});
    probe.waitForFinished(30000);
    std::map<QString, QString> tags;
    // Missing levels in the JSON turn into an empty object, so a file without tags gives an empty
    // map.
    const QJsonObject found =
        QJsonDocument::fromJson(probe.readAllStandardOutput()).object()[QStringLiteral("format")][QStringLiteral("tags")].toObject();
    // Names are matched in either case and stored in upper case, so the result can be compared
    // directly with what read_loudness_tags returns.
    for (auto it = found.begin(); it != found.end(); ++it)
        if (it.key().startsWith(QStringLiteral("replaygain_"), Qt::CaseInsensitive))
            tags[it.key().toUpper()] = it.value().toString();
    return tags;
}

// Reads a gain such as "-5.25 dB" as -5.25 by cutting off the three characters of the unit, whose
// presence is checked first.
double decibels_in(const QString& text)
{
    EXPECT_TRUE(text.endsWith(QStringLiteral(" dB"))) << text.toStdString();
    return text.chopped(3).toDouble();
}

}  // namespace

// Loudness tags, asked for by the option or by the settings file, carry each
// written file's own figures; without them no file has any, not even the
// old ones an input brought.
TEST_F(AnalysisAndReport, LoudnessTagsCarryEachOutputsOwnFigures)
{
    // A tone above the CD's band, which its copy loses: the copy is quieter
    // than the unified file, and its tags must say so.
    const QString loud = album.filePath(QStringLiteral("01 Loud.wav"));
    ASSERT_TRUE(QFile::remove(loud));
    ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                              QStringLiteral("sine=frequency=220:sample_rate=48000:duration=3"), QStringLiteral("-f"),
                              QStringLiteral("lavfi"), QStringLiteral("-i"),
                              QStringLiteral("sine=frequency=23000:sample_rate=48000:duration=3"), QStringLiteral("-filter_complex"),
                              QStringLiteral("amix=inputs=2"), QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
                              QStringLiteral("pcm_s24le"), loud}),
              QString());
    const QString flac = album.filePath(QStringLiteral("03 Middle.flac"));
    ASSERT_TRUE(QFile::remove(flac));
    ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                              QStringLiteral("sine=frequency=550:sample_rate=48000:duration=2"), QStringLiteral("-ac"),
                              QStringLiteral("2"), QStringLiteral("-af"), QStringLiteral("volume=-6dB"),
                              QStringLiteral("-metadata"), QStringLiteral("REPLAYGAIN_TRACK_GAIN=+9.99 dB"), flac}),
              QString());
    QDir out(album.filePath(QStringLiteral("output_unified")));
    const QStringList unified{out.filePath(QStringLiteral("01 Loud_unified.wav")), out.filePath(QStringLiteral("02 Quiet_unified.wav")),
                              out.filePath(QStringLiteral("03 Middle_unified.wav"))};
    QStringList m4a;
    QStringList cd_copies;
    for (const char* name : {"01 Loud", "02 Quiet", "03 Middle"}) {
        m4a << out.filePath(QStringLiteral("alac/") + QString::fromLatin1(name) + QStringLiteral(".m4a"));
        cd_copies << out.filePath(QStringLiteral("output_cd44/") + QString::fromLatin1(name) + QStringLiteral("_unified_cd.wav"));
    }
    const QStringList& cd = cd_copies;

    const struct {
        const char* name;
        QStringList options;
        const char* settings;  // the user's settings file, or none
        bool tagged;
    } cases[] = {
        // A settings file that does not name the key leaves the tags off.
        {"off", {}, "processing:\n  max_iterations: 10\n", false},
        {"option", {QStringLiteral("--loudness-tags")}, nullptr, true},
        {"settings file", {}, "processing:\n  loudness_tags: true\n", true},
        {"settings file off", {}, "processing:\n  loudness_tags: false\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(use_user_settings(c.settings));
        out.removeRecursively();
        const CliResult result = run(c.options + QStringList{QStringLiteral("--no-trim"), QStringLiteral("--no-log"), album.path()});
        ASSERT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();
        for (const QString& file : unified + m4a + cd)
            ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
        if (!c.tagged) {
            for (const QString& file : unified + m4a + cd) {
                EXPECT_EQ(read_loudness_tags(file), (std::map<QString, QString>())) << file.toStdString();
                EXPECT_EQ(probed_loudness_tags(file), (std::map<QString, QString>())) << file.toStdString();
            }
            continue;
        }
        // Each set's figures are its own: the unified files' (which their
        // lossless copies share) and the CD copies', measured anew.
        for (const QStringList* set : {&unified, &cd}) {
            const double album_gain = -18.0 - sequence_loudness_of(*set);
            double loudest = 0.0;
            for (const QString& file : *set)
                loudest = std::max(loudest, std::pow(10.0, true_peak_of(file) / 20.0));
            for (int i = 0; i < set->size(); ++i) {
                const QString& file = (*set)[i];
                SCOPED_TRACE(file.toStdString());
                const std::map<QString, QString> tags = read_loudness_tags(file);
                ASSERT_EQ(tags.size(), 4u);
                EXPECT_NEAR(decibels_in(tags.at(QStringLiteral("REPLAYGAIN_TRACK_GAIN"))), -18.0 - loudness_of(file), 0.05);
                EXPECT_NEAR(tags.at(QStringLiteral("REPLAYGAIN_TRACK_PEAK")).toDouble(),
                            std::pow(10.0, true_peak_of(file) / 20.0), 0.003);
                EXPECT_NEAR(decibels_in(tags.at(QStringLiteral("REPLAYGAIN_ALBUM_GAIN"))), album_gain, 0.05);
                EXPECT_NEAR(tags.at(QStringLiteral("REPLAYGAIN_ALBUM_PEAK")).toDouble(), loudest, 0.003);
                if (set == &unified) {
                    EXPECT_EQ(read_loudness_tags(m4a[i]), tags);
                }
            }
        }
        // What another reader finds is what was written.
        for (const QString& file : QStringList{unified[0], m4a[0], cd[2]})
            EXPECT_EQ(probed_loudness_tags(file), read_loudness_tags(file)) << file.toStdString();
    }
}

// Every file of a tagged album carries the album gain: a sting too short for
// the meter takes it as its own track gain, so that a player does not give
// it 0 dB. An album whose album gain cannot be measured (stereo beside 5.1)
// is tagged per track and ends as partial, naming why.
TEST_F(AnalysisAndReport, LoudnessTagsForTracksAndAlbumsTheMeterCannotMeasureWhole)
{
    const struct {
        const char* name;
        SineTone other;  // beside a stereo song
        int exit_code;
        const char* err;  // what standard error says, or nothing
    } cases[] = {
        {"a sting", {.frequency = 880, .peak_dbfs = -20, .seconds = 0.3, .sample_rate = 48000}, 0, nullptr},
        {"5.1 beside stereo", {.frequency = 660, .peak_dbfs = -18, .seconds = 3, .sample_rate = 48000, .channels = 6}, 4,
         "tonvale-cli: no album gain for the unified files: The album's tracks of different channel counts cannot be "
         "measured as one\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(write_sine_wav(folder.filePath(QStringLiteral("01 Song.wav")),
                                   {.frequency = 440, .peak_dbfs = -6, .seconds = 3, .sample_rate = 48000}));
        ASSERT_TRUE(write_sine_wav(folder.filePath(QStringLiteral("02 Other.wav")), c.other));
        const CliResult result = run({QStringLiteral("--loudness-tags"), QStringLiteral("--no-trim"), QStringLiteral("--no-alac"),
                                      QStringLiteral("--no-cd"), QStringLiteral("--no-log"), folder.path()});
        ASSERT_EQ(result.exit_code, c.exit_code) << result.out.toStdString() << result.err.toStdString();
        if (c.err) {
            EXPECT_EQ(result.err, QString::fromUtf8(c.err));
        }
        const QDir out(folder.filePath(QStringLiteral("output_unified")));
        const auto song = read_loudness_tags(out.filePath(QStringLiteral("01 Song_unified.wav")));
        const QString other_file = out.filePath(QStringLiteral("02 Other_unified.wav"));
        const auto other = read_loudness_tags(other_file);
        ASSERT_TRUE(other.count(QStringLiteral("REPLAYGAIN_TRACK_GAIN"))) << result.out.toStdString();
        EXPECT_NEAR(other.at(QStringLiteral("REPLAYGAIN_TRACK_PEAK")).toDouble(), std::pow(10.0, true_peak_of(other_file) / 20.0),
                    0.003);
        if (c.exit_code == 0) {
            ASSERT_EQ(other.size(), 4u);
            EXPECT_EQ(other.at(QStringLiteral("REPLAYGAIN_TRACK_GAIN")), other.at(QStringLiteral("REPLAYGAIN_ALBUM_GAIN")));
            EXPECT_EQ(other.at(QStringLiteral("REPLAYGAIN_ALBUM_GAIN")), song.at(QStringLiteral("REPLAYGAIN_ALBUM_GAIN")));
            EXPECT_EQ(other.at(QStringLiteral("REPLAYGAIN_ALBUM_PEAK")), song.at(QStringLiteral("REPLAYGAIN_ALBUM_PEAK")));
        } else {
            // Each track's own figures, and nothing claimed for the album.
            EXPECT_EQ(other.size(), 2u);
            EXPECT_EQ(song.size(), 2u);
            EXPECT_NEAR(decibels_in(other.at(QStringLiteral("REPLAYGAIN_TRACK_GAIN"))), -18.0 - loudness_of(other_file), 0.05);
        }
    }
}

// A mono track beside stereo ones is levelled as it plays, on two speakers,
// and so are its loudness tags and the album gain; the settings key keeps
// the measure of one channel.
TEST_F(AnalysisAndReport, MonoIsLevelledAsItPlays)
{
    const struct {
        const char* name;
        const char* settings;
        bool on_two_speakers;
    } cases[] = {
        {"dual mono, the default", nullptr, true},
        {"one channel", "processing:\n  mono_as_dual_mono: false\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(use_user_settings(c.settings));
        QTemporaryDir folder;
        ASSERT_TRUE(write_sine_wav(folder.filePath(QStringLiteral("01 Stereo.wav")),
                                   {.frequency = 440, .peak_dbfs = -6, .seconds = 3, .sample_rate = 48000}));
        ASSERT_TRUE(write_sine_wav(folder.filePath(QStringLiteral("02 Mono.wav")),
                                   {.frequency = 660, .peak_dbfs = -10, .seconds = 3, .sample_rate = 48000, .channels = 1}));
        ASSERT_TRUE(write_sine_wav(folder.filePath(QStringLiteral("03 Stereo.wav")),
                                   {.frequency = 880, .peak_dbfs = -14, .seconds = 3, .sample_rate = 48000}));
        const CliResult result = run({QStringLiteral("--loudness-tags"), QStringLiteral("--no-trim"), QStringLiteral("--no-alac"),
                                      QStringLiteral("--no-log"), folder.path()});
        ASSERT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();

        const QDir out(folder.filePath(QStringLiteral("output_unified")));
        for (const QString& suffix : {QStringLiteral("_unified.wav"), QStringLiteral("_unified_cd.wav")}) {
            const QString where = suffix.contains(QLatin1String("cd")) ? QStringLiteral("output_cd44/") : QString();
            const QString stereo = out.filePath(where + QStringLiteral("01 Stereo") + suffix);
            const QString mono = out.filePath(where + QStringLiteral("02 Mono") + suffix);
            SCOPED_TRACE(suffix.toStdString());
            EXPECT_NEAR(loudness_of(mono, c.on_two_speakers), loudness_of(stereo), 0.1);
            const auto stereo_tags = read_loudness_tags(stereo);
            const auto mono_tags = read_loudness_tags(mono);
            ASSERT_EQ(mono_tags.size(), 4u);
            const double stereo_gain = decibels_in(stereo_tags.at(QStringLiteral("REPLAYGAIN_TRACK_GAIN")));
            EXPECT_NEAR(decibels_in(mono_tags.at(QStringLiteral("REPLAYGAIN_TRACK_GAIN"))), stereo_gain, 0.1);
            // Every track at one loudness: so is the album.
            EXPECT_NEAR(decibels_in(mono_tags.at(QStringLiteral("REPLAYGAIN_ALBUM_GAIN"))), stereo_gain, 0.1);
        }
    }
}

namespace {

// Music-like noise (three tones under noise, -14 dBFS RMS) after a fade-in
// rising from -75 to -45 dBFS RMS over 4 s and before a tail decaying 10 dB
// a second over 8 s, with half a second of digital silence at each end;
// stereo at 48 kHz, `level_db` louder or quieter as a whole.
std::vector<float> faded_music(double level_db)
{
    const int rate = 48000;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<float> samples;
    auto add = [&](double seconds, const std::function<double(double)>& envelope_db) {
        const int frames = static_cast<int>(seconds * rate);
        for (int i = 0; i < frames; ++i) {
            const double t = static_cast<double>(samples.size() / 2) / rate;
            const double music = 0.25 * std::sin(2 * M_PI * 220 * t) + 0.15 * std::sin(2 * M_PI * 587 * t)
                                 + 0.1 * std::sin(2 * M_PI * 1403 * t);
            const double gain = std::pow(10.0, (envelope_db(static_cast<double>(i) / rate) + level_db) / 20.0);
            for (int c = 0; c < 2; ++c)
                samples.push_back(static_cast<float>(gain * (music + 0.2 * noise(random))));
        }
    };
    // The mix above is 0.0608 in power: -12.16 dBFS RMS.
    auto rms = [](double dbfs) { return dbfs + 12.16; };
    add(0.5, [](double) { return -300.0; });
    add(4.0, [&](double t) { return rms(-75.0 + 7.5 * t); });
    add(4.0, [&](double) { return rms(-14.0); });
    add(8.0, [&](double t) { return rms(-14.0 - 10.0 * t); });
    add(0.5, [](double) { return -300.0; });
    return samples;
}

// What the log says was removed of `name`: (head, tail) in seconds.
std::pair<double, double> removed_from(const QString& log, const QString& name)
{
    const QStringList lines = log.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].startsWith(QStringLiteral("  [")) && lines[i].endsWith(QStringLiteral("] ") + name)) {
            static const QRegularExpression removed(QStringLiteral(R"(Removed: Head ([\d.]+)s \+ Tail ([\d.]+)s)"));
            const QRegularExpressionMatch match = removed.match(lines[i + 1]);
            if (match.hasMatch())
                return {match.captured(1).toDouble(), match.captured(2).toDouble()};
        }
    ADD_FAILURE() << "no trimming line for " << name.toStdString();
    return {0.0, 0.0};
}

// The RMS of the first and the last 10 ms of a file, in dBFS.
std::pair<double, double> edge_levels(const QString& path)
{
    const auto audio = read_audio_float(path).audio;
    EXPECT_TRUE(audio.has_value()) << path.toStdString();
    if (!audio)
        return {0.0, 0.0};
    const std::size_t n = static_cast<std::size_t>(audio->sample_rate / 100) * static_cast<std::size_t>(audio->channels);
    auto rms_db = [&](std::size_t from) {
        double sum = 0.0;
        for (std::size_t i = from; i < from + n; ++i)
            sum += static_cast<double>(audio->samples[i]) * audio->samples[i];
        return 10.0 * std::log10(sum / static_cast<double>(n) + 1e-30);
    };
    return {rms_db(0), rms_db(audio->samples.size() - n)};
}

}  // namespace

// Silence is judged on the signal as it will be written: the same album
// mastered 15 dB quieter ends at the same loudness and loses the same
// frames, and each output fades in and out under the threshold. The
// settings key keeps the judgement on the inputs, where the quieter master
// loses much more of its fade-in and tail.
TEST_F(AnalysisAndReport, SilenceIsJudgedAtTheLevelTheTrackIsWrittenAt)
{
    const struct {
        const char* name;
        const char* settings;
        bool at_output;
    } cases[] = {
        {"at the output level, the default", nullptr, true},
        {"on the inputs", "silence_trimming:\n  judged_at: input\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(use_user_settings(c.settings));
        QTemporaryDir folder;
        ASSERT_TRUE(write_samples_wav(folder.filePath(QStringLiteral("01 Normal.wav")), faded_music(0.0), 2, 48000,
                                      SF_FORMAT_FLOAT));
        ASSERT_TRUE(write_samples_wav(folder.filePath(QStringLiteral("02 Quiet.wav")), faded_music(-15.0), 2, 48000,
                                      SF_FORMAT_FLOAT));
        const CliResult result =
            run({QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), QStringLiteral("--no-log"), folder.path()});
        ASSERT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();

        const auto [normal_head, normal_tail] = removed_from(result.out, QStringLiteral("01 Normal.wav"));
        const auto [quiet_head, quiet_tail] = removed_from(result.out, QStringLiteral("02 Quiet.wav"));
        const QDir out(folder.filePath(QStringLiteral("output_unified")));
        if (c.at_output) {
            // Within one analysis hop (0.05 s at 48 kHz), as the log prints it.
            EXPECT_NEAR(quiet_head, normal_head, 0.05 + 1e-9);
            EXPECT_NEAR(quiet_tail, normal_tail, 0.05 + 1e-9);
            for (const char* name : {"01 Normal_unified.wav", "02 Quiet_unified.wav"}) {
                const auto [head_db, tail_db] = edge_levels(out.filePath(QString::fromLatin1(name)));
                EXPECT_LT(head_db, -50.0) << name;
                EXPECT_LT(tail_db, -50.0) << name;
            }
        } else {
            EXPECT_GT(quiet_head - normal_head, 0.5);
            EXPECT_GT(quiet_tail - normal_tail, 1.0);
        }
    }
}
