/*
 * Runs whole library runs over temporary folders of short sine files and checks what they leave
 * behind: the albums reported as written, the record that says an album is up to date, and the
 * claim file that keeps two runs off one album. The first two tests scan, run and then hold the
 * record against a scan, with a scripted host that collects the lines and can act as an album
 * starts. The last test does no run: it writes claim files by hand, and their content and
 * modification time decide who gets the album.
 */
#include "run/album_claim.h"
#include "run/album_record.h"
#include "run/library_run.h"

#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QSysInfo>
#include <QTemporaryDir>

#include <mutex>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// A library host that keeps the lines and, as an album starts, does what
// the test asks: the moment between the record's look at the inputs and the
// run's reading of them.
class ScriptedLibraryHost : public LibraryHost {
public:
    // Left empty, an album's start does nothing; a test that needs the moment sets it before
    // calling run_library.
    std::function<void(const LibraryAlbum&)> on_start;
    QStringList lines;

    void say(const QString& line) override
    {
        // The lock covers the append only. The tests read `lines` without it, so they must wait
        // until run_library has returned.
        const std::lock_guard lock(_mutex);
        lines << line;
    }
    void album_log(const QString&) override {}
    void album_started(int, int, const LibraryAlbum& album) override
    {
        // Calling an empty std::function throws, and most runs here set none.
        if (on_start)
            on_start(album);
    }
    void album_progress(int, const ProgressEvent&) override {}
    bool cancel_requested() const override { return false; }

private:
    std::mutex _mutex;
};

// A library run that writes the unified files and their records, nothing else.
LibraryRunOptions unified_files_only()
{
    LibraryRunOptions options;
    options.run.alac_conversion = false;
    options.run.cd_format = false;
    options.run.save_log = false;
    return options;
}

}  // namespace

// An input replaced while its album runs leaves outputs made from the old
// file: the record must not vouch for them as the new file's.
TEST(LibraryRun, AnInputReplacedWhileItsAlbumRunsMakesTheAlbumRunAgain)
{
    QTemporaryDir root;
    const QDir library(root.path());
    ASSERT_TRUE(library.mkpath(QStringLiteral("Album")));
    const QString a = library.filePath(QStringLiteral("Album/a.wav"));
    const QString b = library.filePath(QStringLiteral("Album/b.wav"));
    ASSERT_TRUE(write_sine_wav(a, {.peak_dbfs = -12, .seconds = 1}));
    ASSERT_TRUE(write_sine_wav(b, {.peak_dbfs = -20, .seconds = 1}));

    // The same options feed the run and, through album_run_settings, the later check, so a
    // difference in settings cannot be why the record fails.
    const LibraryRunOptions options = unified_files_only();
    const LibraryScan scan = find_library_albums(root.path());
    ASSERT_EQ(scan.albums.size(), 1u);

    ScriptedLibraryHost host;
    host.on_start = [&](const LibraryAlbum&) {
        // The new file is longer as well as louder, 1.5 s for 1 s, so the change does not hang on
        // the file time alone. A failing ASSERT leaves only this lambda, not the test.
        ASSERT_TRUE(write_sine_wav(b, {.peak_dbfs = -6, .seconds = 1.5}));
    };
    const LibraryOutcome first = run_library(scan, options, host);
    // The album still counts as written; the change costs it another run, not its outputs.
    EXPECT_EQ(first.written, QStringList{QStringLiteral("Album")}) << host.lines.join('\n').toStdString();
    EXPECT_TRUE(host.lines.contains(QStringLiteral("  An input changed while the album ran: it runs again next time")))
        << host.lines.join('\n').toStdString();

    const RecordCheck check = check_album_record(find_library_albums(root.path()).albums.at(0), album_run_settings(options.run));
    EXPECT_FALSE(check.up_to_date);
    EXPECT_EQ(check.why, QStringLiteral("its files changed"));

    // Run again with nothing changing under it, it holds.
    ScriptedLibraryHost quiet;
    // This host has no on_start, so b.wav stays as it is from the scan to the end of the run.
    run_library(find_library_albums(root.path()), options, quiet);
    EXPECT_TRUE(check_album_record(find_library_albums(root.path()).albums.at(0), album_run_settings(options.run)).up_to_date)
        << quiet.lines.join('\n').toStdString();
}

