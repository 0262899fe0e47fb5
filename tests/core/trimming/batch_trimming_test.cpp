/*
 * Checks how a batch of files is trimmed: which thread does the work, in what order results are
 * counted, how output names and folders are chosen, and what survives a failure or a cancellation.
 * The recording sink ties this together, since it stores each printed message with its thread and
 * can block one worker until others have been taken. Tests build padded tones or unreadable files
 * in a temporary folder, run the batch, then compare its lists with the printed lines. Where a
 * test runs several batches, it notes the line count beforehand and looks at the new lines only.
 */
#include "trimming/batch_trimming.h"

#include "base/audio_file.h"
#include "base/output_sink.h"
#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Keeps every message with the thread that printed it. It can hold back a
// message that contains `held` until some other message containing `until`
// has been printed: a way to make one pool task finish last without timing.
class RecordingSink : public OutputSink {
public:
    // The thread is the one that called `write`, which lets a test tell pool output from output of
    // the calling thread.
    struct Message {
        QString text;
        std::thread::id thread;
    };

    // Call it before the batch starts. An empty `held` turns the holding off.
    void hold(const QString& held, const QString& until)
    {
        std::lock_guard lock(_mutex);
        _held = held;
        _until = until;
    }

    void write(const QString& text) override
    {
        std::unique_lock lock(_mutex);
        // The empty check is needed because every string contains the empty string. Waiting
        // releases the mutex, so other threads can go on printing, and the condition looks at all
        // text so far, which allows `until` to span several messages. After the time limit the
        // held message is recorded anyway.
        if (!_held.isEmpty() && text.contains(_held))
            // The limit only keeps a broken test from hanging.
            _printed.wait_for(lock, std::chrono::seconds(60), [&] { return _text.contains(_until); });
        _text += text;
        _messages.push_back({text, std::this_thread::get_id()});
        // Wakes a held writer after the text has grown, so that it tests its condition against the
        // new state.
        _printed.notify_all();
    }

