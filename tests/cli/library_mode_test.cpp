#include "base/audio_file.h"
#include "metadata/loudness_tags.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <tuple>

using namespace tonvale::testing;

namespace {

// Outcome of one child process. An exit status lies between 0 and 255, so -1 stands for a child
// ended by a signal and cannot match an expected status.
struct LibraryCliRun {
    int exit_code = -1;
    QString out;
    QString err;
};

// A library of three albums, one of them a set of two discs, with a folder
// of notes and an album that a plain run processed before.
class LibraryMode : public ::testing::Test {
protected:
    QTemporaryDir root;
    QTemporaryDir temp_root;    // the child's system temporary folder
    QTemporaryDir config_home;  // the child's own settings folder
    QString path_variable;      // the child's PATH, when set
    // Declared after `root`, because members are initialised in the order of declaration and this
    // one reads root.path().
    QDir library{root.path()};

    // The levels differ within each album, so there is something to bring together. The ASSERT in
    // make() only returns from make(), but GoogleTest still does not run the test body after a
    // fatal failure in here.
    void SetUp() override
    {
        make(QStringLiteral("Artist/First/01 One.wav"), -10, 48000);
        make(QStringLiteral("Artist/First/02 Two.wav"), -20, 48000);
        // Both discs hold a file of the same name, so their outputs, which share one folder, need
        // two different names.
        make(QStringLiteral("Artist/Set/CD1/01.wav"), -12, 44100);
        make(QStringLiteral("Artist/Set/CD2/01.wav"), -18, 44100);
        make(QStringLiteral("Other/Live/a.wav"), -15, 48000);
        make(QStringLiteral("Other/Live/b.wav"), -9, 48000);
        // A folder without audio, which must not be counted as an album.
        library.mkpath(QStringLiteral("Notes"));
        ASSERT_TRUE(write_bytes(library.filePath(QStringLiteral("Notes/readme.txt")), "notes"));
        // What a plain run left: no album of its own.
        library.mkpath(QStringLiteral("Other/Live/output_unified"));
        ASSERT_TRUE(QFile::copy(library.filePath(QStringLiteral("Other/Live/a.wav")),
                                library.filePath(QStringLiteral("Other/Live/output_unified/a_unified.wav"))));
    }

    // `path` is relative to the library. Parent folders are made as needed, and a file already
    // there is replaced, which later tests use to change an input.
    void make(const QString& path, double peak_dbfs, int rate, double seconds = 2)
    {
        library.mkpath(QFileInfo(library.filePath(path)).path());
        ASSERT_TRUE(write_sine_wav(library.filePath(path), {.peak_dbfs = peak_dbfs, .seconds = seconds, .sample_rate = rate}));
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), temp_root.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home.path());
        if (!path_variable.isEmpty())
            env.insert(QStringLiteral("PATH"), path_variable);
        return env;
    }

    LibraryCliRun run(const QStringList& arguments, const QString& program = QStringLiteral(TONVALE_CLI)) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(program, arguments);
        process.waitForFinished(300000);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
    }

    // Switches the ALAC and CD copies off before adding `options`, so runs that are compared share
    // these settings; an album finished under other settings would be done again. The status is
    // checked with EXPECT, so the lines come back even when it is wrong.
    QStringList library_run(const QStringList& options = {}, int expected_exit = 0) const
    {
        const LibraryCliRun result = run(QStringList{QStringLiteral("--library"), root.path(), QStringLiteral("--no-alac"),
                                                     QStringLiteral("--no-cd")}
                                         + options);
        EXPECT_EQ(result.exit_code, expected_exit) << result.out.toStdString() << result.err.toStdString();
        return result.out.split(QLatin1Char('\n'));
    }

    // Every file and folder of the library with its size and modification time.
    std::map<QString, QString> snapshot() const
    {
        std::map<QString, QString> found;
        // Folders are listed as well as files: a folder's modification time moves when an entry is
        // made or removed in it, so even a file that was created and deleted again shows up in a
        // comparison.
        QDirIterator it(root.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            found[library.relativeFilePath(info.filePath())] =
                QStringLiteral("%1 %2").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
        }
        return found;
    }

    // Looks in two places: anything at all in the child's temporary folder, and paths inside the
    // library that carry one of three marks. Library paths are relative, so the name of the root
    // folder itself cannot match.
    QStringList leftovers() const
    {
        QStringList found = QDir(temp_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const auto& [path, stamp] : snapshot())
            if (path.contains(QStringLiteral("trimmed")) || path.endsWith(QStringLiteral(".part"))
                || path.contains(QStringLiteral(".tonvale_")))
                found << path;
        return found;
    }
};

// The albums' lines without their figures, in the albums' order (albums run
// at once end in any order).
QStringList album_lines(const QStringList& lines)
{
    // Each line is split at ": " and the rest cut at the first comma: "[2/3] Artist/Set (2
    // tracks): written, ..." becomes "[2/3] Artist/Set (2 tracks): written". This relies on album
    // names without ": " in them.
    QStringList found;
    for (const QString& line : lines)
        if (line.startsWith(QLatin1Char('[')))
            found << line.section(QStringLiteral(": "), 0, 0) + QStringLiteral(": ")
                         + line.section(QStringLiteral(": "), 1).section(QLatin1Char(','), 0, 0);
    // A plain text sort restores the album order while the numbers have one digit; "[10/12]" would
    // come before "[2/12]".
    found.sort();
    return found;
}

