#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <vector>

using namespace tonvale::testing;

namespace {


// Every file and folder under `root`, relative to it.
QStringList everything_under(const QString& root)
{
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    // Relative paths keep the listing independent of where the temporary directory lies, and the
    // sort is needed because QDirIterator promises no order; without it two equal trees could
    // compare unequal.
    while (it.hasNext())
        found << QDir(root).relativeFilePath(it.next());
    found.sort();
    return found;
}

// The window's surroundings in a test: temporary, settings and runtime
// folders of its own, an offscreen display.
QProcessEnvironment window_environment(const QTemporaryDir& temp_root, const QTemporaryDir& config_home,
                                       const QTemporaryDir& runtime)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temp_root.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

// SIGTERM or SIGHUP closes the window as its Exit would, without the
// question: the run under way stops, what it wrote goes, status 0. A
// second signal ends the program at once, and still leaves nothing.
TEST(WindowSignals, AStopSignalStopsTheRunCleansUpAndCloses)
{
    struct Case {
        const char* name;
        std::vector<int> stop_signals;
        int exit_code;
        const char* said;
    };
    const Case cases[] = {
        {"terminate", {SIGTERM}, 0, "stopping the run and closing"},
        {"hang up", {SIGHUP}, 0, "stopping the run and closing"},
        {"terminate, then hang up", {SIGTERM, SIGHUP}, 130, "=== STOPPED ==="},
    };
    QTemporaryDir album;
    QTemporaryDir temp_root;
    QTemporaryDir config_home;
    QTemporaryDir runtime;  // Qt's own, which would otherwise go under TMPDIR
    QStringList inputs;
    for (int i = 0; i < 6; ++i) {
        inputs << album.filePath(QStringLiteral("long%1.wav").arg(i));
        ASSERT_TRUE(write_sine_wav(inputs.last(), {.peak_dbfs = -10.0 - i, .seconds = 20}));
    }
    QStringList before = everything_under(album.path());

    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        QProcess window;
        window.setProcessEnvironment(window_environment(temp_root, config_home, runtime));
        window.start(QStringLiteral(TONVALE_WINDOW_HOST), inputs);
        ASSERT_TRUE(window.waitForStarted());
        // Signalled once the run has written its intermediate folder.
        bool running = false;
        for (int i = 0; i < 6000 && !running; ++i) {
            running = !QDir(album.path()).entryList({QStringLiteral("trimmed*")}, QDir::Dirs).isEmpty();
            if (!running)
                QThread::msleep(10);
        }
        ASSERT_TRUE(running) << "the run started";
        for (const int signal : test.stop_signals)
            ::kill(static_cast<pid_t>(window.processId()), signal);

        ASSERT_TRUE(window.waitForFinished(60000));
        EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(window.exitCode(), test.exit_code);
        EXPECT_TRUE(window.readAllStandardError().contains(test.said));
        QStringList left = everything_under(album.path());
        left.removeAll(QStringLiteral("output_unified"));
        EXPECT_EQ(left, before) << left.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(everything_under(temp_root.path()).isEmpty()) << everything_under(temp_root.path()).join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(processes_gone({album.path()})) << "no FFmpeg child runs on";
        QDir(album.filePath(QStringLiteral("output_unified"))).removeRecursively();
    }
}

// A stop while FFmpeg is being checked is a stop, not a missing FFmpeg:
// no dialog holds the window open, it closes with status 0, and the check's
// children go with it. The check hangs under a stand-in until the signal.
TEST(WindowSignals, AStopDuringTheFfmpegCheckClosesTheWindow)
{
    QTemporaryDir album;
    QTemporaryDir temp_root;
    QTemporaryDir config_home;
    QTemporaryDir runtime;
    QTemporaryDir program;
    const QString input = album.filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(write_sine_wav(input, {.peak_dbfs = -12, .seconds = 2}));
    const QString checking = program.filePath(QStringLiteral("checking"));
    const QString sleeper = program.filePath(QStringLiteral("check-sleeper"));
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), sleeper));
    QFile script(program.filePath(QStringLiteral("ffmpeg")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\ncase \"$1\" in -version|-filters) touch '%1'; exec '%2' 30;; esac\nexec ffmpeg \"$@\"\n")
                     .arg(checking, sleeper)
                     .toUtf8());
    script.close();
    ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString window_copy = program_copy_in(program.path(), QStringLiteral(TONVALE_WINDOW_HOST));
    ASSERT_FALSE(window_copy.isEmpty());

    QProcess window;
    window.setProcessEnvironment(window_environment(temp_root, config_home, runtime));
    window.start(window_copy, {input});
    ASSERT_TRUE(window.waitForStarted());
    bool in_check = false;
    for (int i = 0; i < 6000 && !in_check; ++i) {
        in_check = QFileInfo::exists(checking);
        if (!in_check)
            QThread::msleep(10);
    }
    ASSERT_TRUE(in_check) << "the FFmpeg check started";
    ::kill(static_cast<pid_t>(window.processId()), SIGTERM);

    ASSERT_TRUE(window.waitForFinished(60000)) << "the window closes";
    EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(window.exitCode(), 0);
    const QByteArray said = window.readAllStandardError();
    EXPECT_TRUE(said.contains("stopping the run and closing")) << said.toStdString();
    EXPECT_FALSE(said.contains("FFmpeg requirement")) << said.toStdString();
    EXPECT_TRUE(processes_gone({sleeper})) << "no check runs on";
    EXPECT_FALSE(QFileInfo::exists(album.filePath(QStringLiteral("output_unified"))))
        << everything_under(album.path()).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(everything_under(temp_root.path()).isEmpty());
}

}  // namespace
