#pragma once

#include "run/library_run.h"
#include "run/run_progress_tracker.h"

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <mutex>
#include <map>

namespace tonvale {

// The command line's side of a library run: the library's lines go to
// standard output, an album's own log only when asked for (`verbose`).
// When standard error is a terminal, one line on it shows the album under
// way and its progress.
class CliLibraryHost : public LibraryHost {
public:
    CliLibraryHost(const RunOptions& options, const std::atomic<bool>& cancel_flag, bool verbose,
                   RunMode mode = RunMode::Write);

    void say(const QString& line) override;
    void album_log(const QString& text) override;
    void album_started(int index, int count, const LibraryAlbum& album) override;
    void album_progress(int index, const ProgressEvent& event) override;
    void album_finished(int index) override;
    bool cancel_requested() const override { return _cancel_flag.load(); }

private:
    void _write(const QString& text);  // under the lock
    void _clear_progress_line();
    void _draw_progress_line();

    RunOptions _options;
    RunMode _mode;
    const std::atomic<bool>& _cancel_flag;
    bool _verbose;
    bool _terminal;
    std::mutex _mutex;
    // The albums under way, and the one the line shows: the last that moved.
    struct UnderWay {
        QString album;  // "[3/20] Artist/Album"
        RunProgressTracker tracker;
        QElapsedTimer clock;
    };
    std::map<int, UnderWay> _under_way;
    int _shown = -1;
    bool _line_shown = false;
    bool _at_line_start = true;
};

}  // namespace tonvale
