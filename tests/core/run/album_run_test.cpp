#include "run/album_run.h"

#include "engine/worker_count.h"
#include "base/audio_file.h"
#include "base/output_sink.h"
#include "engine/ffmpeg_measurement.h"

#include "base/ffmpeg_runner.h"
#include "support/audio_fixtures.h"
#include "metadata/loudness_tags.h"
#include "support/ffmpeg_fixtures.h"
#include "support/recording_host.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QThread>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

class AlbumRun : public ::testing::Test {
protected:
    QTemporaryDir program_root;
    QTemporaryDir temp_root;  // the system temporary folder of the run
    QTemporaryDir album;
    std::optional<ScopedProgramDirectory> program_dir;
    std::optional<ScopedEnvironmentVariable> tmpdir;
    RecordingHost host;
    // The process's own output: a run prints only to its host.
    std::shared_ptr<CaptureSink> process_output = std::make_shared<CaptureSink>();
    std::optional<ScopedOutputSink> process_sink;

    void SetUp() override
    {
        process_sink.emplace(process_output);
        program_dir.emplace(program_root.path());
        tmpdir.emplace("TMPDIR", temp_root.path());
        host.options.alac_conversion = false;
        host.options.cd_format = false;
        host.options.silence_trimming = false;
    }

    void TearDown() override
    {
        EXPECT_EQ(process_output->text(), QString()) << "printed outside the run's host";
    }

    QString wav(const QString& name, double peak_dbfs = -12)
    {
        const QString path = album.filePath(name);
        EXPECT_TRUE(write_sine_wav(path, {.peak_dbfs = peak_dbfs, .seconds = 1}));
        return path;
    }

    // Needs a working FFmpeg, unlike wav(), which the test without FFmpeg can still use.
    QString flac(const QString& name)
    {
        const QString path = album.filePath(name);
        EXPECT_EQ(ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("sine=frequency=500:sample_rate=44100:duration=1"),
                                  QStringLiteral("-metadata"), QStringLiteral("title=From FLAC"), path}),
                  QString());
        return path;
    }

    // Hidden entries count as well, so a leftover whose name starts with a dot is noticed.
    bool temp_root_is_empty() const
    {
        return QDir(temp_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty();
    }

    QStringList log_files() const
    {
        return QDir(album.filePath(QStringLiteral("output_unified")))
            .entryList({QStringLiteral("LUFS_processing_log_*.txt")}, QDir::Files);
    }
};

}  // namespace

TEST_F(AlbumRun, WavOnlyRunWithPassesOffAndTheLogSaved)
{
    host.options.target_tp = -2.004;
    const QStringList inputs{wav(QStringLiteral("a.wav"), -6), wav(QStringLiteral("b.wav"), -16)};
    const RunOutcome outcome = process_files(inputs, host);

    EXPECT_EQ(outcome.ending, RunOutcome::Ending::Completed);
    EXPECT_TRUE(outcome.unified_files_written);
    const QString text = host.text();
    EXPECT_TRUE(text.startsWith(QStringLiteral(
        "\n【Processing Options】\n  LUFS Normalization: ENABLED (always)\n  Target True Peak: -2.0 dB\n"
        "  Max Iterations: 10\n  Max Workers: %1\n  TP Convergence Margin: 0.01 dB\n"
        "  Silence Detection: Min Duration 0.05s, Frame Length 0.1s\n  FFmpeg Timeouts: Check 10s, True Peak 30s, ALAC 120s\n"
        "  Silence Trimming: DISABLED\n  Mono Tracks: measured as dual mono (as they play on two speakers)\n"
        "  ALAC Conversion: DISABLED\n"
        "  CD Format Conversion: DISABLED\n  Save Log: ENABLED\n\n").arg(default_worker_count(QThread::idealThreadCount(), 4))))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Converting")));
    const qsizetype alac_skip = text.indexOf(QStringLiteral("\n[ALAC Conversion SKIPPED - Option disabled]\n"));
    const qsizetype cd_skip = text.indexOf(QStringLiteral("\n[CD Format Conversion SKIPPED - Option disabled]\n"));
    EXPECT_GT(alac_skip, text.indexOf(QStringLiteral("Main LUFS processing completed successfully.")));
    EXPECT_GT(cd_skip, alac_skip);
    EXPECT_TRUE(QFileInfo::exists(album.filePath(QStringLiteral("output_unified/a_unified.wav"))));

    // The log file holds what was shown up to the completion line, stripped.
    ASSERT_EQ(log_files().size(), 1);
    ASSERT_TRUE(outcome.log_file.has_value());
    EXPECT_EQ(QFileInfo(*outcome.log_file).fileName(), log_files().first());
    QFile file(*outcome.log_file);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString saved = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(saved.startsWith(QStringLiteral("【Processing Options】")));
    EXPECT_TRUE(saved.endsWith(QStringLiteral("=== All processing completed ===")));
    // The log's whole path, where a person can find it.
    EXPECT_TRUE(text.endsWith(QStringLiteral("\nProcessing log saved: ") + QDir::toNativeSeparators(*outcome.log_file)
                              + QStringLiteral("\n")));

    EXPECT_EQ(host.statuses, QStringList{QStringLiteral("Completed")});
    EXPECT_EQ(host.completions, 1);
    // The ending is the front end's to show, from the outcome.
    EXPECT_TRUE(host.messages.isEmpty());
    const RunEnding ending = describe_ending(outcome);
    EXPECT_EQ(ending.kind, DialogKind::Info);
    EXPECT_EQ(ending.text, QStringLiteral("2 of 2 tracks written.\n\nOutput folder: ")
                               + QDir::toNativeSeparators(album.filePath(QStringLiteral("output_unified"))));
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(AlbumRun, InputsReachTheEngineInListOrderAndTemporaryFilesGo)
{
    host.options.save_log = false;
    const QStringList inputs{wav(QStringLiteral("first.wav")), flac(QStringLiteral("second.flac")),
                             flac(QStringLiteral("third.flac"))};
    const RunOutcome outcome = process_files(inputs, host);
    const QString text = host.text();
    EXPECT_EQ(outcome.ending, RunOutcome::Ending::Completed) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Converting FLAC: second.flac\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("Converting FLAC: third.flac\n")));
    // Named as the inputs, not as their temporary copies.
    EXPECT_TRUE(text.contains(QStringLiteral("  Completed (2/3): second.flac\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("  Completed (3/3): third.flac\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("_temp.wav"))) << text.toStdString();
    EXPECT_TRUE(QFileInfo::exists(album.filePath(QStringLiteral("output_unified/third_unified.wav"))));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n=== All processing completed ===\n\n[Log Save SKIPPED - Option disabled]\n")));
    EXPECT_TRUE(log_files().isEmpty());
    EXPECT_TRUE(temp_root_is_empty());
}

