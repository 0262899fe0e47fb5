#pragma once

#include "run/album_run.h"
#include "run/run_progress_tracker.h"

#include <QString>

#include <QElapsedTimer>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

namespace tonvale {

// The command line's side of a run: log lines go to the terminal as they
// come, the log text is what was written since the run began, and the
// option values are those of the command line. When standard error is a
// terminal, one line on it shows the run's progress and rewrites itself
// (log lines written around it); into a pipe or a file nothing is added.
class CliHost : public RunHost {
public:
    // `plan`: the stages the run goes through, for the progress line.
    CliHost(RunOptions options, const std::atomic<bool>& cancel_flag, std::FILE* out = stdout,
            const RunProgressTracker::Plan& plan = {});

    void log(const QString& text) override;
    void status(const QString&) override {}
    void complete() override;
    void progress(const ProgressEvent& event) override;
    void message(DialogKind kind, const QString& title, const QString& text) override;
    RunOptions run_options() override { return _options; }
    QString log_text() override;
    bool cancel_requested() const override { return _cancel_flag.load(); }
    // Nothing is queued: every line is on the terminal when it was written.
    void let_log_settle() override {}

private:
    RunOptions _options;
    const std::atomic<bool>& _cancel_flag;
    // Takes the progress line off the terminal, or puts it back; under the lock.
    void _clear_progress_line();
    void _draw_progress_line();

    std::FILE* _out;
    std::mutex _mutex;
    QString _text;
    std::optional<RunProgressTracker> _tracker;  // only on a terminal
    QElapsedTimer _clock;
    bool _line_shown = false;
    bool _at_line_start = true;  // the log's last text ended its line
};

}  // namespace tonvale