// A first run writes every album where a plain run of it would; a second
// finds them all up to date and touches nothing; a changed input runs its
// album again, and only that one.
TEST_F(LibraryMode, RunsEveryAlbumOnceAndThenOnlyWhatChanged)
{
    const QStringList first = library_run();
    EXPECT_EQ(album_lines(first), (QStringList{"[1/3] Artist/First (2 tracks): written",
                                               "[2/3] Artist/Set (2 tracks): written",
                                               "[3/3] Other/Live (2 tracks): written"}))
        << first.join('\n').toStdString();
    EXPECT_TRUE(first.contains(QStringLiteral("Library: 3 albums: 3 written, 0 up to date, 0 with problems, 0 failed")));
    for (const char* output : {"Artist/First/output_unified/01 One_unified.wav", "Artist/First/output_unified/02 Two_unified.wav",
                               "Artist/Set/output_unified/01_unified.wav", "Artist/Set/output_unified/01_2_unified.wav",
                               "Other/Live/output_unified/b_unified.wav", "Artist/First/output_unified/tonvale-album.json"})
        EXPECT_TRUE(QFileInfo::exists(library.filePath(QString::fromUtf8(output)))) << output;
    for (const char* never : {"Artist/Set/CD1/output_unified", "Notes/output_unified", "Other/Live/output_unified/output_unified"})
        EXPECT_FALSE(QFileInfo::exists(library.filePath(QString::fromUtf8(never)))) << never;
    EXPECT_EQ(QDir(library.filePath(QStringLiteral("Artist/First/output_unified")))
                  .entryList({QStringLiteral("LUFS_processing_log_*.txt")})
                  .size(),
              1);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    // Albums run two at a time by default, each with a log of its own.
    for (const auto& [album, own, other] : {std::tuple{"Artist/First", "01 One.wav", "a.wav"},
                                            std::tuple{"Other/Live", "a.wav", "01 One.wav"}}) {
        const QDir out(library.filePath(QString::fromUtf8(album) + QStringLiteral("/output_unified")));
        QFile log(out.filePath(out.entryList({QStringLiteral("LUFS_processing_log_*.txt")}).value(0)));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << album;
        const QString text = QString::fromUtf8(log.readAll());
        EXPECT_TRUE(text.contains(QString::fromUtf8(own))) << album;
        EXPECT_FALSE(text.contains(QString::fromUtf8(other))) << album;
    }

    // Up to date: nothing touched, and no child process started at all.
    const auto written = snapshot();
    QTemporaryDir tools;
    ASSERT_TRUE(write_recording_tools(tools.path(), tools.path()));
    path_variable = tools.path() + QStringLiteral(":/usr/bin:/bin");
    const QStringList second = library_run();
    path_variable.clear();
    EXPECT_EQ(album_lines(second), (QStringList{"[1/3] Artist/First (2 tracks): up to date",
                                                "[2/3] Artist/Set (2 tracks): up to date",
                                                "[3/3] Other/Live (2 tracks): up to date"}));
    EXPECT_EQ(snapshot(), written) << "an up-to-date album is not touched";
    EXPECT_EQ(children_started(tools.path()), QStringList());

    // One input changed; a dry run says so and writes nothing.
    QThread::msleep(20);
    make(QStringLiteral("Artist/Set/CD2/01.wav"), -16, 44100);
    const auto changed = snapshot();
    const QStringList dry = library_run({QStringLiteral("--dry-run")});
    EXPECT_EQ(album_lines(dry), (QStringList{"[1/3] Artist/First (2 tracks): up to date",
                                             "[2/3] Artist/Set (2 tracks): to do (its files changed)",
                                             "[3/3] Other/Live (2 tracks): up to date"}));
    EXPECT_EQ(snapshot(), changed) << "a dry run writes nothing";

    const QStringList third = library_run();
    EXPECT_EQ(album_lines(third), (QStringList{"[1/3] Artist/First (2 tracks): up to date",
                                               "[2/3] Artist/Set (2 tracks): written",
                                               "[3/3] Other/Live (2 tracks): up to date"}));

    // Other settings: every album again; --force does the same.
    EXPECT_EQ(album_lines(library_run({QStringLiteral("--target-tp"), QStringLiteral("-1")})).filter(QStringLiteral("written")).size(), 3);
    EXPECT_EQ(album_lines(library_run({QStringLiteral("--target-tp"), QStringLiteral("-1"), QStringLiteral("--force")}))
                  .filter(QStringLiteral("written"))
                  .size(),
              3);
}