// An album another run holds is left to it and told apart; the claim goes
// with its holder, and claim files are never taken for the album's outputs.
TEST(LibraryRun, AnAlbumClaimedElsewhereIsLeftToItsHolder)
{
    QTemporaryDir root;
    const QDir library(root.path());
    ASSERT_TRUE(library.mkpath(QStringLiteral("Album")));
    ASSERT_TRUE(write_sine_wav(library.filePath(QStringLiteral("Album/a.wav")), {.peak_dbfs = -12, .seconds = 1}));
    const LibraryRunOptions options = unified_files_only();
    const LibraryScan scan = find_library_albums(root.path());
    ASSERT_EQ(scan.albums.size(), 1u);
    const QString output_dir = scan.albums[0].output_dir();
    // The test itself takes the claim, so the holder named in the run's line is this machine and
    // this process.
    const QString holder = QStringLiteral("%1, pid %2").arg(QSysInfo::machineHostName()).arg(QCoreApplication::applicationPid());
    {
        // `held` owns the claim until the block ends; the run inside must find it taken, the one
        // after the block must not.
        AlbumClaim::Attempt held = AlbumClaim::take(output_dir);
        ASSERT_EQ(held.outcome, AlbumClaim::Outcome::Taken);
        EXPECT_EQ(AlbumClaim::take(output_dir).outcome, AlbumClaim::Outcome::Elsewhere) << "one claim at a time";
        ScriptedLibraryHost host;
        const LibraryOutcome left = run_library(scan, options, host);
        EXPECT_EQ(left.elsewhere, QStringList{QStringLiteral("Album")});
        // Leaving an album to its holder is no failure of the run.
        EXPECT_EQ(left.exit_status(), 0);
        EXPECT_TRUE(host.lines.contains(QStringLiteral("[1/1] Album (1 track): under way elsewhere (%1)").arg(holder)))
            << host.lines.join('\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(QDir(output_dir).filePath(QStringLiteral("a_unified.wav"))));
    }
    EXPECT_FALSE(QFileInfo::exists(album_claim_path(output_dir))) << "the claim goes with its holder";

    ScriptedLibraryHost host;
    EXPECT_EQ(run_library(scan, options, host).written, QStringList{QStringLiteral("Album")});
    EXPECT_FALSE(QFileInfo::exists(album_claim_path(output_dir)));
    EXPECT_TRUE(check_album_record(scan.albums[0], album_run_settings(options.run)).up_to_date);
}

// Claims of other machines hold for their stated age, and one being
// written for a minute; older ones are taken over.
TEST(LibraryRun, ClaimsOfOtherMachinesHoldForTheirAge)
{
    QTemporaryDir folder;
    const QString claim = album_claim_path(folder.path());
    auto foreign = [](qint64 seconds_ago) {
        return QStringLiteral("{\"kind\":\"tonvale album claim\",\"host\":\"node7\",\"pid\":4711,\"run\":\"00000000-4711\","
                              "\"started\":\"%1\"}\n")
            .arg(QDateTime::currentDateTimeUtc().addSecs(-seconds_ago).toString(Qt::ISODate))
            .toUtf8();
    };
    // The pairs bracket the limits: a foreign claim holds at 3600 s and falls at 25200 s, an empty
    // file holds at 5 s and falls at 600 s.
    const struct {
        const char* what;
        QByteArray content;
        qint64 modified_ago;
        AlbumClaim::Outcome outcome;
        const char* other;
    } cases[] = {
        {"another machine's, an hour old", foreign(3600), 3600, AlbumClaim::Outcome::Elsewhere, "node7, pid 4711"},
        {"another machine's, seven hours old", foreign(7 * 3600), 7 * 3600, AlbumClaim::Outcome::TakenOver, "node7, pid 4711"},
        {"one being written", {}, 5, AlbumClaim::Outcome::Elsewhere, "a claim being written"},
        {"one left half-written", {}, 600, AlbumClaim::Outcome::TakenOver, "a claim being written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_bytes(claim, c.content));
        QFile file(claim);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Set after the content is written, since writing would move the time to now again.
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-c.modified_ago), QFileDevice::FileModificationTime));
        file.close();
        {
            // The attempt must end before the file is looked for below: a claim taken over is
            // removed with it.
            const AlbumClaim::Attempt attempt = AlbumClaim::take(folder.path());
            EXPECT_EQ(attempt.outcome, c.outcome);
            EXPECT_EQ(attempt.other, QString::fromUtf8(c.other));
            EXPECT_EQ(attempt.claim != nullptr, c.outcome == AlbumClaim::Outcome::TakenOver);
        }
        EXPECT_EQ(QFileInfo::exists(claim), c.outcome == AlbumClaim::Outcome::Elsewhere) << "a claim taken over goes with its new holder";
        EXPECT_FALSE(QFileInfo::exists(claim + QStringLiteral(".takeover")));
        QFile::remove(claim);
    }
}
