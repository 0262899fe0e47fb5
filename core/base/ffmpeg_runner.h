#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace tonvale {

enum class RunStatus {
    Finished,       // the child ended by itself; see exit_code
    TimedOut,       // the time limit passed; the child was killed and reaped
    NotFound,       // the executable does not exist
    FailedToStart,  // it exists but could not be started (see error_text)
    Stopped,        // stop_child_processes() ended it, or refused to start it
};

struct ProcessResult {
    RunStatus status = RunStatus::FailedToStart;
    int exit_code = -1;  // -1 also when the child crashed
    QByteArray standard_output;
    QByteArray standard_error;
    QString error_text;

    bool succeeded() const { return status == RunStatus::Finished && exit_code == 0; }
};

// The FFmpeg command: "ffmpeg.exe" or "ffmpeg" in the program folder when
// present (in that order), else the bare "ffmpeg" for the search path.
// Looked up anew on every call.
QString get_ffmpeg_path();

// Whether get_ffmpeg_path() names something that exists: the file itself for
// a full path, an executable of that name on the search path for the bare
// name. Runs nothing.
bool ffmpeg_executable_found();

// What a child reads on its standard input, produced while it runs: the
// feed hands its bytes, in order, to the writer it is given, which returns
// false once the child takes no more (it ended, or the time limit passed).
// The feed returns an error text when it could not produce its bytes, empty
// otherwise; standard input is closed when it returns.
using InputWriter = std::function<bool(const char* data, qint64 size)>;
using InputFeed = std::function<QString(const InputWriter& write)>;

// Runs a program from an argument list (no shell) with both output streams
// captured in full and, without a feed, no standard input. A child that
// passes `timeout_seconds` is killed and reaped before this returns. When
// the feed fails, the child is killed and the result is FailedToStart with
// the feed's error text.
ProcessResult run_process(const QString& program, const QStringList& arguments,
                          int timeout_seconds, const InputFeed& feed = {});

// Ends every child that run_process is waiting for, at once, and makes
// run_process refuse new ones until allow_child_processes(). For a front end
// that must end a run quickly, such as a window closing during a run: the
// run's stages then see failed children and reach their next check point.
void stop_child_processes();
void allow_child_processes();

// run_process with get_ffmpeg_path().
ProcessResult run_ffmpeg(const QStringList& arguments, int timeout_seconds, const InputFeed& feed = {});

// Output bytes as text: UTF-8, invalid sequences replaced by U+FFFD.
QString decode_output(const QByteArray& bytes);

}  // namespace tonvale