// Every option of a plain run reaches each album of a library, alone, on
// and off, as its effect on the files shows: the ALAC and CD copies, the
// log, the trimmed length, the ceiling and the loudness tags.
TEST_F(LibraryMode, EachOptionReachesTheAlbumsFiles)
{
    // A library of one album, apart from the fixture's. The runs go through run(), because
    // library_run would switch the ALAC and CD copies off in each case.
    QTemporaryDir solo_root;
    const QDir solo(solo_root.path());
    solo.mkpath(QStringLiteral("Solo"));
    const QString input = solo.filePath(QStringLiteral("Solo/a.wav"));
    // A second of silence before the tone, for trimming to take away.
    std::vector<float> samples(48000 * 2, 0.0f);
    const std::vector<float> tone = sine_samples({.peak_dbfs = -12, .seconds = 2});
    samples.insert(samples.end(), tone.begin(), tone.end());
    ASSERT_TRUE(write_samples_wav(input, samples, 2, 48000, SF_FORMAT_PCM_24));
    // The samples are interleaved stereo, so a frame is two floats.
    const qint64 input_frames = static_cast<qint64>(samples.size() / 2);
    const QDir out(solo.filePath(QStringLiteral("Solo/output_unified")));

    // Each row changes one expectation of the first, so an option wired to the wrong switch fails.
    // -0.5 is the ceiling that applies when --target-tp is not given.
    const struct {
        const char* option;
        QString value;
        bool alac, cd, log, trimmed;
        double ceiling;
        bool tags = false;
    } cases[] = {
        {nullptr, {}, true, true, true, true, -0.5},
        {"--no-alac", {}, false, true, true, true, -0.5},
        {"--no-cd", {}, true, false, true, true, -0.5},
        {"--no-log", {}, true, true, false, true, -0.5},
        {"--no-trim", {}, true, true, true, false, -0.5},
        {"--target-tp", QStringLiteral("-3"), true, true, true, true, -3.0},
        {"--loudness-tags", {}, true, true, true, true, -0.5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "every option on");
        // Otherwise the album's record or files from the case before could stand in for this run's
        // work.
        QDir(out.path()).removeRecursively();
        QStringList arguments{QStringLiteral("--library"), solo_root.path()};
        if (c.option)
            arguments << QString::fromLatin1(c.option);
        if (!c.value.isEmpty())
            arguments << c.value;

        const LibraryCliRun result = run(arguments);

        ASSERT_EQ(result.exit_code, 0) << result.out.toStdString();
        EXPECT_EQ(QFileInfo::exists(out.filePath(QStringLiteral("alac/a.m4a"))), c.alac);
        EXPECT_EQ(QFileInfo::exists(out.filePath(QStringLiteral("output_cd44/a_unified_cd.wav"))), c.cd);
        EXPECT_EQ(out.entryList({QStringLiteral("LUFS_processing_log_*.txt")}).size(), c.log ? 1 : 0);
        const auto written = tonvale::read_sound_file_info(out.filePath(QStringLiteral("a_unified.wav")));
        ASSERT_TRUE(written.info);
        // 24000 frames are half a second at 48 kHz. One second of silence leads the input, so a
        // trimmed file must have lost more than half of it.
        EXPECT_EQ(written.info->frames < input_frames - 24000, c.trimmed) << written.info->frames;
        const double peak = loudest_true_peak({out.filePath(QStringLiteral("a_unified.wav"))});
        // The peak may lie from 0.5 dB below the ceiling to 0.05 above: -3.5 to -2.95 for -3, and
        // -1.0 to -0.45 for -0.5. The two bands do not overlap, so one ceiling cannot pass for the
        // other.
        EXPECT_LE(peak, c.ceiling + 0.05);
        EXPECT_GE(peak, c.ceiling - 0.5);
        EXPECT_EQ(tonvale::read_loudness_tags(out.filePath(QStringLiteral("a_unified.wav"))).size(), c.tags ? 4u : 0u);
    }
}