// A converted input without a unified file is named as the user knows it
// (the FLAC file, not its temporary WAV), in the outcome and the ending.
TEST_F(AlbumRun, AFailedConvertedInputIsNamedAsGiven)
{
    host.options.save_log = false;
    const QString flac_input = flac(QStringLiteral("b.flac"));
    // A folder that already has the output's name blocks this one file, while a.wav can still be
    // written to the same place. The run therefore completes and reports a problem instead of
    // failing.
    ASSERT_TRUE(QDir().mkpath(album.filePath(QStringLiteral("output_unified/b_unified.wav"))));  // not writable there
    const RunOutcome outcome = process_files({wav(QStringLiteral("a.wav")), flac_input}, host);
    EXPECT_TRUE(outcome.unified_files_written) << host.text().toStdString();
    EXPECT_EQ(outcome.failed_inputs, QStringList{flac_input});
    EXPECT_TRUE(outcome.off_target_inputs.isEmpty());
    const RunEnding ending = describe_ending(outcome);
    EXPECT_EQ(ending.kind, DialogKind::Warning);
    EXPECT_EQ(host.statuses, QStringList{QStringLiteral("Completed with problems")});
    EXPECT_TRUE(ending.text.startsWith(QStringLiteral("1 of 2 written. Not written: b.flac (")))
        << ending.text.toStdString();
    EXPECT_TRUE(temp_root_is_empty());
}

