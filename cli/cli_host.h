#pragma once

#include "run/album_run.h"

#include <QString>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tonvale {

// The command line's side of a run: log lines go to the terminal as they
// come, the log text is what was written since the run began, and the
// option values are those of the command line.
class CliHost : public RunHost {
public:
    CliHost(RunOptions options, const std::atomic<bool>& cancel_flag, std::FILE* out = stdout);

    void log(const QString& text) override;
    void status(const QString&) override {}
    void complete() override {}
    void message(DialogKind kind, const QString& title, const QString& text) override;
    RunOptions run_options() override { return _options; }
    QString log_text() override;
    bool cancel_requested() const override { return _cancel_flag.load(); }
    // Nothing is queued: every line is on the terminal when it was written.
    void let_log_settle() override {}

private:
    RunOptions _options;
    const std::atomic<bool>& _cancel_flag;
    std::FILE* _out;
    std::mutex _mutex;
    QString _text;
};

}  // namespace tonvale