// A library of FLAC albums run with FLAC outputs: the record names the
// FLAC files, a second run finds the album up to date, and another format
// runs it again (a record of WAV outputs made before the choice existed
// holds for a run without it).
TEST_F(LibraryMode, FlacOutputsAreRecordedAndSkipped)
{
    QTemporaryDir flac_root;
    const QDir flac_library(flac_root.path());
    flac_library.mkpath(QStringLiteral("Band/Album"));
    for (const char* name : {"1.flac", "2.flac"})
        ASSERT_EQ(ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("sine=frequency=440:sample_rate=48000:duration=2"), QStringLiteral("-sample_fmt"),
                                  QStringLiteral("s32"), QStringLiteral("-bits_per_raw_sample"), QStringLiteral("24"),
                                  flac_library.filePath(QStringLiteral("Band/Album/") + QString::fromLatin1(name))}),
                  QString());
    const QDir out(flac_library.filePath(QStringLiteral("Band/Album/output_unified")));
    auto library_lines = [&](const QStringList& options) {
        const LibraryCliRun result = run(QStringList{QStringLiteral("--library"), flac_root.path(), QStringLiteral("--no-alac"),
                                                     QStringLiteral("--no-log")}
                                         + options);
        EXPECT_EQ(result.exit_code, 0) << result.out.toStdString();
        return album_lines(result.out.split(QLatin1Char('\n')));
    };
    const QStringList flac{QStringLiteral("--output-format"), QStringLiteral("flac")};

    EXPECT_EQ(library_lines(flac), QStringList{"[1/1] Band/Album (2 tracks): written"});
    QFile record(out.filePath(QStringLiteral("tonvale-album.json")));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    const QJsonObject recorded = QJsonDocument::fromJson(record.readAll()).object();
    QStringList named;
    for (const QJsonValue& input : recorded.value(QStringLiteral("inputs")).toArray())
        named << input.toObject().value(QStringLiteral("unified")).toString();
    EXPECT_EQ(named, (QStringList{"output_unified/1_unified.flac", "output_unified/2_unified.flac"}));
    EXPECT_TRUE(QFileInfo::exists(out.filePath(QStringLiteral("output_cd44/1_unified_cd.wav"))));

    EXPECT_EQ(library_lines(flac), QStringList{"[1/1] Band/Album (2 tracks): up to date"});
    EXPECT_EQ(library_lines(flac + QStringList{QStringLiteral("--dry-run")}), QStringList{"[1/1] Band/Album (2 tracks): up to date"});
    EXPECT_EQ(library_lines({QStringLiteral("--dry-run")}), QStringList{"[1/1] Band/Album (2 tracks): to do (the settings changed)"});
    EXPECT_EQ(library_lines({}), QStringList{"[1/1] Band/Album (2 tracks): written"});
    EXPECT_TRUE(QFileInfo::exists(out.filePath(QStringLiteral("1_unified.wav"))));
    EXPECT_EQ(library_lines({}), QStringList{"[1/1] Band/Album (2 tracks): up to date"});
}

// An album of files that cannot be read fails, named; the others are
// written, and the run says so with status 4. A broken record counts as none.
TEST_F(LibraryMode, ABrokenAlbumIsNamedAndTheRestGoOn)
{
    library.mkpath(QStringLiteral("Artist/Bad"));
    ASSERT_TRUE(write_bytes(library.filePath(QStringLiteral("Artist/Bad/x.wav")), "RIFF not really"));
    library.mkpath(QStringLiteral("Other/Live/output_unified"));
    ASSERT_TRUE(write_bytes(library.filePath(QStringLiteral("Other/Live/output_unified/tonvale-album.json")), "{ not json"));

    // An album whose output folder cannot be made says why, as a plain run would.
    make(QStringLiteral("Blocked/a.wav"), -12, 44100);
    ASSERT_TRUE(QFile::link(library.filePath(QStringLiteral("nowhere")), library.filePath(QStringLiteral("Blocked/output_unified"))));

    const QStringList lines = library_run({}, 4);

    EXPECT_EQ(album_lines(lines).size(), 5);
    EXPECT_TRUE(lines.filter(QStringLiteral("[1/5] Artist/Bad (1 track): failed: ")).size() == 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("[4/5] Blocked (1 track): failed: Cannot create output folder: %1: it is a link to %2, which does not exist")
                                   .arg(library.filePath(QStringLiteral("Blocked/output_unified")), library.filePath(QStringLiteral("nowhere")))))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Library: 5 albums: 3 written, 0 up to date, 0 with problems, 2 failed")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Failed: Artist/Bad, Blocked")));
    EXPECT_EQ(lines.filter(QStringLiteral("is not one this program can read")).size(), 1);
}

// An album with a FLAC cut short is written with problems, the damaged file
// named; its inputs decode the same way next time, so the next run finds
// the album up to date instead of doing it again.
TEST_F(LibraryMode, AnAlbumOfDamagedInputsIsToldOnceAndThenUpToDate)
{
    library.mkpath(QStringLiteral("Cut"));
    const QString cut = library.filePath(QStringLiteral("Cut/cut.flac"));
    ASSERT_EQ(make_cut_flac(cut), QString());
    const QStringList first = library_run({}, 4);
    EXPECT_EQ(first.filter(QStringLiteral("Cut (1 track): written with problems: 1 of 1 decoded with errors (cut.flac: ")).size(), 1)
        << first.join('\n').toStdString();
    const QStringList second = library_run();
    EXPECT_TRUE(second.contains(QStringLiteral("[3/4] Cut (1 track): up to date"))) << second.join('\n').toStdString();
}

