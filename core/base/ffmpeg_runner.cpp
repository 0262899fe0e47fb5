#include "base/ffmpeg_runner.h"

#include "base/program_location.h"
#include "base/run_marks.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryFile>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <set>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <sys/prctl.h>
#endif
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <pthread.h>
#endif

namespace tonvale {

QString get_ffmpeg_path()
{
    const QDir dir(program_directory());
    for (const char* name : {"ffmpeg.exe", "ffmpeg"}) {
        const QFileInfo candidate(dir.filePath(QString::fromLatin1(name)));
        if (candidate.isFile())
            return candidate.absoluteFilePath();
    }
    return QStringLiteral("ffmpeg");
}

namespace {

// A file that takes one output stream of the child. On Linux an anonymous
// memory file, which the kernel frees with the last descriptor however the
// program ends; elsewhere a temporary file, removed with this object.
class CaptureFile {
public:
    CaptureFile() : _file(QDir(QDir::tempPath()).filePath(marked_template(QStringLiteral("tonvale_capture_")))) {}
    ~CaptureFile()
    {
#ifdef Q_OS_LINUX
        if (_memory >= 0)
            ::close(_memory);
#endif
    }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Creates the file and lets go of it, so that the child can open it for
    // writing on systems that lock open files.
    bool open()
    {
#ifdef Q_OS_LINUX
        // QProcess opens it by its name under /proc, which a sandbox may lack.
        _memory = ::memfd_create("tonvale_capture", MFD_CLOEXEC);
        if (_memory >= 0 && QFileInfo::exists(path()))
            return true;
        if (_memory >= 0)
            ::close(_memory);
        _memory = -1;
#endif
        if (!_file.open())
            return false;
        _file.close();
        return true;
    }
    // The name QProcess opens for the child, in this process.
    QString path() const
    {
#ifdef Q_OS_LINUX
        if (_memory >= 0)
            return QStringLiteral("/proc/self/fd/%1").arg(_memory);
#endif
        return _file.fileName();
    }
    QByteArray contents()
    {
#ifdef Q_OS_LINUX
        if (_memory >= 0) {
            QByteArray bytes;
            char buffer[65536];
            for (off_t at = 0;;) {
                const ssize_t n = ::pread(_memory, buffer, sizeof buffer, at);
                if (n <= 0)
                    return bytes;
                bytes.append(buffer, n);
                at += n;
            }
        }
#endif
        return _file.open() ? _file.readAll() : QByteArray();
    }

private:
    QTemporaryFile _file;
#ifdef Q_OS_LINUX
    int _memory = -1;
#endif
};

// Kills a child and, on Unix, every process of the group it leads (each
// child leads one of its own): a child that is a wrapper script leaves
// none of its own children running.
void kill_child(qint64 pid)
{
#ifdef _WIN32
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
#else
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

bool executable_exists(const QString& program)
{
    if (program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\')))
        return QFileInfo::exists(program);
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// The children run_process is waiting for, so that a front end can end them
// from another thread (a QProcess belongs to the thread that started it).
class RunningChildren {
public:
    // False when children are being stopped: the caller must not start one.
    bool may_start()
    {
        const std::lock_guard lock(_mutex);
        return !_stopping;
    }
    // Registers a started child; false (and the child is killed) when a stop
    // came in between.
    bool add(qint64 pid)
    {
        const std::lock_guard lock(_mutex);
        if (_stopping) {
            kill_child(pid);
            return false;
        }
        _pids.insert(pid);
        return true;
    }
    // Forgets a child; true when it was stopped rather than ending by itself.
    bool remove(qint64 pid)
    {
        const std::lock_guard lock(_mutex);
        _pids.erase(pid);
        return _stopping;
    }
    void stop_all()
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        for (const qint64 pid : _pids)
            kill_child(pid);
    }
    void allow()
    {
        const std::lock_guard lock(_mutex);
        _stopping = false;
    }

private:
    // A child is forgotten as soon as its QProcess has reaped it, so the id
    // is ours for all but a moment after the child ends.
    std::mutex _mutex;
    std::set<qint64> _pids;
    bool _stopping = false;
};

RunningChildren& running_children()
{
    static RunningChildren children;
    return children;
}

}  // namespace

void stop_child_processes()
{
    running_children().stop_all();
}

void allow_child_processes()
{
    running_children().allow();
}

bool ffmpeg_executable_found()
{
    return executable_exists(get_ffmpeg_path());
}

ProcessResult run_process(const QString& program, const QStringList& arguments,
                          int timeout_seconds, const InputFeed& feed)
{
    ProcessResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!feed)
        process.setStandardInputFile(QProcess::nullDevice());
    // The streams go to files rather than pipes where a file can be made.
    // FFmpeg writes its log a line at a time, thousands of lines for one
    // measurement, and every write into a pipe wakes the thread that reads
    // it; on a virtual machine that made a measurement half as slow again. A
    // file takes the same bytes and wakes nobody.
    std::optional<CaptureFile> output_file(std::in_place);
    std::optional<CaptureFile> error_file(std::in_place);
    if (output_file->open() && error_file->open()) {
        process.setStandardOutputFile(output_file->path());
        process.setStandardErrorFile(error_file->path());
    } else {
        output_file.reset();
        error_file.reset();
    }
    auto collect_output = [&] {
        result.standard_output = output_file ? output_file->contents() : process.readAllStandardOutput();
        result.standard_error = error_file ? error_file->contents() : process.readAllStandardError();
    };
#ifdef _WIN32
    // No console window flashing up for every child.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
    });
#endif
#ifdef Q_OS_UNIX
    process.setChildProcessModifier([parent = ::getpid(), fed = bool(feed)] {
#ifdef Q_OS_LINUX
        // A wider pipe: a megabyte a wake-up rather than 64 KiB.
        if (fed)
            ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
        // The child ends with this program, however the program ends: a
        // killed run leaves no FFmpeg writing on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);  // the parent went before the request took hold
#else
        (void)parent;
        (void)fed;
#endif
        // A group of its own: a Ctrl-C at the terminal is this program's to
        // handle, and it lets a child finish its step. The program's own
        // signal settings are not the child's.
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
    });
#endif
    auto stopped = [&result] {
        result.status = RunStatus::Stopped;
        result.error_text = QStringLiteral("stopped");
        return result;
    };
    if (!running_children().may_start())
        return stopped();
    process.start();
    if (!process.waitForStarted(-1)) {
        result.status = executable_exists(program) ? RunStatus::FailedToStart : RunStatus::NotFound;
        result.error_text = process.errorString();
        return result;
    }
    const qint64 pid = process.processId();
    if (!running_children().add(pid)) {
        process.waitForFinished(-1);
        running_children().remove(pid);
        return stopped();
    }

