/*
 * Records what a run reports and feeds a cancel decision back to it. Each log call appends the
 * text and shows the whole log to cancel_when, whose answer the run then sees through
 * cancel_requested. The mutex covers the log and the cancel flag only, so read the other records
 * when no run is writing them.
 */
#pragma once

#include "run/album_run.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

namespace tonvale::testing {

// Stands in for the window: keeps every message, answers the two requests,
// and asks to cancel when `cancel_when` says so of the log so far.
class RecordingHost : public RunHost {
public:
    RunOptions options;
    std::function<bool(const QString&)> cancel_when = [](const QString&) { return false; };

    void log(const QString& text) override
    {
        std::lock_guard lock(_mutex);
        _log += text;
        // Once set, the flag stays set and cancel_when is not asked again. It runs with the mutex
        // held, so it must not call text() or cancel_requested().
        if (!_cancelled && cancel_when(_log))
            _cancelled = true;
    }
    void status(const QString& text) override { statuses << text; }
    void complete() override { ++completions; }
    void message(DialogKind kind, const QString& title, const QString& text) override
    {
        // The enumerator's value is the index, so DialogKind must keep this order.
        const char* kinds[] = {"info", "warning", "error"};
        messages << QStringLiteral("%1|%2|%3").arg(kinds[static_cast<int>(kind)], title, text);
    }
    RunOptions run_options() override { return options; }
    QString log_text() override { return text(); }
    bool cancel_requested() const override
    {
        std::lock_guard lock(_mutex);
        return _cancelled;
    }
    void let_log_settle() override {}

    QString text() const
    {
        std::lock_guard lock(_mutex);
        return _log;
    }

    QStringList statuses;
    QStringList messages;
    int completions = 0;

private:
    mutable std::mutex _mutex;
    QString _log;
    bool _cancelled = false;
};

}  // namespace tonvale::testing
