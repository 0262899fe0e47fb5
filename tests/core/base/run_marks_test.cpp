#include "base/run_marks.h"

#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// A child process in a given state: running (waiting for a signal),
// stopped, or ended but not reaped (a zombie). Ended and reaped with this
// object.
class ChildProcess {
public:
    enum class State { Running, Stopped, Zombie };

    explicit ChildProcess(State state)
    {
        _pid = ::fork();
        if (_pid == 0) {
            if (state == State::Zombie)
                ::_exit(0);
            for (;;)
                ::pause();
        }
        if (state == State::Stopped)
            ::kill(_pid, SIGSTOP);
        if (state == State::Zombie) {
            // Ended, but left unreaped until this object goes.
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOWAIT);
        }
    }
    ~ChildProcess()
    {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
};

}  // namespace

// Only what a run of this machine left and whose process has ended goes:
// a zombie owner counts as ended; a running or stopped one, this process,
// another machine's runs and unmarked entries are left alone. This process's
// own entries go when it asks for them.
TEST(RunMarks, EndedRunsEntriesGoAndLiveOnesStay)
{
    const ChildProcess running(ChildProcess::State::Running);
    const ChildProcess stopped(ChildProcess::State::Stopped);
    const ChildProcess zombie(ChildProcess::State::Zombie);
    pid_t gone = 4000000;
    while (::kill(gone, 0) == 0 || errno != ESRCH)
        ++gone;

    const QString machine = run_tag().section(QLatin1Char('-'), 0, 0);
    const QString other_machine = machine == QLatin1String("00000000") ? QStringLiteral("11111111") : QStringLiteral("00000000");
    auto tag = [&](qint64 pid) { return machine + QLatin1Char('-') + QString::number(pid); };

    QTemporaryDir dir;
    auto file = [&](const QString& name) { EXPECT_TRUE(write_bytes(dir.filePath(name), "x")); };
    auto folder = [&](const QString& name, const std::optional<QString>& owner) {
        EXPECT_TRUE(QDir(dir.path()).mkpath(name + QStringLiteral("/sub")));
        EXPECT_TRUE(write_bytes(dir.filePath(name + QStringLiteral("/sub/a.wav")), "x"));
        if (owner) {
            EXPECT_TRUE(write_bytes(dir.filePath(name + QStringLiteral("/.tonvale_owner_") + *owner), ""));
        }
    };
    file(QStringLiteral(".tonvale_%1_ab12cd.wav.part").arg(tag(zombie.pid())));
    file(QStringLiteral(".tonvale_%1_ab12cd.wav.part").arg(tag(gone)));
    folder(QStringLiteral("trimmed_zombie"), tag(zombie.pid()));
    folder(QStringLiteral("tonvale_run_%1_Xy12Zw").arg(tag(gone)), std::nullopt);
    // Kept:
    file(QStringLiteral(".tonvale_%1_ab12cd.wav.part").arg(tag(running.pid())));
    file(QStringLiteral(".tonvale_%1_ab12cd.wav.part").arg(tag(stopped.pid())));
    folder(QStringLiteral("trimmed_running"), tag(running.pid()));
    folder(QStringLiteral("tonvale_run_%1_Xy12Zw").arg(run_tag()), std::nullopt);
    folder(QStringLiteral("tonvale_run_%1-%2_Xy12Zw").arg(other_machine).arg(gone), std::nullopt);
    folder(QStringLiteral("trimmed"), std::nullopt);
    file(QStringLiteral("song.wav"));

    QStringList removed = remove_marked(dir.path(), MarkedBy::EndedRuns);
    for (QString& path : removed)
        path = QFileInfo(path).fileName();
    removed.sort();
    QStringList expected{QStringLiteral(".tonvale_%1_ab12cd.wav.part").arg(tag(gone)),
                         QStringLiteral(".tonvale_%1_ab12cd.wav.part").arg(tag(zombie.pid())),
                         QStringLiteral("tonvale_run_%1_Xy12Zw").arg(tag(gone)), QStringLiteral("trimmed_zombie")};
    expected.sort();
    EXPECT_EQ(removed, expected);
    for (const QString& name : expected)
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(name))) << name.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 7);

    // This process's own entries, when it asks.
    EXPECT_EQ(remove_marked(dir.path(), MarkedBy::ThisRun),
              QStringList{dir.filePath(QStringLiteral("tonvale_run_%1_Xy12Zw").arg(run_tag()))});
}

// A removal of a run's own folder that is cut short (the program killed
// between its steps) leaves the marker to the last, so the next run still
// knows the folder for an ended run's and removes what is left.
TEST(RunMarks, AFoldersMarkerGoesLast)
{
    pid_t gone = 4000000;
    while (::kill(gone, 0) == 0 || errno != ESRCH)
        ++gone;
    const QString owner = run_tag().section(QLatin1Char('-'), 0, 0) + QLatin1Char('-') + QString::number(gone);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("trimmed_cut"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/deep")));
    for (const char* name : {"a_trimmed.wav", "b_trimmed.wav", "deep/c.wav"})
        ASSERT_TRUE(write_bytes(QDir(folder).filePath(QString::fromLatin1(name)), QByteArray(1000, 'x')));
    ASSERT_TRUE(write_bytes(QDir(folder).filePath(QStringLiteral(".tonvale_owner_") + owner), ""));

    QStringList seen_at_stop;
    set_marked_folder_removal_stop([&](const QString& path) {
        seen_at_stop = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        return false;  // killed here
    });
    EXPECT_TRUE(remove_marked(dir.path(), MarkedBy::EndedRuns).isEmpty());
    set_marked_folder_removal_stop(nullptr);
    EXPECT_EQ(seen_at_stop, QStringList{QStringLiteral(".tonvale_owner_") + owner}) << "the contents went first";

    EXPECT_EQ(remove_marked(dir.path(), MarkedBy::EndedRuns), QStringList{folder});
    EXPECT_FALSE(QFileInfo::exists(folder));
}
