#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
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
    while (it.hasNext())
        found << QDir(root).relativeFilePath(it.next());
    found.sort();
    return found;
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
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), temp_root.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        window.setProcessEnvironment(environment);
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

}  // namespace
