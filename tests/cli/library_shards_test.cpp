/*
 * Runs the command-line program as a child process on small generated libraries and checks how
 * album folders are shared between runs. The tests judge each run by its exit code, its printed
 * lines and the files it leaves: unified WAVs, album records and lock files. Helpers build the
 * tone library, collect the records and list the remaining locks, so that two trees can be
 * compared album by album. For overlapping runs, a held process is stopped at a known point with
 * its lock on disk, while further runs work on the same folder and report what they find.
 */
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/program_runs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>

#include <csignal>
#include <map>

using namespace tonvale::testing;

namespace {

// A run of `program` with its temporary files in `temp_root`.
ProgramRun run_in(const QString& program, const QStringList& arguments, const QString& temp_root)
{
    return run_program(program, arguments, environment_with_temp_folder(temp_root));
}

// Appended to nearly every real run here, leaving the unified files and album records as the
// output that matters.
const QStringList QUICK{QStringLiteral("--no-trim"), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"),
                        QStringLiteral("--no-log")};

// One album a folder, "Artist{n % 3}/Album{n}", each of `tracks` 24-bit tones.
void make_library(const QDir& root, int albums, int tracks = 1)
{
    // Counting from 1 puts albums 1, 4 and 7 under Artist1, 2, 5 and 8 under Artist2, and 3, 6 and
    // 9 under Artist0, so nine albums fill three artist folders evenly.
    for (int n = 1; n <= albums; ++n) {
        const QString folder = QStringLiteral("Artist%1/Album%2").arg(n % 3).arg(n);
        // A failed ASSERT returns from this helper only; the calling test goes on with an
        // incomplete library.
        ASSERT_TRUE(root.mkpath(folder));
        // Pitch and level depend on both numbers, so albums measure differently: album 1, track 1
        // is 251 Hz at -5 dBFS, album 9, track 1 is 651 Hz at -13 dBFS. Figures stored under the
        // wrong album would therefore show in a comparison.
        for (int t = 1; t <= tracks; ++t)
            ASSERT_TRUE(write_sine_wav(root.filePath(folder + QStringLiteral("/%1.wav").arg(t)),
                                       {.frequency = 200.0 + 50 * n + t, .peak_dbfs = -3.0 - n - t, .seconds = 1}));
    }
}

// Every album record under `root`: its album's folder -> what it measured.
std::map<QString, QJsonObject> recorded_figures(const QDir& root)
{
    std::map<QString, QJsonObject> figures;
    QDirIterator it(root.path(), {QStringLiteral("tonvale-album.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile record(it.next());
        // This check does not stop the loop: a record that cannot be opened or parsed still gets
        // an entry, holding an empty object.
        EXPECT_TRUE(record.open(QIODevice::ReadOnly));
        // The inner path() drops the file name and the outer one the output folder, so
        // Artist1/Album1/output_unified/tonvale-album.json becomes "Artist1/Album1". Being
        // relative to the root, the keys of two libraries in different places can be equal.
        const QString album = root.relativeFilePath(QFileInfo(QFileInfo(record.fileName()).path()).path());
        figures[album] = QJsonDocument::fromJson(record.readAll()).object().value(QStringLiteral("figures")).toObject();
    }
    return figures;
}

QStringList claims_under(const QDir& root)
{
    QStringList found;
    // The trailing * also finds names that merely begin with the lock's name, so an empty list
    // rules those out too.
    QDirIterator it(root.path(), {QStringLiteral("tonvale-album.lock*")}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

}  // namespace

TEST(LibraryShards, BadValuesAreRefusedWithOneLine)
{
    QTemporaryDir root, temp_root;
    make_library(QDir(root.path()), 2);
    const struct {
        QStringList arguments;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{"--library", root.path(), "--shard", "0/4"}, "--shard takes K/N with 1 <= K <= N (such as 3/8), not 0/4"},
        {{"--library", root.path(), "--shard", "5/4"}, "--shard takes K/N with 1 <= K <= N (such as 3/8), not 5/4"},
        {{"--library", root.path(), "--shard", "x"}, "--shard takes K/N with 1 <= K <= N (such as 3/8), not x"},
        {{"--library", root.path(), "--shard", "1/0"}, "--shard takes K/N with 1 <= K <= N (such as 3/8), not 1/0"},
        {{"--library", root.path(), "--shard", "1/2/3"}, "--shard takes K/N with 1 <= K <= N (such as 3/8), not 1/2/3"},
        {{"--shard", "1/2", root.path()}, "--shard goes with --library"},
        {{"--library", root.path(), "--shard", "4/4", "--dry-run"}, nullptr},
    };
    // Refusals must match the whole error stream, so a second line of output would fail them. The
    // accepted case asks for four shards of a two-album library: more shards than albums is valid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ProgramRun run = run_in(QStringLiteral(TONVALE_CLI), c.arguments, temp_root.path());
        if (c.error) {
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_EQ(run.err, QStringLiteral("tonvale-cli: ") + QString::fromUtf8(c.error) + QStringLiteral(" (see --help)\n"));
        } else {
            EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
            EXPECT_TRUE(run.out.contains(QStringLiteral("\nLibrary: shard 4 of 4: "))) << run.out.toStdString();
        }
    }
}

// Three shards started at once by GNU parallel split a library of nine
// albums between them: each album is written by one shard, every album is,
// and their records hold what one library run of the whole tree measures.
TEST(LibraryShards, ThreeShardsAtOnceWriteEveryAlbumOnce)
{
    QTemporaryDir sharded, whole, temp_root;
    make_library(QDir(sharded.path()), 9);
    make_library(QDir(whole.path()), 9);

    // GNU parallel puts each value after ":::" in place of {}, giving shards 1/3, 2/3 and 3/3, and
    // -j3 lets them overlap. It prints each job's output as a block, so the lines parsed below are
    // not mixed, and its exit code is 0 only if every job succeeded.
    const ProgramRun shards = run_in(
        QStringLiteral("parallel"),
        QStringList{QStringLiteral("--will-cite"), QStringLiteral("-j3"), QStringLiteral(TONVALE_CLI), QStringLiteral("--library"),
                    sharded.path()}
            + QUICK + QStringList{QStringLiteral("--shard"), QStringLiteral("{}/3"), QStringLiteral(":::"), QStringLiteral("1"),
                                  QStringLiteral("2"), QStringLiteral("3")},
        temp_root.path());
    ASSERT_EQ(shards.exit_code, 0) << shards.out.toStdString() << shards.err.toStdString();

    // Each album's line is said once, by one shard, and the shards' counts
    // add up to the library.
    std::map<QString, int> written;
    int counted = 0;
    for (const QString& line : shards.out.split(QLatin1Char('\n'))) {
        // The second space-separated word is the album: "[1/1] Artist1/Album1 (2 tracks): written"
        // gives "Artist1/Album1". This relies on folder names without spaces.
        if (line.startsWith(QLatin1Char('[')) && line.contains(QStringLiteral("): written")))
            ++written[line.section(QLatin1Char(' '), 1, 1)];
        // Splitting at ": " leaves the count at the start of the third field: a line beginning
        // "Library: shard 2 of 3: 3 " adds 3.
        if (line.startsWith(QStringLiteral("Library: shard ")))
            counted += line.section(QStringLiteral(": "), 2, 2).section(QLatin1Char(' '), 0, 0).toInt();
    }
    // Nine distinct names rule out a missed album, and the count of one for each rules out an
    // album written twice.
    EXPECT_EQ(written.size(), 9u) << shards.out.toStdString();
    for (const auto& [album, times] : written)
        EXPECT_EQ(times, 1) << album.toStdString();
    EXPECT_EQ(counted, 9) << shards.out.toStdString();
    EXPECT_EQ(shards.out.count(QStringLiteral("Library: shard ")), 3);
    EXPECT_EQ(claims_under(QDir(sharded.path())), QStringList{}) << "every claim goes with its album";

    const ProgramRun one = run_in(QStringLiteral(TONVALE_CLI), QStringList{QStringLiteral("--library"), whole.path()} + QUICK,
                                     temp_root.path());
    ASSERT_EQ(one.exit_code, 0) << one.out.toStdString();
    const auto figures = recorded_figures(QDir(sharded.path()));
    // The size is checked as well because two empty maps would compare equal.
    EXPECT_EQ(figures.size(), 9u);
    EXPECT_EQ(figures, recorded_figures(QDir(whole.path())));

    // And a sharded run finds them up to date, shard by shard.
    const ProgramRun again = run_in(QStringLiteral(TONVALE_CLI),
                                       QStringList{QStringLiteral("--library"), sharded.path(), QStringLiteral("--shard"),
                                                   QStringLiteral("2/3")}
                                           + QUICK,
                                       temp_root.path());
    EXPECT_EQ(again.exit_code, 0);
    for (const QString& line : again.out.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^\\["))))
        EXPECT_TRUE(line.endsWith(QStringLiteral("): up to date"))) << line.toStdString();
}

namespace {

// A library run whose measurements after its album's analysis (two
// tracks) hang until released: it holds its claim meanwhile. Started, it
// has said it iterates (its log comes with --verbose), and so has claimed
// the album and stands at a measurement that hangs.
class HeldRun {
public:
    // Members are destroyed in reverse order, so a process still running is killed by QProcess
    // before the folders holding its program and its record are removed.
    QTemporaryDir program, record;
    QProcess process;
    QByteArray seen;

    bool start(const QString& root, const QString& temp_root, const QStringList& options)
    {
        // The 2 must equal the album's track count: both analysis measurements pass, and the next
        // one, in the first iteration, hangs.
        if (!write_ffmpeg_hanging_after(program.path(), record.path(), 2))
            return false;
        process.setProcessEnvironment(environment_with_temp_folder(temp_root));
        process.start(program_copy_in(program.path(), QStringLiteral(TONVALE_CLI)),
                      QStringList{QStringLiteral("--library"), root, QStringLiteral("--verbose")} + options + QUICK);
        if (!process.waitForStarted())
            return false;
        // The text is gathered before searching because the marker may arrive split over two
        // reads. The loop also ends when the program exits or stays silent for 60 seconds, which
        // the return value then reports as a failure.
        while (!seen.contains("<<< Iteration 1 >>>") && process.waitForReadyRead(60000))
            seen += process.readAllStandardOutput();
        return seen.contains("<<< Iteration 1 >>>");
    }
    // Everything it printed, once it has ended.
    QString output()
    {
        // Adds to what start() has already consumed, so repeated calls return the same full text
        // after the end.
        seen += process.readAllStandardOutput();
        return QString::fromUtf8(seen);
    }
    // Must be called while the process runs, since QProcess gives pid 0 afterwards.
    QString holder() const { return QStringLiteral("%1, pid %2").arg(QSysInfo::machineHostName()).arg(process.processId()); }
};

}  // namespace

// Two runs on one album at once, a shard and a whole-library run: the one
// that claimed it writes it, the other says so and leaves it. A run killed
// mid-album leaves its claim; the next run takes it up and completes the
// album.
TEST(LibraryShards, AClaimedAlbumIsLeftAndAKilledRunsClaimIsTakenUp)
{
    QTemporaryDir root, temp_root;
    const QDir library(root.path());
    // One album with two tracks, as HeldRun expects; 1 % 3 = 1 places it in Artist1.
    make_library(library, 1, 2);
    const QString album = QStringLiteral("Artist1/Album1");
    const QString claim = library.filePath(album + QStringLiteral("/output_unified/tonvale-album.lock"));
    const QString unified = library.filePath(album + QStringLiteral("/output_unified/1_unified.wav"));

    HeldRun first;
    ASSERT_TRUE(first.start(root.path(), temp_root.path(), {QStringLiteral("--shard"), QStringLiteral("1/1")}))
        << "the first run iterates";
    ASSERT_TRUE(QFileInfo::exists(claim));
    QString holder = first.holder();

    const ProgramRun second =
        run_in(QStringLiteral(TONVALE_CLI), QStringList{QStringLiteral("--library"), root.path()} + QUICK, temp_root.path());
    // Leaving an album to another run is not a failure, so the exit code is 0.
    EXPECT_EQ(second.exit_code, 0) << second.out.toStdString();
    EXPECT_TRUE(second.out.contains(QStringLiteral("[1/1] %1 (2 tracks): under way elsewhere (%2)\n").arg(album, holder)))
        << second.out.toStdString();
    EXPECT_TRUE(second.out.contains(
        QStringLiteral("Library: 1 album: 0 written, 0 up to date, 0 with problems, 0 failed, 1 under way elsewhere\n")))
        << second.out.toStdString();
    // The first run still hangs, so a unified file here could only mean that the second run had
    // written to the claimed album.
    EXPECT_FALSE(QFileInfo::exists(unified));
    EXPECT_TRUE(QFileInfo::exists(claim)) << "the other run's claim stays";

    ASSERT_TRUE(release_hanging_ffmpeg(first.record.path()));
    ASSERT_TRUE(first.process.waitForFinished(120000));
    EXPECT_EQ(first.process.exitCode(), 0);
    EXPECT_TRUE(first.output().contains(QStringLiteral("[1/1] %1 (2 tracks): written").arg(album))) << first.output().toStdString();
    EXPECT_TRUE(QFileInfo::exists(unified));
    EXPECT_FALSE(QFileInfo::exists(claim)) << "the claim goes with the album";

    // Run again (--force), and killed.
    HeldRun killed;
    // The album was just completed, and a plain run would find it up to date; --force makes it
    // measure again and reach the hang.
    ASSERT_TRUE(killed.start(root.path(), temp_root.path(), {QStringLiteral("--force")}));
    // Taken before the kill, while the pid is still available; the third run's message is compared
    // with it.
    holder = killed.holder();
    ::kill(static_cast<pid_t>(killed.process.processId()), SIGKILL);
    // Waiting also reaps the child, so its pid no longer names a process when the third run
    // starts.
    ASSERT_TRUE(killed.process.waitForFinished(10000));
    ASSERT_TRUE(QFileInfo::exists(claim)) << "a killed run leaves its claim";
    // The first run's file may still be there; with it gone, the check after the third run proves
    // that this run wrote it.
    QFile::remove(unified);

    const ProgramRun third =
        run_in(QStringLiteral(TONVALE_CLI), QStringList{QStringLiteral("--library"), root.path()} + QUICK, temp_root.path());
    EXPECT_EQ(third.exit_code, 0) << third.out.toStdString();
    EXPECT_TRUE(third.out.contains(QStringLiteral("[1/1] %1 (2 tracks): took over the claim of a run that ended (%2)\n")
                                       .arg(album, holder)))
        << third.out.toStdString();
    EXPECT_TRUE(third.out.contains(QStringLiteral("[1/1] %1 (2 tracks): written").arg(album))) << third.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(unified));
    // Covers both the lock taken over and any file whose name extends it.
    EXPECT_EQ(claims_under(library), QStringList{});
    EXPECT_TRUE(recorded_figures(library).count(album));
}
