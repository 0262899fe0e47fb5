/*
 * Finds the FFmpeg program and runs child processes to completion, capturing both output streams.
 * A run blocks the calling thread and ends in one of four states: finished, timed out, not found
 * or failed to start. A finished run may still have failed, so callers check the exit code as
 * well.
 */
#include "ffmpeg_runner.h"

#include "program_location.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>

#include <algorithm>
#include <climits>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tonvale {

QString get_ffmpeg_path()
{
    const QDir dir(program_directory());
    // A copy beside the program wins over one on the system path; the bare name is the fallback.
    for (const char* name : {"ffmpeg.exe", "ffmpeg"}) {
        const QFileInfo candidate(dir.filePath(QString::fromLatin1(name)));
        if (candidate.isFile())
            return candidate.absoluteFilePath();
    }
    return QStringLiteral("ffmpeg");
}

namespace {

bool executable_exists(const QString& program)
{
    // A name with a separator is a path and is tested directly; a bare name is searched for on the
    // system path.
    if (program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\')))
        return QFileInfo::exists(program);
    return !QStandardPaths::findExecutable(program).isEmpty();
}

}  // namespace

ProcessResult run_process(const QString& program, const QStringList& arguments,
                          int timeout_seconds)
{
    ProcessResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // FFmpeg reads key commands from standard input; the null device gives it end of file at once.
    process.setStandardInputFile(QProcess::nullDevice());
#ifdef _WIN32
    // No console window flashing up for every child.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
    });
#endif
    process.start();
    if (!process.waitForStarted(-1)) {
        result.status = executable_exists(program) ? RunStatus::FailedToStart : RunStatus::NotFound;
        result.error_text = process.errorString();
        return result;
    }

    // Multiplied in 64 bits, then capped: 3,000,000 s is 3,000,000,000 ms, more than an int holds.
    const qint64 limit_ms = static_cast<qint64>(timeout_seconds) * 1000;
    const bool finished = process.waitForFinished(static_cast<int>(std::min<qint64>(limit_ms, INT_MAX)));
    // The wait also returns false for a process that has already ended, so the state decides
    // whether this is a timeout.
    if (!finished && process.state() != QProcess::NotRunning) {
        process.kill();
        // Waits until the killed process is gone, so that the output read below is all it wrote.
        process.waitForFinished(-1);
        result.status = RunStatus::TimedOut;
        result.error_text = QStringLiteral("timed out after %1 s").arg(timeout_seconds);
        result.standard_output = process.readAllStandardOutput();
        result.standard_error = process.readAllStandardError();
        return result;
    }

    result.status = RunStatus::Finished;
    // A crash has no meaningful exit code; -1 makes it fail the callers' test for zero.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standard_output = process.readAllStandardOutput();
    result.standard_error = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit)
        result.error_text = process.errorString();
    return result;
}

ProcessResult run_ffmpeg(const QStringList& arguments, int timeout_seconds)
{
    return run_process(get_ffmpeg_path(), arguments, timeout_seconds);
}

QString decode_output(const QByteArray& bytes)
{
    // Bytes that are not valid UTF-8 become replacement characters, so the rest of the log stays
    // readable.
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(bytes);
}

}  // namespace tonvale