// A library run killed in the middle of an album: the next run skips the
// finished album, runs the cut one whole, and nothing is left behind.
TEST_F(LibraryMode, AKilledRunIsTakenUpWhereItStopped)
{
    make(QStringLiteral("Artist/Set/CD1/01.wav"), -12, 44100, 20);
    make(QStringLiteral("Artist/Set/CD2/01.wav"), -18, 44100, 20);
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral(TONVALE_CLI), {QStringLiteral("--library"), root.path(), QStringLiteral("--no-alac"),
                                                QStringLiteral("--no-cd"), QStringLiteral("--album-jobs"), QStringLiteral("1")});
    QByteArray seen;
    while (!seen.contains("[1/3]") && process.waitForReadyRead(60000))
        seen += process.readAllStandardOutput();
    ASSERT_TRUE(seen.contains("[1/3] Artist/First (2 tracks): written")) << seen.toStdString();
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
        started = !QDir(library.filePath(QStringLiteral("Artist/Set"))).entryList({QStringLiteral("trimmed*")}, QDir::Dirs).isEmpty();
        QThread::msleep(10);
    }
    ASSERT_TRUE(started) << "the second album under way";
    ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
    process.waitForFinished(30000);
    EXPECT_FALSE(QFileInfo::exists(library.filePath(QStringLiteral("Artist/Set/output_unified/tonvale-album.json"))));

    const QStringList rerun = library_run();

    // The killed run's claim on the album it was in is taken up.
    EXPECT_EQ(album_lines(rerun), (QStringList{"[1/3] Artist/First (2 tracks): up to date",
                                               "[2/3] Artist/Set (2 tracks): took over the claim of a run that ended (" + QSysInfo::machineHostName(),
                                               "[2/3] Artist/Set (2 tracks): written",
                                               "[3/3] Other/Live (2 tracks): written"}))
        << rerun.join('\n').toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

// A root that is missing, a file or inside the program's output is a bad
// argument, in one line; so are the library's options without it.
TEST_F(LibraryMode, BadRootsAndOptionsAreRefused)
{
    // `said` is a part of the message, enough to tell which rule refused the arguments.
    const struct {
        QStringList arguments;
        const char* said;
    } cases[] = {
        {{"--library", "/no/such/folder"}, "cannot read /no/such/folder: No such file or directory"},
        {{"--library", QDir(root.path()).filePath("Notes/readme.txt")}, "--library takes a folder, not a file"},
        {{"--library", QDir(root.path()).filePath("Other/Live/output_unified")}, "lies in a folder this program writes"},
        {{"--library", root.path(), root.path()}, "--library takes no other files or folders"},
        {{"--dry-run", root.path()}, "--dry-run goes with --library"},
    };
    const auto before = snapshot();
    for (const auto& c : cases) {
        const LibraryCliRun result = run(c.arguments);
        EXPECT_EQ(result.exit_code, 2) << c.said;
        EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.said))) << result.err.toStdString();
        EXPECT_EQ(result.err.count(QLatin1Char('\n')), 1) << result.err.toStdString();
    }
    EXPECT_EQ(snapshot(), before);
}

}  // namespace

// An analysis of a library measures every album to do, writes nothing in
// it, and reports each album's plan.
TEST_F(LibraryMode, AnalyseOnlyPlansEveryAlbumAndWritesNothing)
{
    // Outside the library, since a report written into it would itself change the snapshot.
    QTemporaryDir reports;
    const auto before = snapshot();
    const QString report = reports.filePath(QStringLiteral("library.json"));
    const QStringList lines = library_run({QStringLiteral("--analyse-only"), QStringLiteral("--report"), report});
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(leftovers(), QStringList());
    EXPECT_TRUE(lines.contains(QStringLiteral("Library: 3 albums: 3 analysed, 0 up to date, 0 failed (nothing written)")))
        << lines.join(QLatin1Char('\n')).toStdString();

    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject root_object = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(root_object.value(QStringLiteral("mode")).toString(), QStringLiteral("analyse-only"));
    const QJsonArray albums = root_object.value(QStringLiteral("albums")).toArray();
    // Fatal, because the sum at the end indexes the first three entries.
    ASSERT_EQ(albums.size(), 3);
    for (const QJsonValue& album : albums) {
        EXPECT_EQ(album[QStringLiteral("ending")].toString(), QStringLiteral("analysed"));
        EXPECT_LT(album[QStringLiteral("target_lufs")].toDouble(), 0.0);
        for (const QJsonValue& track : album[QStringLiteral("tracks")].toArray()) {
            EXPECT_EQ(track[QStringLiteral("status")].toString(), QStringLiteral("planned"));
            EXPECT_TRUE(track[QStringLiteral("gain_db")].isDouble());
            // isNull holds only for an explicit null; an absent key reads as undefined and fails
            // here.
            EXPECT_TRUE(track[QStringLiteral("outputs")][QStringLiteral("unified")].isNull());
        }
    }
    // The two discs of the set are one album, planned to one target.
    EXPECT_EQ(albums[0][QStringLiteral("tracks")].toArray().size() + albums[1][QStringLiteral("tracks")].toArray().size()
                  + albums[2][QStringLiteral("tracks")].toArray().size(),
              6);
}

