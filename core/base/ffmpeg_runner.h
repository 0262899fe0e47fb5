#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tonvale {

enum class RunStatus {
    Finished,       // the child ended by itself; see exit_code
    TimedOut,       // the time limit passed; the child was killed and reaped
    NotFound,       // the executable does not exist
    FailedToStart,  // it exists but could not be started (see error_text)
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

// Runs a program from an argument list (no shell) with both output streams
// captured in full and no standard input. A child that passes
// `timeout_seconds` is killed and reaped before this returns.
ProcessResult run_process(const QString& program, const QStringList& arguments,
                          int timeout_seconds);

// run_process with get_ffmpeg_path().
ProcessResult run_ffmpeg(const QStringList& arguments, int timeout_seconds);

// Output bytes as text: UTF-8, invalid sequences replaced by U+FFFD.
QString decode_output(const QByteArray& bytes);

}  // namespace tonvale