    QString text() const
    {
        std::lock_guard lock(_mutex);
        return _text;
    }
    // Empty lines are dropped, so indices count printed lines with content. The list is built from
    // a copy taken under the lock.
    QStringList lines() const { return text().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    std::vector<Message> messages() const
    {
        std::lock_guard lock(_mutex);
        return _messages;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _printed;
    QString _text;
    std::vector<Message> _messages;
    QString _held;
    QString _until;
};

class BatchTrimming : public ::testing::Test {
protected:
    // The folder is declared first and so removed last, after the sink override has ended.
    QTemporaryDir dir;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    ScopedOutputSink scope{sink};

    // 0.5 s of silence, 1 s of tone, 2 s of silence at 48 kHz: 0.25 s come
    // off the head and 1.05 s off the tail.
    QString padded_tone(const QString& name)
    {
        // The file has 24000 + 48000 + 96000 = 168000 samples, or 3.5 s. The cut keeps samples
        // 12000 to 117600, which makes 105600 samples or 2.2 s.
        std::vector<float> samples(24000, 0.0f);
        const auto tone = sine_samples({.peak_dbfs = -6, .seconds = 1, .sample_rate = 48000, .channels = 1});
        samples.insert(samples.end(), tone.begin(), tone.end());
        samples.resize(samples.size() + 96000, 0.0f);
        const QString path = dir.filePath(name);
        EXPECT_TRUE(write_samples_wav(path, samples, 1, 48000, SF_FORMAT_PCM_16));
        return path;
    }

    QString garbage(const QString& name)
    {
        // 64 equal bytes carry no sound file header, so the trimmer fails when it opens the file.
        const QString path = dir.filePath(name);
        EXPECT_TRUE(write_bytes(path, QByteArray(64, 'x')));
        return path;
    }

    // Builds the expected path only; it does not check that the file exists.
    QString trimmed(const QString& name) const { return dir.filePath(QStringLiteral("trimmed/") + name); }
};

// 1.30 s of the 3.5 s of a padded tone is 37.1 %.
const QString PADDED_TONE_REMOVED = QStringLiteral("    Removed: Head 0.25s + Tail 1.05s = 1.30s (37.1%)");

std::int64_t frames_of(const QString& path)
{
    const auto info = read_sound_file_info(path).info;
    // -1 stands for an unreadable file and cannot be mistaken for a real frame count.
    return info ? info->frames : -1;
}

}  // namespace

TEST_F(BatchTrimming, OneFileRunsOnTheCallingThread)
{
    const QString input = padded_tone(QStringLiteral("only.wav"));
    const SilenceTrimmer trimmer({}, true);
    // Four workers and the parallel flag are given on purpose: with a single input the batch must
    // still stay on the calling thread.
    const TrimBatch batch = trimmer.process_files({input}, dir.filePath(QStringLiteral("trimmed")), 4, true);

    const QString output = trimmed(QStringLiteral("only_trimmed.wav"));
    EXPECT_EQ(batch.trimmed_files, QStringList{output});
    // The pairs run from output to input. The extra parentheses keep the commas inside the braces
    // from splitting the macro's arguments.
    EXPECT_EQ(batch.metadata_mapping, (MetadataMapping{{output, input}}));
    ASSERT_EQ(batch.trim_stats.size(), 1u);
    const TrimStat& stat = batch.trim_stats[0];
    EXPECT_EQ(stat.filename, QStringLiteral("only.wav"));
    EXPECT_EQ(stat.input_path, input);
    EXPECT_EQ(stat.output_path, output);
    EXPECT_DOUBLE_EQ(stat.original_duration, 3.5);
    EXPECT_DOUBLE_EQ(stat.new_duration, 2.2);
    EXPECT_DOUBLE_EQ(stat.head_removed, 0.25);
    EXPECT_DOUBLE_EQ(stat.tail_removed, 1.05);
    EXPECT_EQ(frames_of(output), 105600);

    // The trimmer's own verbose lines show it ran here, not in a pool task.
    const QStringList lines = sink->lines();
    // Stops the test here if lines are missing, since the indexing below would go out of range.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.first(), QStringLiteral("  [1/1] only.wav"));
    EXPECT_EQ(lines[1], QStringLiteral("    Preserved format: WAV, PCM_16, 48000 Hz"));
    EXPECT_EQ(lines.last(), PADDED_TONE_REMOVED);
    for (const auto& message : sink->messages())
        EXPECT_EQ(message.thread, std::this_thread::get_id()) << message.text.toStdString();
}

TEST_F(BatchTrimming, PoolCountsInCompletionOrderAndSequentialInListOrder)
{
    // A cannot be read while B and C can, so one batch shows how failures and successes are
    // counted together.
    const QStringList inputs{garbage(QStringLiteral("A.wav")), padded_tone(QStringLiteral("B.wav")),
                             padded_tone(QStringLiteral("C.wav"))};
    const QStringList taken{trimmed(QStringLiteral("B_trimmed.wav")), trimmed(QStringLiteral("C_trimmed.wav"))};
    const SilenceTrimmer trimmer;

    // A's task is held until B and C have both been taken, so it is listed
    // first but finishes last.
    sink->hold(QStringLiteral("Silence trimming failed"), QStringLiteral("  [2/3] C.wav\n") + PADDED_TONE_REMOVED);
    const TrimBatch pool = trimmer.process_files(inputs, dir.filePath(QStringLiteral("trimmed")), 2, true);
    // A failed input leaves no entry in any of the three lists, so their positions match the
    // successful files and not the input list.
    EXPECT_EQ(pool.trimmed_files, taken);
    EXPECT_EQ(pool.metadata_mapping, (MetadataMapping{{taken[0], inputs[1]}, {taken[1], inputs[2]}}));
    ASSERT_EQ(pool.trim_stats.size(), 2u);
    EXPECT_EQ(pool.trim_stats[0].filename, QStringLiteral("B.wav"));
    QStringList lines = sink->lines();
    ASSERT_EQ(lines.size(), 7) << sink->text().toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("  [1/3] B.wav"));
    EXPECT_EQ(lines[1], PADDED_TONE_REMOVED);
    EXPECT_EQ(lines[2], QStringLiteral("  [2/3] C.wav"));
    EXPECT_EQ(lines[3], PADDED_TONE_REMOVED);
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("    Error: Silence trimming failed - Error opening '")));
    EXPECT_EQ(lines[5], QStringLiteral("        Warning: A.wav - Silence trimming process failed"));
    // The counter covers finished files, failed ones included, so A still gets number 3 of 3.
    EXPECT_EQ(lines[6], QStringLiteral("  [3/3] A.wav"));
    const auto messages = sink->messages();
    // The error comes from a pool thread and the counter line from the calling thread. The indices
    // agree with those of `lines` as long as every line is printed by a write of its own.
    EXPECT_NE(messages[4].thread, std::this_thread::get_id());
    EXPECT_EQ(messages[6].thread, std::this_thread::get_id());

    sink->hold({}, {});
    const qsizetype before = sink->lines().size();
    // Writes to the folder that already holds the pool's results. The same output names are
    // expected again, so files left by an earlier batch do not lead to numbered names.
    const TrimBatch sequential = trimmer.process_files(inputs, dir.filePath(QStringLiteral("trimmed")), 2, false);
    EXPECT_EQ(sequential.trimmed_files, taken);
    lines = sink->lines().mid(before);
    // One line fewer than in the pool run: the sequential run prints the error of A but no further
    // warning that the process failed.
    ASSERT_EQ(lines.size(), 6) << sink->text().toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("  [1/3] A.wav"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("    Error: Silence trimming failed - ")));
    EXPECT_EQ(lines[2], QStringLiteral("  [2/3] B.wav"));
    EXPECT_EQ(lines[4], QStringLiteral("  [3/3] C.wav"));
    EXPECT_EQ(lines[5], PADDED_TONE_REMOVED);
}