// An album's record is a claim about its files that every run checks: a
// change to the user's own settings file, an output cut short or gone, and
// a run that was killed once it had begun to replace the outputs each make
// the album run again, and that run puts its files right.
TEST_F(LibraryMode, TheRecordHoldsOnlyWhileWhatItNamesDoes)
{
    QTemporaryDir solo_root;
    const QDir solo(solo_root.path());
    solo.mkpath(QStringLiteral("Solo"));
    for (const auto& [name, peak] : {std::pair{"a.wav", -12.0}, std::pair{"b.wav", -20.0}})
        ASSERT_TRUE(write_sine_wav(solo.filePath(QStringLiteral("Solo/") + QLatin1String(name)),
                                   {.peak_dbfs = peak, .seconds = 2}));
    const QDir out(solo.filePath(QStringLiteral("Solo/output_unified")));
    const QStringList unified{out.filePath(QStringLiteral("a_unified.wav")), out.filePath(QStringLiteral("b_unified.wav"))};
    const QStringList options{QStringLiteral("--library"), solo_root.path(), QStringLiteral("--no-cd")};
    // What the run says of the album: "written", "up to date", "to do (…)".
    auto verdict = [&](const QStringList& more = {}) {
        const LibraryCliRun result = run(options + more);
        // The album's last line says how it ended (a claim taken over is told before).
        const QStringList lines = result.out.split(QLatin1Char('\n')).filter(QStringLiteral("[1/1] Solo (2 tracks): "));
        const QString line = lines.isEmpty() ? QString() : lines.last();
        return line.section(QStringLiteral(": "), 1).section(QLatin1Char(','), 0, 0);
    };
    ASSERT_EQ(verdict(), QStringLiteral("written"));
    const qint64 frames = tonvale::read_sound_file_info(unified[0]).info->frames;

    QTemporaryDir program;
    const QString user_settings = QDir(config_home.path()).filePath(QStringLiteral("tonvale/tonvale.yaml"));
    const QString record = out.filePath(QStringLiteral("tonvale-album.json"));
    // The record as a tamperer leaves it: its outputs list rewritten.
    auto with_outputs = [&](const std::function<void(QJsonArray&)>& change) {
        QFile file(record);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonObject document = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        QJsonArray outputs = document.value(QStringLiteral("outputs")).toArray();
        change(outputs);
        document[QStringLiteral("outputs")] = outputs;
        ASSERT_TRUE(write_bytes(record, QJsonDocument(document).toJson()));
    };
    auto listed = [](const QString& path, qint64 size) {
        return QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("size"), size}, {QStringLiteral("mtime_ns"), 0}};
    };
    const QString victim = QDir(solo_root.path()).filePath(QStringLiteral("victim.txt"));
    ASSERT_TRUE(write_bytes(victim, "not the album's"));
    const struct {
        const char* change;
        std::function<void()> make;
        const char* why;
        double ceiling;  // of the outputs after the next run
    } cases[] = {
        {"the user's settings file sets another ceiling",
         [&] {
             QDir().mkpath(QFileInfo(user_settings).path());
             ASSERT_TRUE(write_bytes(user_settings, "processing:\n  target_tp_db: -3.0\n"));
         },
         "the settings changed", -3.0},
        {"an output cut short",
         [&] { ASSERT_TRUE(QFile::resize(unified[0], 1000)); },
         "an output is missing or changed", -3.0},
        {"an output gone",
         [&] { ASSERT_TRUE(QFile::remove(out.filePath(QStringLiteral("alac/b.m4a")))); },
         "an output is missing or changed", -3.0},
        {"a run with another ceiling killed once its files were saved",
         [&] {
             // The run hangs in the ALAC stage, its unified files replaced.
             ASSERT_TRUE(write_alac_hanging_ffmpeg(program.path()));
             const QString copy = program_copy_in(program.path(), QStringLiteral(TONVALE_CLI));
             ASSERT_FALSE(copy.isEmpty());
             QProcess killed;
             killed.setProcessEnvironment(environment());
             killed.start(copy, options + QStringList{QStringLiteral("--target-tp"), QStringLiteral("-6"),
                                                      QStringLiteral("--verbose")});
             QByteArray seen;
             while (!seen.contains("ALAC Conversion...") && killed.waitForReadyRead(60000))
                 seen += killed.readAllStandardOutput();
             ASSERT_TRUE(seen.contains("ALAC Conversion...")) << seen.toStdString();
             ::kill(static_cast<pid_t>(killed.processId()), SIGKILL);
             killed.waitForFinished(30000);
             EXPECT_LE(loudest_true_peak(unified), -5.9) << "the killed run replaced the outputs";
         },
         "not run before", -3.0},
        // A record is a claim to check: never waited on, read without end,
        // or believed about files outside the album's output folder.
        {"the record is a named pipe",
         [&] { ASSERT_TRUE(QFile::remove(record) && ::mkfifo(record.toLocal8Bit().constData(), 0644) == 0); },
         "no record of ours", -3.0},
        {"the record is a link to an endless device",
         [&] { ASSERT_TRUE(QFile::remove(record) && QFile::link(QStringLiteral("/dev/zero"), record)); },
         "no record of ours", -3.0},
        {"the record lists a file outside the album",
         [&] { with_outputs([&](QJsonArray& o) { o.append(listed(QStringLiteral("../../victim.txt"), 15)); }); },
         "no record of ours", -3.0},
        {"the record lists a system file",
         [&] { with_outputs([&](QJsonArray& o) { o.append(listed(QStringLiteral("/etc/hostname"), QFileInfo(QStringLiteral("/etc/hostname")).size())); }); },
         "no record of ours", -3.0},
        {"the record lists a system file by way of a linked folder",
         [&] {
             ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), out.filePath(QStringLiteral("etc"))));
             with_outputs([&](QJsonArray& o) {
                 o.append(listed(QStringLiteral("output_unified/etc/hostname"), QFileInfo(QStringLiteral("/etc/hostname")).size()));
             });
         },
         "no record of ours", -3.0},
        {"the record lists nothing and the unified files are gone",
         [&] {
             with_outputs([](QJsonArray& o) { o = QJsonArray(); });
             for (const QString& file : unified)
                 ASSERT_TRUE(QFile::remove(file));
         },
         "no record of ours", -3.0},
        {"an output rewritten to the same size",
         [&] {
             QFile file(unified[1]);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_TRUE(file.setFileTime(file.fileTime(QFileDevice::FileModificationTime).addSecs(-60),
                                          QFileDevice::FileModificationTime));
         },
         "an output is missing or changed", -3.0},
        {"a plain run with another ceiling rewrote the outputs",
         [&] {
             const LibraryCliRun plain = run({QStringLiteral("--target-tp"), QStringLiteral("-6"), QStringLiteral("--no-cd"),
                                              solo.filePath(QStringLiteral("Solo/a.wav")),
                                              solo.filePath(QStringLiteral("Solo/b.wav"))});
             ASSERT_EQ(plain.exit_code, 0) << plain.out.toStdString();
             EXPECT_LE(loudest_true_peak(unified), -5.9);
         },
         "not run before", -3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.make();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(verdict({QStringLiteral("--dry-run")}), QStringLiteral("to do (%1)").arg(QLatin1String(c.why)));
        EXPECT_EQ(verdict(), QStringLiteral("written"));
        for (const QString& file : unified) {
            const auto written = tonvale::read_sound_file_info(file);
            ASSERT_TRUE(written.info) << file.toStdString();
            EXPECT_EQ(written.info->frames, frames) << file.toStdString();
        }
        EXPECT_TRUE(QFileInfo::exists(out.filePath(QStringLiteral("alac/b.m4a"))));
        const double peak = loudest_true_peak(unified);
        EXPECT_LE(peak, c.ceiling + 0.05);
        EXPECT_GE(peak, c.ceiling - 0.5);
        EXPECT_EQ(verdict({QStringLiteral("--dry-run")}), QStringLiteral("up to date"));
    }
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

