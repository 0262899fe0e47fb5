/*
 * Checks the engine from construction to the end of a run, on a real FFmpeg or a small fake
 * script, by comparing returned values and the exact text it prints. The fixture replaces two
 * pieces of shared state for the length of a test, the program folder and the output sink, so
 * engines are built inside the test bodies, after SetUp has run. A test generates its inputs in a
 * temporary album folder, calls the engine and reads the captured text, clearing it first when a
 * second run in the same test has to be judged alone.
 */
#include "tonvale.h"

#include "output_sink.h"
#include "support/audio_fixtures.h"
#include "support/scoped_environment.h"
#include "worker_count.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Returns the message of a failed construction, or an empty string when the engine was built, so
// an unexpected success shows up as a plain text mismatch. Exceptions of another type pass through
// and fail the test.
std::string construction_error(const TonvaleOptions& options = {})
{
    try {
        Tonvale engine(options);
    } catch (const FfmpegRequirementError& error) {
        return error.what();
    }
    return {};
}

// An engine over the real FFmpeg, with an empty program folder.
class Engine : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the sink and the program folder override are
    // undone while the temporary folders still exist.
    QTemporaryDir program_root;
    QTemporaryDir album;
    std::optional<ScopedProgramDirectory> program_dir;
    std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
    std::optional<ScopedOutputSink> sink;

    void SetUp() override
    {
        // Must happen before an engine is built: a default engine takes its `program_dir` from
        // this override.
        program_dir.emplace(program_root.path());
        sink.emplace(capture);
    }

    QString tone(const QString& name, double peak_dbfs)
    {
        const QString path = album.filePath(name);
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns a path.
        EXPECT_TRUE(write_sine_wav(path, {.peak_dbfs = peak_dbfs, .seconds = 2}));
        return path;
    }
};

}  // namespace

TEST(TonvaleConstruction, FailsWithoutFfmpeg)
{
    NoFfmpegAnywhere nowhere;
    EXPECT_EQ(construction_error(),
              "FFmpeg requirement not met: FFmpeg not installed\nPlease install FFmpeg with ebur128 filter support.");
}

TEST(TonvaleConstruction, FailsOnAnFfmpegWithoutEbur128)
{
    QTemporaryDir dir;
    ScopedProgramDirectory program_dir(dir.path());
    // The script lists one filter, volume, and exits with 0 for every call. The failure therefore
    // comes from the missing filter and not from a program that could not be run.
    write_script(dir.path(), QStringLiteral("ffmpeg"), QStringLiteral("[ \"$1\" = -filters ] && echo ' ... volume'\nexit 0"));
    EXPECT_EQ(construction_error(), "FFmpeg requirement not met: ebur128 filter not available in FFmpeg\n"
                                    "Please install FFmpeg with ebur128 filter support.");
}

TEST_F(Engine, TakesItsArgumentsAndDefaults)
{
    const Tonvale defaults;
    EXPECT_DOUBLE_EQ(defaults.target_tp_db, -0.5);
    EXPECT_EQ(defaults.max_iterations, 10);
    EXPECT_EQ(defaults.ambiguous_width, 1);
    EXPECT_EQ(defaults.max_workers, default_worker_count(QThread::idealThreadCount()));
    EXPECT_EQ(defaults.program_dir, program_root.path());
    EXPECT_FALSE(defaults.dynamic_workers.has_value());

    // The request for 1000 workers is cut to the machine's ideal thread count, while the other
    // values are taken as given.
    const Tonvale custom({.target_tp_db = -1.0, .max_iterations = 3, .max_workers = 1000, .ambiguous_width = 2});
    EXPECT_DOUBLE_EQ(custom.target_tp_db, -1.0);
    EXPECT_EQ(custom.max_iterations, 3);
    EXPECT_EQ(custom.ambiguous_width, 2);
    EXPECT_EQ(custom.max_workers, QThread::idealThreadCount());
}

TEST_F(Engine, OutputAndIntermediateFolders)
{
    const QStringList inputs{QStringLiteral("/music/F/01.wav")};
    EXPECT_EQ(resolve_output_dir(inputs, std::nullopt), QStringLiteral("/music/F/output_unified"));
    // The intermediate folder is a sibling of the output folder, not a child:
    // /music/F/output_unified gives /music/F/trimmed.
    EXPECT_EQ(trimmed_dir_for(resolve_output_dir(inputs, std::nullopt)), QStringLiteral("/music/F/trimmed"));
    EXPECT_EQ(trimmed_dir_for(QStringLiteral("/X/Y")), QStringLiteral("/X/trimmed"));
}

