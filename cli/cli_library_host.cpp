/*
 * Writes a library run's lines to standard output and keeps one rewritable progress line on
 * standard error when that is a terminal. Album events update a map of the albums under way, keyed
 * by index, and `_shown` picks the one to draw. The public methods hold `_mutex` while they use
 * this state; the private ones expect it held and must not take it themselves. Each write clears
 * the progress line first and draws it again after.
 */
#include "cli_library_host.h"

#include "terminal_line.h"

#include <cmath>
#include <cstdio>

namespace tonvale {

CliLibraryHost::CliLibraryHost(const RunOptions& options, const std::atomic<bool>& cancel_flag, bool verbose,
                               RunMode mode)
    : _options(options)
    , _mode(mode)
    , _cancel_flag(cancel_flag)
    , _verbose(verbose)
    , _terminal(standard_error_is_terminal())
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
    const RunProgressTracker::Plan plan = RunProgressTracker::plan_for(album.files, _options, _mode);
    // Index 2 of 20 is labelled "[3/20]". An index started again replaces its entry, so its
    // tracker and clock begin anew.
    UnderWay& entry = _under_way.insert_or_assign(index, UnderWay{QStringLiteral("[%1/%2] %3").arg(index + 1).arg(count).arg(album.name),
                                                                  RunProgressTracker(plan), QElapsedTimer()})
                          .first->second;
    entry.clock.start();
    _shown = index;
    _clear_progress_line();
    _draw_progress_line();
}

void CliLibraryHost::album_progress(int index, const ProgressEvent& event)
{
    std::lock_guard lock(_mutex);
    const auto found = _under_way.find(index);
    // An event for an album not under way is dropped.
    if (found == _under_way.end() || !_terminal)
        return;
    found->second.tracker.take(event, static_cast<double>(found->second.clock.elapsed()) / 1000.0);
    _shown = index;
    _clear_progress_line();
    _draw_progress_line();
}

void CliLibraryHost::album_finished(int index)
{
    std::lock_guard lock(_mutex);
    _under_way.erase(index);
    // The line passes to the lowest index still under way, or to none at -1.
    if (_shown == index)
        _shown = _under_way.empty() ? -1 : _under_way.begin()->first;
    _clear_progress_line();
    _draw_progress_line();
}

void CliLibraryHost::_write(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    _clear_progress_line();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    // Empty text leaves the cursor where it was, so the flag keeps its value.
    if (!text.isEmpty())
        _at_line_start = text.endsWith(QLatin1Char('\n'));
    _draw_progress_line();
}

void CliLibraryHost::_clear_progress_line()
{
    if (!_line_shown)
        return;
    clear_progress_line();
    _line_shown = false;
}

void CliLibraryHost::_draw_progress_line()
{
    const auto shown_album = _under_way.find(_shown);
    // Drawing after an unfinished log line would break into it on a shared terminal.
    if (!_terminal || shown_album == _under_way.end() || !_at_line_start)
        return;
    const UnderWay& album = shown_album->second;
    // Rounded down: a fraction of 0.996 shows 99%, not 100%.
    QString shown = album.album + QStringLiteral(" [%1%] ").arg(static_cast<int>(std::floor(album.tracker.fraction() * 100.0)), 3)
                    + album.tracker.status_line();
    if (_under_way.size() > 1)
        shown += QStringLiteral(" (+%1 more albums under way)").arg(_under_way.size() - 1);
    write_progress_line(shown);
    _line_shown = true;
}

}  // namespace tonvale