// What an album cannot take is named, the same way as in a plain run: a
// link and a hard link to a track are one track; two names that are not
// UTF-8 are two files, each skipped; a folder whose name is not UTF-8 and
// that holds audio (nothing in it can be opened) is named and counted as
// failed, a disc's too, one without audio is no album. A name with a
// backslash is a name like any other, and its album's record holds.
TEST_F(LibraryMode, LinksAndUnreadableNamesAreToldAndCounted)
{
    const QString one = library.filePath(QStringLiteral("Artist/First/01 One.wav"));
    ASSERT_TRUE(QFile::link(one, library.filePath(QStringLiteral("Artist/First/03 link.wav"))));
    ASSERT_EQ(::link(QFile::encodeName(one).constData(),
                     QFile::encodeName(library.filePath(QStringLiteral("Artist/First/04 hard.wav"))).constData()),
              0);
    make(QStringLiteral("Other/Live/c\\d.wav"), -14, 48000);
    // Raw names, made and removed byte for byte.
    std::vector<QByteArray> made;
    const std::shared_ptr<void> remove_at_end(nullptr, [&made](void*) {
        for (auto path = made.rbegin(); path != made.rend(); ++path)
            if (std::remove(path->constData()) != 0)
                ::rmdir(path->constData());
    });
    auto raw_folder = [&](const QByteArray& path) {
        ASSERT_EQ(::mkdir(path.constData(), 0755), 0);
        made.push_back(path);
    };
    auto raw_copy = [&](const QByteArray& path) {
        QFile source(one);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const QByteArray bytes = source.readAll();
        std::FILE* copy = std::fopen(path.constData(), "wb");
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), copy), static_cast<size_t>(bytes.size()));
        std::fclose(copy);
        made.push_back(path);
    };
    const QByteArray cafe = QFile::encodeName(library.filePath(QStringLiteral("Caf"))) + "\xe9 Album";
    raw_folder(cafe);
    raw_copy(cafe + "/01.wav");
    const QByteArray bonus = QFile::encodeName(library.filePath(QStringLiteral("Artist/Set/CD1/Bonus"))) + "\xe9";
    raw_folder(bonus);
    raw_copy(bonus + "/z.wav");
    const QByteArray scans = QFile::encodeName(library.filePath(QStringLiteral("Artist/First/Scans"))) + "\xe9";
    raw_folder(scans);
    raw_copy(scans + "/cover.jpg");
    raw_copy(QFile::encodeName(library.filePath(QStringLiteral("Artist/First/Caf"))) + "\xe9.wav");
    raw_copy(QFile::encodeName(library.filePath(QStringLiteral("Artist/First/Caf"))) + "\xe8.wav");
    if (HasFatalFailure())
        return;

    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        const QStringList lines = library_run(dry ? QStringList{QStringLiteral("--dry-run")} : QStringList{}, 4);
        const QString all = lines.join('\n');
        for (const QString& line : {QStringLiteral("Skipped (same file as %1): %2").arg(one, library.filePath(QStringLiteral("Artist/First/03 link.wav"))),
                                    QStringLiteral("Skipped (same file as %1): %2").arg(one, library.filePath(QStringLiteral("Artist/First/04 hard.wav"))),
                                    QStringLiteral("Skipped (folder name is not valid UTF-8): %1").arg(library.filePath(QStringLiteral("Caf? Album"))),
                                    QStringLiteral("Skipped (folder name is not valid UTF-8): %1").arg(library.filePath(QStringLiteral("Artist/Set/CD1/Bonus?")))})
            EXPECT_EQ(lines.count(line), 1) << line.toStdString() << "\n" << all.toStdString();
        EXPECT_FALSE(all.contains(QStringLiteral("Scans"))) << all.toStdString();
        EXPECT_FALSE(all.contains(QStringLiteral("same file as %1").arg(library.filePath(QStringLiteral("Artist/First/Caf"))))) << all.toStdString();
        EXPECT_EQ(lines.filter(QStringLiteral("Artist/First (4 tracks)")).size(), 1) << all.toStdString();
        EXPECT_FALSE(all.contains(QChar::ReplacementCharacter)) << "a bad byte is shown as ?";
        if (!dry) {
            EXPECT_TRUE(lines.contains(QStringLiteral("Library: 5 albums: 2 written, 0 up to date, 1 with problems, 2 failed")))
                << all.toStdString();
        }
    }
    EXPECT_EQ(QDir(library.filePath(QStringLiteral("Artist/First/output_unified"))).entryList({QStringLiteral("*.wav")}, QDir::Files),
              (QStringList{QStringLiteral("01 One_unified.wav"), QStringLiteral("02 Two_unified.wav")}));
    const QStringList again = library_run({QStringLiteral("--dry-run")}, 4);
    EXPECT_TRUE(again.contains(QStringLiteral("[3/3] Other/Live (3 tracks): up to date"))) << again.join('\n').toStdString();
}