TEST_F(BatchTrimming, CancellationKeepsOnlyTheResultsTakenBeforeIt)
{
    const QStringList inputs{padded_tone(QStringLiteral("1.wav")), padded_tone(QStringLiteral("2.wav")),
                             padded_tone(QStringLiteral("3.wav"))};
    for (const bool parallel : {true, false}) {
        SCOPED_TRACE(parallel ? "pool" : "sequential");
        const qsizetype before = sink->lines().size();
        int calls = 0;
        // Answers yes to the second question only, so the batch has to stop at the first yes and
        // not ask again. The counter is a plain int, which requires that the callback is not
        // called from two threads at once.
        const SilenceTrimmer trimmer({}, false, [&] { return ++calls == 2; });
        const TrimBatch batch = trimmer.process_files(inputs, dir.filePath(QStringLiteral("trimmed")), 2, parallel);

        const QStringList lines = sink->lines().mid(before);
        // The counter line and the result of one file, then the notice of the cancellation.
        ASSERT_EQ(lines.size(), 3) << sink->text().toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("  [1/3] ")));
        EXPECT_EQ(lines[2], QStringLiteral("  Silence trimming cancelled by user"));
        ASSERT_EQ(batch.trimmed_files.size(), 1);
        ASSERT_EQ(batch.metadata_mapping.size(), 1u);
        // In the pool any of the three files may be taken first, so the name is read from the
        // printed line. The prefix "  [1/3] " is 8 characters long.
        EXPECT_EQ(QFileInfo(batch.metadata_mapping[0].second).fileName(), lines[0].mid(8));
        if (!parallel) {
            EXPECT_EQ(batch.trimmed_files[0], trimmed(QStringLiteral("1_trimmed.wav")));
        }
    }
}

TEST_F(BatchTrimming, InputsOfOneNameGetTrimmedFilesOfTheirOwn)
{
    // Three songs of one name and different lengths, sounding to their end:
    // each trimmed file must hold its own input, whole.
    const std::pair<const char*, int> songs[] = {{"a/Song.wav", 1}, {"b/Song.wav", 2}, {"c/song.wav", 3}};
    QStringList inputs;
    // Lengths differ per input, so an output that was overwritten or paired with the wrong input
    // shows a wrong frame count.
    std::map<QString, std::int64_t> expected_frames;
    for (const auto& [name, seconds] : songs) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        // The subfolders a, b and c do not exist yet, and writing the file would fail without
        // them.
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(write_sine_wav(path, {.peak_dbfs = -6, .seconds = double(seconds), .channels = 1}));
        inputs << path;
        expected_frames[path] = seconds * 48000;
    }
    // Names are compared without regard to case: song.wav counts as the third of its name and gets
    // _3, though its own spelling is kept. Otherwise Song_trimmed.wav and song_trimmed.wav would
    // be one file on a file system that ignores case.
    EXPECT_EQ(trimmed_paths_for(inputs, QStringLiteral("/t")),
              (QStringList{QStringLiteral("/t/Song_trimmed.wav"), QStringLiteral("/t/Song_trimmed_2.wav"),
                           QStringLiteral("/t/song_trimmed_3.wav")}));

    const TrimBatch batch = SilenceTrimmer().process_files(inputs, dir.filePath(QStringLiteral("trimmed")), 2, true);
    ASSERT_EQ(batch.metadata_mapping.size(), 3u) << sink->text().toStdString();
    QStringList outputs;
    for (const auto& [output, input] : batch.metadata_mapping) {
        EXPECT_EQ(frames_of(output), expected_frames[input]) << input.toStdString();
        outputs << output;
    }
    outputs.removeDuplicates();
    // Three outputs must remain after removing duplicates, so no two inputs shared a path.
    EXPECT_EQ(outputs.size(), 3);
}