// A copy asked for and not made is told like a track not written: named,
// with why, and the run ends with problems although every unified file is
// there.
TEST_F(AlbumRun, ACopyAskedForAndNotMadeIsAProblem)
{
    // Each case blocks one kind of output by putting a file or folder in its way. A blocked ALAC
    // folder costs every track its copy, so both are named, while a blocked CD file costs only
    // b.wav. The last case blocks nothing and shows that the same options then end without a
    // warning.
    const struct {
        const char* name;
        bool alac;
        bool cd;
        const char* blocked_file;    // a file where a folder belongs
        const char* blocked_folder;  // a folder where a file belongs
        QStringList missing_alac;
        QStringList missing_cd;
        QString ending;  // after "2 of 2 written."; empty: the run is complete
    } cases[] = {
        {"the ALAC folder cannot be made", true, false, "output_unified/alac", nullptr, {"a.wav", "b.wav"}, {},
         " No ALAC copy: a.wav (cannot create folder alac: {cause}), b.wav (cannot create folder alac: {cause})."},
        {"one CD copy cannot be written", false, true, nullptr, "output_unified/output_cd44/b_unified_cd.wav", {},
         {"b.wav"}, " No CD copy: b.wav ({cause})."},
        {"both made", true, true, nullptr, nullptr, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the outputs and obstacles of the previous case, which would otherwise block this
        // one too. The album folder itself goes with them, so it has to be made again before the
        // inputs are written.
        QDir(album.path()).removeRecursively();
        QDir().mkpath(album.path());
        host.options.save_log = false;
        host.options.alac_conversion = c.alac;
        host.options.cd_format = c.cd;
        const QStringList inputs{wav(QStringLiteral("a.wav"), -6), wav(QStringLiteral("b.wav"), -16)};
        if (c.blocked_file) {
            // The output folder does not exist yet at this point, so the parent of the blocking
            // file has to be made first.
            QDir().mkpath(QFileInfo(album.filePath(QString::fromUtf8(c.blocked_file))).absolutePath());
            ASSERT_TRUE(write_bytes(album.filePath(QString::fromUtf8(c.blocked_file)), "not a folder"));
        }
        if (c.blocked_folder) {
            ASSERT_TRUE(QDir().mkpath(album.filePath(QString::fromUtf8(c.blocked_folder))));
        }

        const RunOutcome outcome = process_files(inputs, host);

        EXPECT_EQ(outcome.ending, RunOutcome::Ending::Completed);
        EXPECT_TRUE(outcome.all_unified()) << host.text().toStdString();
        auto names = [](const QStringList& paths) {
            QStringList names;
            for (const QString& path : paths)
                names << QFileInfo(path).fileName();
            return names;
        };
        EXPECT_EQ(names(outcome.missing_alac_copies), c.missing_alac);
        EXPECT_EQ(names(outcome.missing_cd_copies), c.missing_cd);
        EXPECT_EQ(outcome.all_made(), c.ending.isEmpty());
        const RunEnding ending = describe_ending(outcome);
        const QString folder = QStringLiteral("\n\nOutput folder: ")
                               + QDir::toNativeSeparators(album.filePath(QStringLiteral("output_unified")));
        if (c.ending.isEmpty()) {
            EXPECT_EQ(ending.kind, DialogKind::Info);
            EXPECT_EQ(ending.text, QStringLiteral("2 of 2 tracks written.") + folder);
        } else {
            EXPECT_EQ(ending.kind, DialogKind::Warning);
            EXPECT_EQ(ending.status, QStringLiteral("Completed with problems"));
            // Whatever the system gives as the cause, it is there, in place.
            QString pattern = QRegularExpression::escape(QStringLiteral("2 of 2 written.") + c.ending + folder);
            // The expected text has already been escaped, so the placeholder must be searched for
            // in its escaped form. Each cause may be any text without parentheses, which keeps a
            // match inside its own pair, and the anchored pattern leaves no room for anything
            // extra before or after.
            pattern.replace(QRegularExpression::escape(QStringLiteral("{cause}")), QStringLiteral("[^()]+"));
            EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(ending.text).hasMatch())
                << ending.text.toStdString();
        }
    }
}

// With workers to spare beside the ALAC pass, the CD copies are made while
// the ALAC encodes run: the stand-in's first encode waits (up to 10 s) for
// a CD copy to appear and notes that one did. The log still gives the ALAC
// pass's lines first, then the CD pass's.
TEST_F(AlbumRun, TheCopiesAreMadeSideBySide)
{
    QTemporaryDir record;
    const QString cd_folder = album.filePath(QStringLiteral("output_unified/output_cd44"));
    ASSERT_FALSE(write_script(program_root.path(), QStringLiteral("ffmpeg"),
                              QStringLiteral("case \"$*\" in *alac*)\n"
                                             "  if mkdir %1/first 2>/dev/null; then\n"
                                             "    i=0; while [ -z \"$(ls %2 2>/dev/null)\" ] && [ $i -lt 100 ]; do\n"
                                             "      sleep 0.1; i=$((i + 1)); done\n"
                                             "    [ -n \"$(ls %2 2>/dev/null)\" ] && touch %1/beside\n"
                                             "  fi ;;\n"
                                             "esac\n"
                                             "exec ffmpeg \"$@\"\n")
                                  .arg(record.path(), cd_folder))
                     .isEmpty());
    host.options.alac_conversion = true;
    host.options.cd_format = true;
    host.options.save_log = false;
    host.options.max_workers = 6;
    const QStringList inputs{wav(QStringLiteral("a.wav"), -6), wav(QStringLiteral("b.wav"), -16),
                             wav(QStringLiteral("c.wav"), -10)};
    const RunOutcome outcome = process_files(inputs, host);
    ASSERT_TRUE(outcome.all_made()) << host.text().toStdString();
    EXPECT_TRUE(QFileInfo::exists(record.filePath(QStringLiteral("beside")))) << "the CD copies waited for the ALAC pass";
    const QString text = host.text();
    // (The workers asked for are bounded by the machine's processors.)
    const qsizetype alac = text.indexOf(QStringLiteral("Converting to ALAC... (Parallel: "));
    const qsizetype cd = text.indexOf(QStringLiteral("Converting to CD format... (Parallel: "));
    EXPECT_GE(alac, 0) << text.toStdString();
    EXPECT_GT(cd, alac) << text.toStdString();
    EXPECT_GT(cd, text.indexOf(QStringLiteral("Successfully converted 3 files with metadata preservation")))
        << "the ALAC pass's lines come whole before the CD pass's";
    EXPECT_EQ(QDir(cd_folder).entryList({QStringLiteral("*.wav")}).size(), 3);
}