    // The limit runs from the start, and while the child is fed, from its
    // last progress: a child that takes no input for that long, or does not
    // end that long after its input, is taken to hang. How fast the input
    // is produced is not the child's business.
    const qint64 limit_ms = static_cast<qint64>(timeout_seconds) * 1000;
    QDeadlineTimer deadline(limit_ms);
    auto remaining_ms = [&deadline] { return static_cast<int>(std::min<qint64>(deadline.remainingTime(), INT_MAX)); };
    if (feed) {
        const InputWriter write = [&](const char* data, qint64 size) {
            // A piece at a time, so that QProcess never holds a copy of more.
            constexpr qint64 PIECE = 1 << 20;
            for (qint64 at = 0; at < size; at += PIECE) {
                const qint64 piece = std::min(PIECE, size - at);
                if (deadline.hasExpired() || process.state() != QProcess::Running
                    || process.write(data + at, piece) != piece)
                    return false;
                while (process.bytesToWrite() > 0)
                    if (!process.waitForBytesWritten(remaining_ms()))
                        return false;
                deadline.setRemainingTime(limit_ms);
            }
            return true;
        };
        const QString feed_error = feed(write);
        if (!feed_error.isEmpty()) {
            // A child already reaped has given its id back.
            if (process.state() != QProcess::NotRunning)
                kill_child(pid);
            process.waitForFinished(-1);
            running_children().remove(pid);
            result.status = RunStatus::FailedToStart;
            result.error_text = feed_error;
            return result;
        }
        process.closeWriteChannel();
    }
    const bool finished = process.waitForFinished(remaining_ms());
    if (!finished && process.state() != QProcess::NotRunning) {
        kill_child(pid);
        process.waitForFinished(-1);
        if (running_children().remove(pid))
            return stopped();
        result.status = RunStatus::TimedOut;
        result.error_text = QStringLiteral("timed out after %1 s").arg(timeout_seconds);
        collect_output();
        return result;
    }

    if (running_children().remove(pid) && process.exitStatus() != QProcess::NormalExit)
        return stopped();
    result.status = RunStatus::Finished;
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    collect_output();
    if (process.exitStatus() != QProcess::NormalExit)
        result.error_text = process.errorString();
    return result;
}

ProcessResult run_ffmpeg(const QStringList& arguments, int timeout_seconds, const InputFeed& feed)
{
    return run_process(get_ffmpeg_path(), arguments, timeout_seconds, feed);
}

QString decode_output(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(bytes);
}

}  // namespace tonvale
