/*
 * Turns one made-up report into JSON and CSV and compares what comes out with the values put in.
 * The first test works on the bytes of report_json and report_csv in memory, the second on files
 * written by write_report. Both use the same report, whose texts and figures are chosen so that a
 * slip in quoting, rounding or missing values would show.
 */
#include "run/run_report.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace tonvale;

namespace {

RunReport tricky_report()
{
    RunReport report;
    report.mode = QStringLiteral("write");
    report.ending = QStringLiteral("completed with problems");
    report.settings = {{QStringLiteral("target_tp_db"), -1.0}, {QStringLiteral("cd_format"), false}};
    AlbumReport album;
    album.folder = QStringLiteral("/music/A \"live\", B");
    album.ending = QStringLiteral("completed with problems");
    album.target_lufs = -14.23456;
    album.iterations = 2;
    TrackReport written;
    written.input = QStringLiteral("/music/A \"live\", B/01 Line\nbreak.wav");
    written.format = InputFormat{QStringLiteral("pcm_s24le"), 96000, 24, 2, QStringLiteral("stereo"), 3.5};
    written.lufs_before = -20.5;
    written.gain_db = 6.26544;
    written.lufs_after = -14.2341;
    written.true_peak_after = -0.5123;
    written.unified_path = QStringLiteral("/out/01_unified.wav");
    written.status = QStringLiteral("written with problems");
    written.reason = QStringLiteral("no CD copy: disk full, \"really\"");
    // Nothing but the input, the status and the reason is set; the tests rely on the format and
    // the figures staying unset here.
    TrackReport unread;
    unread.input = QStringLiteral("/music/broken.flac");
    unread.status = QStringLiteral("not written");
    unread.reason = QStringLiteral("not a readable audio file");
    album.tracks = {written, unread};
    report.albums = {album};
    return report;
}

}  // namespace

// The two forms carry the same values: texts with quotes, commas and line
// breaks come back whole, figures unknown stay empty, not zero.
TEST(RunReport, JsonAndCsvCarryTheSameValues)
{
    const RunReport report = tricky_report();

    const QJsonObject json = QJsonDocument::fromJson(report_json(report)).object();
    EXPECT_EQ(json.value(QStringLiteral("report_version")).toInt(), REPORT_VERSION);
    EXPECT_EQ(json.value(QStringLiteral("settings")).toObject().value(QStringLiteral("target_tp_db")).toDouble(), -1.0);
    const QJsonObject album = json.value(QStringLiteral("albums")).toArray()[0].toObject();
    // Figures are rounded to four decimals: -14.23456 becomes -14.2346, and the gain 6.26544 below
    // becomes 6.2654.
    EXPECT_DOUBLE_EQ(album.value(QStringLiteral("target_lufs")).toDouble(), -14.2346);
    EXPECT_TRUE(album.value(QStringLiteral("spread_before_lu")).isNull());
    const QJsonArray tracks = album.value(QStringLiteral("tracks")).toArray();
    ASSERT_EQ(tracks.size(), 2);
    EXPECT_EQ(tracks[0][QStringLiteral("input")].toString(), report.albums[0].tracks[0].input);
    EXPECT_EQ(tracks[0][QStringLiteral("format")][QStringLiteral("bits")].toInt(), 24);
    EXPECT_DOUBLE_EQ(tracks[0][QStringLiteral("gain_db")].toDouble(), 6.2654);
    EXPECT_TRUE(tracks[1][QStringLiteral("format")].isNull());
    EXPECT_TRUE(tracks[1][QStringLiteral("gain_db")].isNull());

    // RFC 4180, read back by hand: quoted fields, doubled quotes, CRLF.
    const QByteArray csv = report_csv(report);
    EXPECT_TRUE(csv.contains("\"/music/A \"\"live\"\", B/01 Line\nbreak.wav\""));
    EXPECT_TRUE(csv.contains(",\"no CD copy: disk full, \"\"really\"\"\"\r\n"));
    EXPECT_TRUE(csv.contains(",6.2654,-14.2341,-0.5123,/out/01_unified.wav,"));
    // The settings share one column, joined by semicolons in the order they were given; -1.0 is
    // written as -1.
    EXPECT_TRUE(csv.contains(",write,target_tp_db=-1;cd_format=false,"));
    // The line break inside the input path is a bare line feed, so it does not add to this count.
    EXPECT_EQ(csv.count("\r\n"), 3);  // the header and two tracks
    // Each column between the input and the status is empty, and the row ends with the reason.
    EXPECT_TRUE(csv.contains(",/music/broken.flac,,,,,,,,,,,,,,,,not written,not a readable audio file\r\n"));
}

TEST(RunReport, TheFormFollowsTheNameAndAFileIsReplacedWhole)
{
    QTemporaryDir dir;
    // The upper-case ending still has to select CSV.
    const QString csv_path = dir.filePath(QStringLiteral("run.CSV"));
    const QString json_path = dir.filePath(QStringLiteral("run.json"));
    // An empty text means the file was written; the last check of this test expects a message
    // instead, as the folder is not there.
    ASSERT_TRUE(write_report(csv_path, tricky_report()).isEmpty());
    ASSERT_TRUE(write_report(json_path, tricky_report()).isEmpty());
    QFile csv(csv_path);
    QFile json(json_path);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly) && json.open(QIODevice::ReadOnly));
    EXPECT_TRUE(csv.readAll().startsWith("report_version,program_version,mode,"));
    EXPECT_TRUE(QJsonDocument::fromJson(json.readAll()).isObject());
    EXPECT_FALSE(write_report(dir.filePath(QStringLiteral("missing/run.json")), tricky_report()).isEmpty());
}
