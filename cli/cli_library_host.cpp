#include "cli_library_host.h"

#include "base/display_width.h"

#include <QDir>

#include <algorithm>
#include <cmath>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define TONVALE_ISATTY _isatty
#define TONVALE_FILENO _fileno
#else
#include <sys/ioctl.h>
#include <unistd.h>
#define TONVALE_ISATTY isatty
#define TONVALE_FILENO fileno
#endif

namespace tonvale {

CliLibraryHost::CliLibraryHost(const RunOptions& options, const std::atomic<bool>& cancel_flag, bool verbose)
    : _options(options)
    , _cancel_flag(cancel_flag)
    , _verbose(verbose)
    , _terminal(TONVALE_ISATTY(TONVALE_FILENO(stderr)) != 0)
{
}

void CliLibraryHost::say(const QString& line)
{
    std::lock_guard lock(_mutex);
    // A verbose album log that ended mid-line gets its line feed first.
    _write((_at_line_start ? QString() : QStringLiteral("\n")) + line + QLatin1Char('\n'));
}

void CliLibraryHost::album_log(const QString& text)
{
    if (!_verbose)
        return;
    std::lock_guard lock(_mutex);
    _write(text);
}

void CliLibraryHost::album_started(int index, int count, const LibraryAlbum& album)
{
    std::lock_guard lock(_mutex);
    _album = QStringLiteral("[%1/%2] %3").arg(index + 1).arg(count).arg(album.name);
    RunProgressTracker::Plan plan;
    plan.conversion = std::any_of(album.files.begin(), album.files.end(), [](const QString& path) {
        return !path.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive);
    });
    plan.trimming = _options.silence_trimming;
    plan.alac = _options.alac_conversion;
    plan.cd = _options.cd_format;
    _tracker.emplace(plan);
    _clock.restart();
    _clear_progress_line();
    _draw_progress_line();
}

void CliLibraryHost::album_progress(const ProgressEvent& event)
{
    std::lock_guard lock(_mutex);
    if (!_tracker || !_terminal)
        return;
    _tracker->take(event, static_cast<double>(_clock.elapsed()) / 1000.0);
    _clear_progress_line();
    _draw_progress_line();
}

void CliLibraryHost::_write(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    _clear_progress_line();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    if (!text.isEmpty())
        _at_line_start = text.endsWith(QLatin1Char('\n'));
    _draw_progress_line();
}

void CliLibraryHost::_clear_progress_line()
{
    if (!_line_shown)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    _line_shown = false;
}

void CliLibraryHost::_draw_progress_line()
{
    if (!_terminal || !_tracker || !_at_line_start)
        return;
    int columns = 80;
#ifndef _WIN32
    winsize size{};
    if (::ioctl(TONVALE_FILENO(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        columns = size.ws_col;
#endif
    const QString shown = _album + QStringLiteral(" [%1%] ").arg(static_cast<int>(std::floor(_tracker->fraction() * 100.0)), 3)
                          + _tracker->status_line();
    const QByteArray bytes = truncate_filename_display(shown, columns - 1).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
    _line_shown = true;
}

}  // namespace tonvale