// Albums run at once share the workers: with two workers and two albums at
// a time (one of stereo, one of mono tracks, which the stand-in tells
// apart), either album may measure two tracks at once, but never more than
// two measurements run at once in the whole library run.
TEST_F(LibraryMode, AlbumsRunAtOnceShareTheWorkers)
{
    QTemporaryDir two_root;
    const QDir two(two_root.path());
    for (const auto& [album, channels] : {std::pair{"Stereo", 2}, std::pair{"Mono", 1}})
        for (const char* track : {"a.wav", "b.wav"}) {
            two.mkpath(QString::fromLatin1(album));
            ASSERT_TRUE(write_sine_wav(two.filePath(QStringLiteral("%1/%2").arg(QLatin1String(album), QLatin1String(track))),
                                       {.peak_dbfs = -12, .seconds = 2, .channels = channels}));
        }
    QTemporaryDir program;
    QTemporaryDir record;
    ASSERT_TRUE(write_counting_ffmpeg(program.path(), record.path()));
    const QString copy = program_copy_in(program.path(), QStringLiteral(TONVALE_CLI));
    ASSERT_FALSE(copy.isEmpty());

    const LibraryCliRun result = run({QStringLiteral("--library"), two_root.path(), QStringLiteral("--no-alac"),
                                      QStringLiteral("--no-cd"), QStringLiteral("--workers"), QStringLiteral("2"),
                                      QStringLiteral("--album-jobs"), QStringLiteral("2")},
                                     copy);

    ASSERT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();
    const MeasurementsAtOnce most = most_measurements_at_once(record.path());
    EXPECT_LE(most.overall, 2);
    EXPECT_EQ(most.by_channels.size(), 2u);
    for (const auto& [channels, at_once] : most.by_channels)
        EXPECT_LE(at_once, 2) << channels;

    // They share the open-file limit too: under 64 descriptors, which one
    // run alone fits three workers into, each album gets one.
    QTemporaryDir limited_record;
    ASSERT_TRUE(write_counting_ffmpeg(program.path(), limited_record.path()));
    for (const char* album : {"Stereo", "Mono"})
        QDir(two.filePath(QString::fromLatin1(album) + QStringLiteral("/output_unified"))).removeRecursively();
    const LibraryCliRun limited =
        run({QStringLiteral("-c"), QStringLiteral("ulimit -n 64 && exec \"$0\" \"$@\""), copy, QStringLiteral("--library"),
             two_root.path(), QStringLiteral("--no-alac"), QStringLiteral("--no-cd"), QStringLiteral("--workers"),
             QStringLiteral("8"), QStringLiteral("--album-jobs"), QStringLiteral("2")},
            QStringLiteral("/bin/sh"));
    ASSERT_EQ(limited.exit_code, 0) << limited.out.toStdString() << limited.err.toStdString();
    EXPECT_EQ(most_measurements_at_once(limited_record.path()).by_channels, (std::map<int, int>{{1, 1}, {2, 1}}));
}