// With loudness tags on, the CD copies' tags take the figures their ceiling
// check measured: each resampled copy is measured once, and its tags are
// still its own.
TEST_F(AlbumRun, EachCdCopyIsMeasuredOnce)
{
    QTemporaryDir record;
    ASSERT_FALSE(write_script(program_root.path(), QStringLiteral("ffmpeg"),
                              QStringLiteral("case \"$*\" in *ebur128*) echo \"$*\" >> %1/calls ;; esac\n"
                                             "exec ffmpeg \"$@\"\n")
                                  .arg(record.path()))
                     .isEmpty());
    host.options.cd_format = true;
    host.options.loudness_tags = true;
    host.options.save_log = false;
    const QStringList inputs{wav(QStringLiteral("a.wav"), -6), wav(QStringLiteral("b.wav"), -16)};
    const RunOutcome outcome = process_files(inputs, host);
    ASSERT_TRUE(outcome.all_made()) << host.text().toStdString();
    QFile calls(record.filePath(QStringLiteral("calls")));
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    const QString measured = QString::fromUtf8(calls.readAll());
    for (const char* copy : {"a_unified_cd.wav", "b_unified_cd.wav"}) {
        EXPECT_EQ(measured.count(QString::fromLatin1(copy)), 1) << copy << "\n" << measured.toStdString();
        const QString path = album.filePath(QStringLiteral("output_unified/output_cd44/") + QString::fromLatin1(copy));
        const auto tags = read_loudness_tags(path);
        ASSERT_EQ(tags.count(QStringLiteral("REPLAYGAIN_TRACK_GAIN")), 1u) << copy;
        const double gain = tags.at(QStringLiteral("REPLAYGAIN_TRACK_GAIN")).section(QLatin1Char(' '), 0, 0).toDouble();
        EXPECT_NEAR(gain, -18.0 - loudness_of(path), 0.06) << copy;
    }
}