TEST_F(Engine, RunAnalysesEveryFileAndPrintsTheTarget)
{
    const QString a = tone(QStringLiteral("A.wav"), -6.0);
    // The peak of -3 dBFS lies 2.5 dB under the default ceiling of -0.5 dB, which is the headroom
    // behind the target checked below.
    const QString b = tone(QStringLiteral("B.wav"), -3.0);
    Tonvale engine({.max_workers = 2});
    const auto result = engine.unify_lufs({a, b}, std::nullopt, false);

    EXPECT_TRUE(QFileInfo(album.filePath(QStringLiteral("output_unified"))).isDir());
    // An empty optional compares unequal to 2, so this also proves that the run has set the value,
    // which is empty after construction.
    EXPECT_EQ(engine.dynamic_workers, 2);
    const QString text = capture->text();
    // Only the opening lines are fixed word for word. The target line is searched for separately,
    // so the text between them may change freely.
    EXPECT_TRUE(text.startsWith(QStringLiteral("MEMORY SAFE: File sizes - Avg: 0.5MB, Max: 0.5MB (small)\n"
                                               "MEMORY SAFE: Dynamic workers: 2 (from 2)\n"
                                               "MEMORY SAFE: Using 2 threads for all processing stages\n"
                                               "\n"
                                               "\n"
                                               "Silence trimming: Skipped\n"
                                               "\n"
                                               "【STEP 2】 LUFS Normalization...\n"
                                               "\n"
                                               "Analyzing audio files with FFmpeg ebur128... (Parallel: 2 threads)\n")))
        << text.toStdString();
    // B's ceiling: -3 LUFS + 2.5 dB of headroom = -0.5.
    EXPECT_TRUE(text.contains(QStringLiteral("Unified Target LUFS (T-LUFS): -0.5 dB"))) << text.toStdString();
    // Iterations and saving do not exist yet: the run ends after the tables.
    EXPECT_FALSE(result.has_value());
}

TEST_F(Engine, NothingProcessableAndCancelledRunsEndEarly)
{
    const QString silent = album.filePath(QStringLiteral("silent.wav"));
    ASSERT_TRUE(write_silence_wav(silent, 1.0));
    // Two levels that do not exist yet, so the run has to create the parent folder as well.
    const QString out = album.filePath(QStringLiteral("elsewhere/out"));
    Tonvale engine;
    EXPECT_FALSE(engine.unify_lufs({silent}, out, false).has_value());
    EXPECT_TRUE(QFileInfo(out).isDir()) << "the output folder is made even when nothing is written";
    EXPECT_TRUE(capture->text().endsWith(QStringLiteral("No processable files available.\n")));

    capture->clear();
    // The callback says yes from its first call, so the run is cancelled during the analysis and
    // both the analysis and the run report it.
    Tonvale cancelled({.cancel_callback = [] { return true; }});
    EXPECT_FALSE(cancelled.unify_lufs({tone(QStringLiteral("t.wav"), -10)}, std::nullopt, false).has_value());
    EXPECT_TRUE(capture->text().endsWith(QStringLiteral("  File analysis cancelled by user\nProcessing cancelled by user.\n")))
        << capture->text().toStdString();
}

TEST_F(Engine, AnOutputFolderThatCannotBeMadeIsAnError)
{
    // A plain file stands where a parent folder would be needed, so no folder can be created below
    // it.
    const QString blocker = album.filePath(QStringLiteral("file"));
    ASSERT_TRUE(write_bytes(blocker, "x"));
    Tonvale engine;
    EXPECT_THROW(engine.unify_lufs({tone(QStringLiteral("t.wav"), -10)}, blocker + QStringLiteral("/out"), false),
                 std::runtime_error);
}

TEST_F(Engine, LargeInputsShrinkThePerRunWorkerCount)
{
    // Sparse files: the size classes look at sizes only.
    QStringList paths;
    for (const auto& [name, mib] : {std::pair{"a.wav", 10}, {"b.wav", 20}, {"c.wav", 250}}) {
        QFile file(album.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Sets the length without writing any data, which keeps a 250 MiB input cheap to make.
        ASSERT_TRUE(file.resize(qint64(mib) * 1048576));
        paths << file.fileName();
    }
    // A missing file is left out of the average: (10 + 20 + 250) / 3 = 93.3, where counting it as
    // a fourth file would give 70.0.
    paths << album.filePath(QStringLiteral("does-not-exist.wav"));
    const Tonvale engine({.max_workers = 2});
    EXPECT_EQ(engine.get_dynamic_workers_for_files(paths), 1);
    EXPECT_EQ(capture->text(), QStringLiteral("MEMORY SAFE: File sizes - Avg: 93.3MB, Max: 250.0MB (very large)\n"
                                              "MEMORY SAFE: Dynamic workers: 1 (from 2)\n"));
    capture->clear();
    // An empty list has no sizes to judge, so the configured count comes back unchanged and no
    // line is printed.
    EXPECT_EQ(engine.get_dynamic_workers_for_files({}), 2);
    EXPECT_EQ(capture->text(), QString());
}