TEST_F(BatchTrimming, APlainFileNamedTrimmedSendsTheFilesToAPrivateFallback)
{
    ASSERT_TRUE(write_bytes(dir.filePath(QStringLiteral("trimmed")), "not a folder"));
    const QString input = padded_tone(QStringLiteral("x.wav"));
    const TrimBatch batch = SilenceTrimmer().process_files({input}, dir.filePath(QStringLiteral("trimmed")));
    // The fallback lies outside the fixture's folder, so nothing else would remove it. As a
    // destructor this also runs when an ASSERT below leaves the test early.
    struct RemoveAfterwards {
        QString path;
        ~RemoveAfterwards() { QDir(path).removeRecursively(); }
    } remove{batch.trimmed_dir};

    const QFileInfo fallback(batch.trimmed_dir);
    EXPECT_EQ(fallback.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    EXPECT_TRUE(fallback.fileName().startsWith(QStringLiteral("audio_trimmed_"))) << batch.trimmed_dir.toStdString();
    // The temporary folder may be shared by all users of the machine, so the group must have no
    // read access and others neither read nor write access.
    EXPECT_EQ(fallback.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    EXPECT_EQ(batch.trimmed_files, QStringList{QDir(batch.trimmed_dir).filePath(QStringLiteral("x_trimmed.wav"))});
    // `value(0)` gives an empty path for an empty list, so a failed batch ends in a mismatch with
    // -1 and not in an invalid access.
    EXPECT_EQ(frames_of(batch.trimmed_files.value(0)), 105600);

    const QStringList lines = sink->lines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("    Warning: Directory creation error - ")));
    EXPECT_EQ(lines[1], QStringLiteral("    Trying alternative path..."));
    EXPECT_EQ(lines[2], QStringLiteral("    Alternative directory: ") + batch.trimmed_dir);
}

TEST_F(BatchTrimming, ANewFolderNeverReusesWhatStandsThere)
{
    // The parent folder is missing too, so the call has to create the whole path. A free path is
    // returned unchanged, without a suffix.
    const QString free = dir.filePath(QStringLiteral("free/trimmed"));
    EXPECT_EQ(create_trimmed_dir(free, TrimDirMode::new_folder), free);
    EXPECT_TRUE(QFileInfo(free).isDir());

    const QString users = dir.filePath(QStringLiteral("users/trimmed"));
    ASSERT_TRUE(QDir().mkpath(users));
    ASSERT_TRUE(write_bytes(users + QStringLiteral("/mine.wav"), "keep"));
    const QString blocked = dir.filePath(QStringLiteral("blocked/trimmed"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(blocked).absolutePath()));
    ASSERT_TRUE(write_bytes(blocked, "a file"));
    // Covers both ways a path can be taken, by a folder with content and by a plain file. In
    // either case a new empty folder with a suffix after an underscore is expected beside it.
    for (const QString& taken : {users, blocked}) {
        const QString made = create_trimmed_dir(taken, TrimDirMode::new_folder);
        EXPECT_TRUE(made.startsWith(taken + QLatin1Char('_'))) << made.toStdString();
        EXPECT_TRUE(QFileInfo(made).isDir());
        EXPECT_TRUE(QDir(made).isEmpty());
    }
    // The existing folder must be left as it was, with its one file and nothing added.
    EXPECT_EQ(QDir(users).entryList(QDir::Files), QStringList{QStringLiteral("mine.wav")});
    EXPECT_EQ(sink->text(), QString());
}