// Cancels once while the first FLAC file is being converted and once while the engine analyses. In
// the first part the second file must never be mentioned and the options block must not appear,
// since the engine was not reached.
TEST_F(AlbumRun, CancellationDuringConversionAndDuringTheEngine)
{
    const QStringList inputs{flac(QStringLiteral("one.flac")), flac(QStringLiteral("two.flac"))};
    host.cancel_when = [](const QString& log) { return log.contains(QStringLiteral("Converting FLAC: one.flac")); };
    RunOutcome outcome = process_files(inputs, host);
    QString text = host.text();
    EXPECT_EQ(outcome.ending, RunOutcome::Ending::Cancelled);
    EXPECT_FALSE(text.contains(QStringLiteral("two.flac")));
    EXPECT_TRUE(text.contains(QStringLiteral("\n=== Processing cancelled by user ===\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n=== Processing cancelled ===\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("Processing Options")));
    EXPECT_EQ(host.statuses, QStringList{QStringLiteral("Cancelled")});
    EXPECT_TRUE(host.messages.isEmpty());
    EXPECT_EQ(host.completions, 1);
    // Saving the log is still enabled here, so its absence is due to the cancel and not to an
    // option.
    EXPECT_TRUE(log_files().isEmpty());
    EXPECT_TRUE(temp_root_is_empty());

    // A fresh host starts with an empty log. ALAC conversion is turned on, because the missing
    // ALAC pass would prove nothing if the option were off.
    RecordingHost engine_host;
    engine_host.options = host.options;
    engine_host.options.alac_conversion = true;
    engine_host.cancel_when = [](const QString& log) { return log.contains(QStringLiteral("Analyzing audio files")); };
    outcome = process_files({wav(QStringLiteral("x.wav")), flac(QStringLiteral("y.flac"))}, engine_host);
    text = engine_host.text();
    EXPECT_EQ(outcome.ending, RunOutcome::Ending::Cancelled);
    EXPECT_TRUE(text.contains(QStringLiteral("Processing cancelled by user.\n")));
    // The options block mentions ALAC before the cancel, so only the text behind the cancel line
    // is searched.
    EXPECT_FALSE(text.section(QStringLiteral("Processing cancelled by user."), 1).contains(QStringLiteral("ALAC")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n=== Processing cancelled ===\n")));
    EXPECT_TRUE(log_files().isEmpty());
    EXPECT_TRUE(temp_root_is_empty());
}

// A cancel that comes once the run has said it completed changes nothing:
// the run ends completed, with its log. A run that ends on an error still
// names the inputs it had to leave out, each with its own cause.
TEST_F(AlbumRun, TheEndingIsDecidedOnceAndAnErrorKeepsWhatWasKnown)
{
    RecordingHost late;
    late.options = host.options;
    late.cancel_when = [](const QString& log) { return log.contains(QStringLiteral("=== All processing completed ===")); };
    const RunOutcome completed = process_files({wav(QStringLiteral("a.wav"))}, late);
    EXPECT_EQ(completed.ending, RunOutcome::Ending::Completed);
    EXPECT_TRUE(completed.log_file.has_value()) << late.text().toStdString();
    EXPECT_TRUE(late.text().contains(QStringLiteral("Processing log saved: ")));

    QTemporaryDir other;
    const QString folder_named_wav = QDir(other.path()).filePath(QStringLiteral("0 folder.wav"));
    ASSERT_TRUE(QDir().mkpath(folder_named_wav));
    const QString good = QDir(other.path()).filePath(QStringLiteral("b.wav"));
    ASSERT_TRUE(write_sine_wav(good, {.seconds = 1}));
    ASSERT_TRUE(write_bytes(QDir(other.path()).filePath(QStringLiteral("output_unified")), "in the way"));
    RecordingHost failing;
    failing.options = host.options;
    const RunOutcome failed = process_files({folder_named_wav, good}, failing);
    EXPECT_EQ(failed.ending, RunOutcome::Ending::Failed);
    EXPECT_EQ(failed.failed_inputs, QStringList{folder_named_wav}) << failing.text().toStdString();
    EXPECT_EQ(failed.reasons.at(folder_named_wav), QStringLiteral("not a regular file"));
}

// A file that is not audio, first in a run that trims, is named with what
// is wrong with it, not with the stage that met it first.
TEST_F(AlbumRun, AnUnreadableInputIsNamedWithItsCause)
{
    const QString broken = album.filePath(QStringLiteral("0 broken.wav"));
    ASSERT_TRUE(write_bytes(broken, "RIFF0000WAVEnot really"));
    host.options.silence_trimming = true;
    host.options.save_log = false;
    const RunOutcome outcome = process_files({broken, wav(QStringLiteral("a.wav"))}, host);

    ASSERT_EQ(outcome.failed_inputs, QStringList{broken}) << host.text().toStdString();
    const QString reason = outcome.reasons.at(broken);
    EXPECT_TRUE(reason.startsWith(QStringLiteral("not a readable audio file: "))) << reason.toStdString();
    EXPECT_GT(reason.size(), QStringLiteral("not a readable audio file: ").size()) << "the cause itself";
    EXPECT_TRUE(describe_ending(outcome).text.contains(QStringLiteral("Not written: 0 broken.wav (") + reason + ')'));
    EXPECT_FALSE(reason.contains(QStringLiteral("silence trimming")));
}

// A cancel while the files are saved, once they are saved (before the ALAC
// pass), or during the ALAC or CD pass: the step under way finishes, nothing
// later starts, and nothing is left under a staging name. One worker, so
// that at most one step is under way.
TEST_F(AlbumRun, CancellationAtTheLaterCheckPoints)
{
    // The CD copies are made beside the ALAC pass, their lines kept until
    // its lines are out: each pass's own check points are seen with the
    // other off; with both on, a cancel in the ALAC pass stops it, whatever
    // the CD copies beside it had made by then.
    const struct {
        const char* when;
        bool alac;
        bool cd;
        int least_unified;
        int most_unified;
        int most_m4a;
        int most_cd;
    } cases[] = {
        {"Saving files...", true, true, 1, 2, 0, 0},
        {"Main LUFS processing completed successfully.", true, true, 6, 6, 0, 0},
        {"Converting to ALAC...", true, false, 6, 6, 2, 0},
        {"Converting to ALAC...", true, true, 6, 6, 2, 6},
        {"Converting to CD format...", false, true, 6, 6, 0, 2},
    };
    QStringList inputs;
    for (int i = 0; i < 6; ++i)
        inputs << wav(QStringLiteral("t%1.wav").arg(i), -10.0 - i);
    const QDir out(album.filePath(QStringLiteral("output_unified")));
    auto count = [&](const QString& pattern) {
        int n = 0;
        QDirIterator it(out.path(), {pattern}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        for (; it.hasNext(); it.next())
            ++n;
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        QDir(out).removeRecursively();
        RecordingHost cancelling;
        cancelling.options = host.options;
        cancelling.options.alac_conversion = c.alac;
        cancelling.options.cd_format = c.cd;
        cancelling.options.max_workers = 1;
        cancelling.cancel_when = [&c](const QString& log) { return log.contains(QString::fromUtf8(c.when)); };

        const RunOutcome outcome = process_files(inputs, cancelling);
        const QString text = cancelling.text();
        EXPECT_EQ(outcome.ending, RunOutcome::Ending::Cancelled);
        EXPECT_TRUE(text.endsWith(QStringLiteral("\n=== Processing cancelled ===\n"))) << text.toStdString();
        EXPECT_GE(count(QStringLiteral("*_unified.wav")), c.least_unified);
        EXPECT_LE(count(QStringLiteral("*_unified.wav")), c.most_unified);
        EXPECT_LE(count(QStringLiteral("*.m4a")), c.most_m4a);
        EXPECT_LE(count(QStringLiteral("*_unified_cd.wav")), c.most_cd);
        if (c.most_m4a == 0) {
            EXPECT_FALSE(text.contains(QStringLiteral("Converting to ALAC")));
        }
        if (c.alac && c.cd && c.most_m4a > 0) {
            EXPECT_TRUE(text.contains(QStringLiteral("ALAC conversion cancelled by user"))) << text.toStdString();
        }
        if (c.most_cd == 0) {
            EXPECT_FALSE(out.exists(QStringLiteral("output_cd44")));
        }
        EXPECT_EQ(count(QStringLiteral("*.part")), 0);
        EXPECT_TRUE(log_files().isEmpty());
        EXPECT_TRUE(temp_root_is_empty());
    }
}

// The window's values yield to a settings file beside the program, and the
// options block shows what the run used; the ceiling is read from the files.
TEST_F(AlbumRun, TheOptionsBlockShowsTheValuesTheRunUses)
{
    // The settings file gives the ceiling and the iterations but no worker count, so -4.0 and 3
    // replace the host's values while its single worker stays in force.
    ASSERT_TRUE(write_bytes(QDir(program_root.path()).filePath(QStringLiteral("tonvale.yaml")),
                            "processing:\n  target_tp_db: -4.0\n  max_iterations: 3\n"));
    host.options.target_tp = -1.0;
    host.options.max_workers = 1;
    const RunOutcome outcome = process_files({wav(QStringLiteral("a.wav"), -6), wav(QStringLiteral("b.wav"), -16)}, host);
    ASSERT_TRUE(outcome.unified_files_written);
    const QString text = host.text();
    EXPECT_TRUE(text.contains(QStringLiteral("  Target True Peak: -4.0 dB\n  Max Iterations: 3\n  Max Workers: 1\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Saving files... (Parallel: 1 threads)")));
    double loudest = -100.0;
    for (const char* name : {"a_unified.wav", "b_unified.wav"}) {
        const QString path = album.filePath(QStringLiteral("output_unified/") + QLatin1String(name));
        const auto info = read_sound_file_info(path).info;
        ASSERT_TRUE(info.has_value());
        const auto measured = measure_wav_file_as_is(path, *info);
        ASSERT_TRUE(measured && measured->measurement) << name;
        loudest = std::max(loudest, measured->measurement->true_peak_db);
    }
    // The louder file must end close to the -4.0 of the settings file, with 0.05 dB allowed above
    // it; a run that aimed at the host's -1.0 would come out about 3 dB too loud. The lower bound
    // catches a run that turned the album down too far. The quieter file may lie below it.
    EXPECT_LE(loudest, -3.95);
    EXPECT_GE(loudest, -4.6);
}

// Two runs that end in the same second keep a log each.
TEST_F(AlbumRun, EveryRunKeepsItsOwnLogFile)
{
    const QString input = wav(QStringLiteral("a.wav"));
    const QDir out(album.filePath(QStringLiteral("output_unified")));
    ASSERT_TRUE(out.mkpath(QStringLiteral(".")));
    // The names of the next minute are taken already, as if by runs ending then.
    const QDateTime now = QDateTime::currentDateTime();
    // The run must end within the minute that begins at now, because the clash depends on its log
    // name being taken. One name per second covers each moment at which it can end.
    for (int second = 0; second < 60; ++second)
        ASSERT_TRUE(write_bytes(out.filePath(processing_log_name(now.addSecs(second))), "earlier run"));

    const RunOutcome outcome = process_files({input}, host);
    ASSERT_TRUE(outcome.log_file.has_value());
    EXPECT_TRUE(outcome.log_file->endsWith(QStringLiteral("_2.txt"))) << outcome.log_file->toStdString();
    // The 60 files placed beforehand and the one of this run.
    EXPECT_EQ(log_files().size(), 61);
    QFile log(*outcome.log_file);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().endsWith("=== All processing completed ==="));
    for (const QString& name : log_files()) {
        // The earlier logs must still have the size of their short text, so none was overwritten
        // or appended to.
        if (!name.endsWith(QStringLiteral("_2.txt"))) {
            EXPECT_EQ(QFileInfo(out.filePath(name)).size(), qint64(qstrlen("earlier run"))) << name.toStdString();
        }
    }
}

TEST_F(AlbumRun, MissingFfmpegTakesTheErrorPathOrFailsEveryConversion)
{
    NoFfmpegAnywhere nowhere;
    const QString wav_input = wav(QStringLiteral("only.wav"));
    RunOutcome outcome = process_files({wav_input}, host);
    EXPECT_EQ(outcome.ending, RunOutcome::Ending::Failed);
    EXPECT_TRUE(host.text().contains(QStringLiteral(
        "\nError during processing:\nFFmpeg requirement not met: FFmpeg not installed\n"
        "Please install FFmpeg with ebur128 filter support.\n")))
        << host.text().toStdString();
    EXPECT_EQ(host.statuses, QStringList{QStringLiteral("Error")});
    EXPECT_EQ(host.completions, 1);
    ASSERT_EQ(host.messages.size(), 1);
    EXPECT_TRUE(host.messages[0].startsWith(
        QStringLiteral("error|Processing Error|An error occurred:\nFFmpeg requirement not met: FFmpeg not installed")));
    EXPECT_TRUE(log_files().isEmpty());

    // FLAC bytes that no FFmpeg can decode here: every conversion fails and
    // the run ends as completed, without an engine. (The folder that stands
    // for "no FFmpeg anywhere" lives in the temporary folder too.)
    const QStringList before = QDir(temp_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QString fake = album.filePath(QStringLiteral("lost.flac"));
    ASSERT_TRUE(write_bytes(fake, "fLaC not really"));
    RecordingHost flac_host;
    flac_host.options = host.options;
    outcome = process_files({fake}, flac_host);
    EXPECT_EQ(outcome.ending, RunOutcome::Ending::Completed);
    EXPECT_FALSE(outcome.unified_files_written);
    const QString text = flac_host.text();
    EXPECT_TRUE(text.contains(QStringLiteral("  Failed to convert: lost.flac\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("Processing Options")));
    EXPECT_TRUE(text.contains(QStringLiteral("\n=== Processing completed with problems ===\nNo track written: no input "
                                             "could be converted: FFmpeg, which converts FLAC and M4A files, was not "
                                             "found.\n  Not written: lost.flac (could not be converted: FFmpeg was not found).\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nWarning: Could not save log file: ")));
    EXPECT_EQ(QDir(temp_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

// Every WAV output names the speakers its input names: 7.1 stays 7.1 (not
// the "wide" variant), 4.0 stays 4.0 (not quad), 2.1 keeps its layout at all.
// An M4A copy plays every channel from the speaker it had: ALAC's layouts
// (5.1 with side or back surrounds alike, 4.0) are kept channel for channel;
// 2.1 and 7.1, which ALAC has no layout for, get no copy and a line saying so.
TEST_F(AlbumRun, ChannelLayoutsReachEveryOutput)
{
    host.options.silence_trimming = true;
    host.options.alac_conversion = true;
    host.options.cd_format = true;
    host.options.save_log = false;
    // Not the CD rate, so the CD copies have to pass through resampling with their channel layout
    // intact.
    const int rate = 48000;
    const struct {
        const char* name;
        std::vector<int> speakers;
        const char* alac;  // channels and layout of the M4A copy; nullptr: none
    } layouts[] = {
        {"7.1",
         {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT,
          SF_CHANNEL_MAP_REAR_RIGHT, SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT},
         nullptr},
        {"5.1",
         {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT,
          SF_CHANNEL_MAP_REAR_RIGHT},
         "6,5.1"},
        {"5.1(side)",
         {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_SIDE_LEFT,
          SF_CHANNEL_MAP_SIDE_RIGHT},
         "6,5.1"},
        {"4.0", {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_REAR_CENTER}, "4,4.0"},
        {"2.1", {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_LFE}, nullptr},
    };
    QStringList inputs;
    for (const auto& layout : layouts) {
        // Silence, then a tone of its own in each channel (trimmed, resampled
        // for the CD copy, encoded): a channel on another speaker shows in
        // its frequency.
        const int channels = static_cast<int>(layout.speakers.size());
        // Begins with rate * channels zeros, which is one second of silence for the trimming to
        // remove. The loop then appends two seconds of interleaved samples in which channel c has
        // a tone of 100 * (c + 1) Hz, so 7.1 runs from 100 to 800 Hz.
        std::vector<float> samples(static_cast<size_t>(rate * channels), 0.0f);
        for (int i = 0; i < 2 * rate; ++i)
            for (int c = 0; c < channels; ++c)
                samples.push_back(static_cast<float>(0.2 * std::sin(2 * M_PI * (100.0 * (c + 1)) * i / rate)));
        const QString path = album.filePath(QStringLiteral("%1.wav").arg(QString::fromLatin1(layout.name)));
        QString error;
        // The WAVEX format has room for a speaker mask, which a plain WAV header lacks; without it
        // 5.1 and 5.1(side) could not be told apart.
        auto writer = SoundFileWriter::create(path, rate, channels, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, PeakChunk::Omit,
                                              &error, layout.speakers);
        ASSERT_TRUE(writer) << error.toStdString();
        ASSERT_EQ(writer->write(SampleBlock{std::span<const float>(samples), channels}), QString());
        ASSERT_EQ(writer->close(), QString());
        inputs << path;
    }
    const RunOutcome outcome = process_files(inputs, host);
    ASSERT_TRUE(outcome.unified_files_written) << host.text().toStdString();

    auto probe = [](const QString& path, const char* entries) {
        const ProcessResult run = run_process(
            QStringLiteral("ffprobe"),
            {"-v", "error", "-select_streams", "a", "-show_entries", entries, "-of", "csv=p=0", path}, 60);
        return QString::fromUtf8(run.standard_output.trimmed());
    };
    // The tone of each channel, by its zero crossings over the first second.
    auto tones = [&](const QString& path, int channels) {
        // Decodes the first second to interleaved 32-bit floats, whatever the container, so that
        // M4A and WAV can be compared in the same form.
        const ProcessResult run = run_process(QStringLiteral("ffmpeg"),
                                              {"-v", "error", "-i", path, "-t", "1", "-f", "f32le", "-c:a", "pcm_f32le", "-"}, 60);
        std::vector<float> x(static_cast<size_t>(run.standard_output.size()) / sizeof(float));
        std::memcpy(x.data(), run.standard_output.constData(), x.size() * sizeof(float));
        std::vector<int> hz;
        for (int c = 0; c < channels; ++c) {
            int crossings = 0;
            // Starts at the second frame, so that the sample one frame back always exists, and
            // steps by whole frames to stay in one channel.
            for (size_t i = static_cast<size_t>(c + channels); i < x.size(); i += static_cast<size_t>(channels))
                crossings += (x[i] < 0) != (x[i - static_cast<size_t>(channels)] < 0);
            // A sine crosses zero twice per period: 300 Hz gives about 600 crossings in a second,
            // 600 / 200 is 3, and the result is 300. Rounding absorbs a few crossings gained or
            // lost at the edges.
            hz.push_back(static_cast<int>(std::lround(crossings / 200.0)) * 100);
        }
        return hz;
    };
    const QDir out(album.filePath(QStringLiteral("output_unified")));
    const QString text = host.text();
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const QString name = QString::fromLatin1(layout.name);
        const QString unified = out.filePath(name + QStringLiteral("_unified.wav"));
        EXPECT_EQ(probe(unified, "stream=channel_layout"), name);
        EXPECT_EQ(probe(out.filePath(QStringLiteral("output_cd44/") + name + QStringLiteral("_unified_cd.wav")),
                        "stream=channel_layout"),
                  name);
        const QString m4a = out.filePath(QStringLiteral("alac/") + name + QStringLiteral(".m4a"));
        if (layout.alac) {
            EXPECT_EQ(probe(m4a, "stream=channels,channel_layout"), QString::fromLatin1(layout.alac));
            const int channels = static_cast<int>(layout.speakers.size());
            // The layout name alone is not enough, since 5.1(side) is labelled 5.1 in the M4A
            // file. Equal tones in equal order show that no channel was swapped on the way.
            EXPECT_EQ(tones(m4a, channels), tones(unified, channels));
        } else {
            EXPECT_FALSE(QFileInfo::exists(m4a));
            EXPECT_TRUE(text.contains(QStringLiteral("    [ALAC] Skipped ") + name + QStringLiteral("_unified.wav: ALAC has no ")
                                      + name + QStringLiteral(" layout; the unified WAV keeps it\n")))
                << text.toStdString();
        }
    }
    // The two skipped layouts are counted apart from the three conversions and are not reported as
    // failures.
    EXPECT_TRUE(text.contains(QStringLiteral("\nSuccessfully converted 3 files with metadata preservation\n"
                                             "[ALAC] Skipped (no ALAC layout for their channels): 2 files\n")));
}
