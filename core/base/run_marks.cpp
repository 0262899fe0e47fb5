#include "base/run_marks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

#include <filesystem>
#include <mutex>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif

namespace tonvale {

namespace {

const QString OWNER_MARKER_PREFIX = QStringLiteral(".tonvale_owner_");

// Stable across processes (unlike qHash, which is seeded per process). On
// Linux the process-id namespace is part of it: a sandboxed run counts its
// processes apart, and a process id means nothing across the boundary.
QString machine_tag()
{
    static const QString tag = [] {
        QByteArray identity = QSysInfo::machineHostName().toUtf8() + QSysInfo::machineUniqueId();
#ifdef Q_OS_LINUX
        std::error_code error;
        identity += QByteArray::fromStdString(std::filesystem::read_symlink("/proc/self/ns/pid", error).string());
#endif
        return QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha1).toHex().left(8));
    }();
    return tag;
}

qint64 own_process_id()
{
#ifdef _WIN32
    return static_cast<qint64>(GetCurrentProcessId());
#else
    return static_cast<qint64>(::getpid());
#endif
}

bool process_runs(qint64 pid)
{
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
#else
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
#ifdef Q_OS_LINUX
    // A killed process its parent has not yet reaped still answers; its
    // state tells ("Z", after the name in brackets).
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const qsizetype name_end = text.lastIndexOf(')');
        if (name_end >= 0 && text.mid(name_end + 1).trimmed().startsWith('Z'))
            return false;
    }
#endif
    return true;
#endif
}

// The tag in a marked name, or nothing.
struct Mark {
    QString machine;
    qint64 pid = 0;
};

std::optional<Mark> mark_of(const QString& name)
{
    static const QRegularExpression marked(
        QStringLiteral("^(?:\\.?tonvale_(?:[a-z]+_)?|audio_trimmed_|\\.tonvale_owner_)([0-9a-f]{8})-([0-9]{1,10})(?:_|$)"));
    const QRegularExpressionMatch match = marked.match(name);
    if (!match.hasMatch())
        return std::nullopt;
    return Mark{match.captured(1), match.captured(2).toLongLong()};
}

bool selected(const Mark& mark, MarkedBy by)
{
    if (mark.machine != machine_tag())
        return false;  // another machine's run, on a shared folder: its own business
    if (by == MarkedBy::ThisRun)
        return mark.pid == own_process_id();
    return mark.pid != own_process_id() && !process_runs(mark.pid);
}

bool remove_entry(const QFileInfo& entry)
{
    if (entry.isDir() && !entry.isSymLink())
        return remove_marked_folder(entry.filePath());
    return QFile::remove(entry.filePath());
}

// One removal at a time: a run's own clean-up and the sweep of a second
// interrupt would otherwise take turns, the sweep finding a folder whose
// marker the clean-up had just removed, and the program ending before the
// clean-up's last step.
std::recursive_mutex g_removal_mutex;

std::mutex g_stop_mutex;
std::function<bool(const QString&)> g_removal_stop;

std::mutex g_output_dir_mutex;
QStringList g_output_dirs;  // of every run this process started

}  // namespace

QString run_tag()
{
    return machine_tag() + QLatin1Char('-') + QString::number(own_process_id());
}

RunState run_state_of(const QString& tag)
{
    const std::optional<Mark> mark = mark_of(QStringLiteral("tonvale_") + tag);
    if (!mark || mark->machine != machine_tag())
        return RunState::OtherMachine;
    return mark->pid == own_process_id() || process_runs(mark->pid) ? RunState::Running : RunState::Ended;
}

QString marked_template(const QString& prefix, const QString& suffix)
{
    return prefix + run_tag() + QStringLiteral("_XXXXXX") + suffix;
}

bool mark_folder_as_own(const QString& folder)
{
    QFile marker(QDir(folder).filePath(OWNER_MARKER_PREFIX + run_tag()));
    return marker.open(QIODevice::WriteOnly);
}

QStringList remove_marked(const QString& folder, MarkedBy by)
{
    QStringList removed;
    if (folder.isEmpty())
        return removed;
    const std::lock_guard one_at_a_time(g_removal_mutex);
    const QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        bool remove = false;
        if (const auto mark = mark_of(entry.fileName()))
            remove = selected(*mark, by);
        else if (entry.isDir() && !entry.isSymLink()) {
            // A folder the run made for itself holds its marker.
            const QStringList markers = QDir(entry.filePath())
                                            .entryList({OWNER_MARKER_PREFIX + QLatin1Char('*')},
                                                       QDir::Files | QDir::Hidden | QDir::System);
            for (const QString& marker : markers)
                if (const auto mark = mark_of(marker); mark && selected(*mark, by))
                    remove = true;
        }
        if (remove && remove_entry(entry))
            removed << entry.filePath();
    }
    return removed;
}

bool remove_marked_folder(const QString& folder)
{
    const std::lock_guard one_at_a_time(g_removal_mutex);
    QDir dir(folder);
    if (!dir.exists())
        return true;
    // A worker still writing may put a file in after the contents went; then
    // the markers come back and the folder is emptied again.
    for (int round = 0; round < 5; ++round) {
        bool removed = true;
        QStringList markers;
        for (const QFileInfo& entry :
             dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (entry.fileName().startsWith(OWNER_MARKER_PREFIX) && !entry.isDir()) {
                markers << entry.filePath();
                continue;
            }
            const bool gone = entry.isDir() && !entry.isSymLink() ? QDir(entry.filePath()).removeRecursively()
                                                                  : QFile::remove(entry.filePath());
            removed = removed && gone;
        }
        // Until the contents are gone the marker stays: a folder without it
        // is nobody's to remove.
        if (!removed)
            return false;
        if (round == 0) {
            const std::lock_guard lock(g_stop_mutex);
            if (g_removal_stop && !g_removal_stop(folder))
                return false;
        }
        for (const QString& marker : markers)
            QFile::remove(marker);
        if (dir.rmdir(folder))
            return true;
        if (!dir.exists())
            return true;
        for (const QString& marker : markers)
            QFile(marker).open(QIODevice::WriteOnly);
    }
    return false;
}

void set_marked_folder_removal_stop(std::function<bool(const QString& folder)> stop)
{
    const std::lock_guard lock(g_stop_mutex);
    g_removal_stop = std::move(stop);
}

QStringList folders_marked_by_runs_into(const QString& output_dir)
{
    QStringList folders{QDir::tempPath()};
    if (!output_dir.isEmpty()) {
        const QString parent = QFileInfo(output_dir).absolutePath();
        folders << parent << output_dir;
        for (const QString& sub : QDir(output_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
            folders << QDir(output_dir).filePath(sub);
    }
    folders.removeDuplicates();
    return folders;
}

void note_run_output_dir(const QString& output_dir)
{
    const std::lock_guard lock(g_output_dir_mutex);
    if (!g_output_dirs.contains(output_dir))
        g_output_dirs << output_dir;
}

QStringList remove_this_runs_files()
{
    QStringList output_dirs;
    {
        const std::lock_guard lock(g_output_dir_mutex);
        output_dirs = g_output_dirs;
    }
    QStringList removed;
    for (const QString& output_dir : output_dirs)
        for (const QString& folder : folders_marked_by_runs_into(output_dir))
            removed << remove_marked(folder, MarkedBy::ThisRun);
    return removed;
}

}  // namespace tonvale
