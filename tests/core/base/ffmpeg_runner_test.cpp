/*
 * Runs small shell scripts, written into a temporary directory for each test, through the process
 * runner and checks the status, exit code and output that come back. Two tests end a child early,
 * one by its time limit and one by a stop from another thread, then ask the system whether the
 * processes are gone. The rest cover the lookup of the ffmpeg path, programs that cannot be
 * started and the decoding of output bytes.
 */
#include "base/ffmpeg_runner.h"

#include "support/ffmpeg_fixtures.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cerrno>
#include <thread>

using namespace tonvale;
using namespace tonvale::testing;

TEST(FfmpegPath, PrefersTheExeThenThePlainNameBesideTheProgramThenTheSearchPath)
{
    QTemporaryDir dir;
    ScopedProgramDirectory program_dir(dir.path());
    EXPECT_EQ(get_ffmpeg_path(), QStringLiteral("ffmpeg"));

    const QString plain = write_script(dir.path(), QStringLiteral("ffmpeg"), QStringLiteral("exit 0"));
    EXPECT_EQ(get_ffmpeg_path(), plain);

    // The plain file still exists here, so this result shows precedence and not just presence.
    const QString exe = write_script(dir.path(), QStringLiteral("ffmpeg.exe"), QStringLiteral("exit 0"));
    EXPECT_EQ(get_ffmpeg_path(), exe);
}

TEST(ProcessRunner, CapturesBothStreamsInFullAndTheExitStatus)
{
    QTemporaryDir dir;
    // About 1 MiB on standard error: nothing may be lost or block the child.
    const QString script = write_script(dir.path(), QStringLiteral("noisy"),
        QStringLiteral("printf 'out %s' \"$1\"\n"
                       "i=0; while [ $i -lt 16384 ]; do echo "
                       "'0123456789012345678901234567890123456789012345678901234567890123' >&2; i=$((i+1)); done\n"
                       "exit 3"));
    // The argument holds spaces and non-ASCII text; the script prints only "$1", so a split
    // argument would come back as "out a".
    const ProcessResult run = run_process(script, {QStringLiteral("a b 日本")}, 30);
    EXPECT_EQ(run.status, RunStatus::Finished);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_FALSE(run.succeeded());
    EXPECT_EQ(decode_output(run.standard_output), QStringLiteral("out a b 日本"));
    // Each echoed line is 64 digits and a newline, 65 bytes, so 16384 lines make 1064960 bytes.
    EXPECT_EQ(run.standard_error.size(), 16384 * 65);
}

TEST(ProcessRunner, TimeoutKillsAndReapsTheChild)
{
    QTemporaryDir dir;
    const QString pid_file = dir.filePath(QStringLiteral("pid"));
    // exec puts sleep in the shell's place under the same process id, so the id in the file is
    // that of the process still running at the time limit.
    const QString script = write_script(dir.path(), QStringLiteral("slow"),
                                        QStringLiteral("echo $$ > '%1'\nexec sleep 30").arg(pid_file));
    const ProcessResult run = run_process(script, {}, 1);
    EXPECT_EQ(run.status, RunStatus::TimedOut);

    QFile file(pid_file);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t pid = file.readAll().trimmed().toInt();
    // Text that is no number parses as 0, and kill(0, 0) would ask about the test's own process
    // group.
    ASSERT_GT(pid, 0);
    errno = 0;
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still does, so ESRCH shows that it was reaped too.
    EXPECT_EQ(::kill(pid, 0), -1) << "the child outlived its time limit";
    EXPECT_EQ(errno, ESRCH);
}

// A child that is a wrapper script hands the work to children of its own;
// ending it (a stop, as a time-out does) ends them too, not just the script.
TEST(ProcessRunner, EndingAChildEndsTheChildrenOfAWrapperToo)
{
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("sleeper"));
    // The sleepers are copies of `sleep` under a name of this test's own,
    // so that no other process is mistaken for them.
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), marker));
    const QString script = write_script(
        dir.path(), QStringLiteral("wrapper"),
        QStringLiteral("for i in 1 2 3; do '%1' 3600 & done\ntouch '%1.started'\nwait").arg(marker));
    ProcessResult run;
    // The 600 second limit lies far beyond the wait of about a minute below, so the run should end
    // by the stop and not by a time-out.
    std::thread waiting([&] { run = run_process(script, {}, 600); });
    // Stopped once its children run.
    for (int i = 0; i < 60000 && !QFileInfo::exists(marker + QStringLiteral(".started")); ++i)
        QThread::msleep(1);
    stop_child_processes();
    // The other thread writes run, so it is read only after the join. The ASSERT also has to come
    // later: returning with the thread unjoined would terminate the program.
    waiting.join();
    allow_child_processes();
    EXPECT_EQ(run.status, RunStatus::Stopped);
    ASSERT_TRUE(QFileInfo::exists(marker + QStringLiteral(".started")));
    EXPECT_TRUE(processes_gone({marker})) << "the wrapper's children outlived it";
}

TEST(ProcessRunner, MissingAndUnstartableExecutablesAreToldApart)
{
    QTemporaryDir dir;
    EXPECT_EQ(run_process(dir.filePath(QStringLiteral("absent")), {}, 5).status, RunStatus::NotFound);
    {
        // With the empty directory as the whole search path, an ffmpeg installed on the machine
        // cannot be found.
        ScopedEnvironmentVariable path("PATH", dir.path());
        EXPECT_EQ(run_process(QStringLiteral("ffmpeg"), {}, 5).status, RunStatus::NotFound);
    }

    // This file exists but is created without execute permission, which sets it apart from the
    // absent one above.
    const QString not_executable = dir.filePath(QStringLiteral("plain"));
    QFile file(not_executable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.close();
    const ProcessResult run = run_process(not_executable, {}, 5);
    EXPECT_EQ(run.status, RunStatus::FailedToStart);
    EXPECT_FALSE(run.error_text.isEmpty());
}

TEST(ProcessRunner, InvalidUtf8BecomesReplacementCharacters)
{
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each byte gives a replacement character of its
    // own.
    EXPECT_EQ(decode_output(QByteArray("ok \xff\xfe end")), QStringLiteral("ok \uFFFD\uFFFD end"));
    EXPECT_EQ(decode_output(QByteArray("caf\xc3\xa9")), QStringLiteral("café"));
}
