#include "cli_host.h"

#include "terminal_line.h"

#include <cmath>

namespace tonvale {

CliHost::CliHost(RunOptions options, const std::atomic<bool>& cancel_flag, std::FILE* out,
                 const RunProgressTracker::Plan& plan)
    : _options(options)
    , _cancel_flag(cancel_flag)
    , _out(out)
{
    if (standard_error_is_terminal()) {
        _tracker.emplace(plan);
        _clock.start();
    }
}

void CliHost::log(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::lock_guard lock(_mutex);
    _text += text;
    _clear_progress_line();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), _out);
    std::fflush(_out);
    if (!text.isEmpty())
        _at_line_start = text.endsWith(QLatin1Char('\n'));
    _draw_progress_line();
}

void CliHost::progress(const ProgressEvent& event)
{
    std::lock_guard lock(_mutex);
    if (!_tracker)
        return;
    _tracker->take(event, static_cast<double>(_clock.elapsed()) / 1000.0);
    _clear_progress_line();
    _draw_progress_line();
}

void CliHost::complete()
{
    std::lock_guard lock(_mutex);
    _clear_progress_line();
    _tracker.reset();
}

void CliHost::_clear_progress_line()
{
    if (!_line_shown)
        return;
    clear_progress_line();
    _line_shown = false;
}

void CliHost::_draw_progress_line()
{
    // A log line still being written keeps its place on the terminal.
    if (!_tracker || !_at_line_start)
        return;
    const QString line = _tracker->status_line();
    if (line.isEmpty())
        return;
    write_progress_line(QStringLiteral("[%1%] ").arg(static_cast<int>(std::floor(_tracker->fraction() * 100.0)), 3) + line);
    _line_shown = true;
}

void CliHost::message(DialogKind kind, const QString& title, const QString& text)
{
    // The error text is in the log already; the dialog's summary goes to the
    // error stream, where a script looks for it. A warning's inputs are
    // named there by the exit status's own line.
    if (kind == DialogKind::Error) {
        std::lock_guard lock(_mutex);
        _clear_progress_line();
        const QByteArray bytes = (title + QStringLiteral(": ") + text + QLatin1Char('\n')).toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        std::fflush(stderr);
    }
}

QString CliHost::log_text()
{
    std::lock_guard lock(_mutex);
    return _text;
}

}  // namespace tonvale
