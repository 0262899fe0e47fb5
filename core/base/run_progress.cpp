/*
 * Carries progress events from a run's stages to whichever sink listens. A report builds an event
 * and picks a channel, the thread's own if set, else the process-wide one. File events are first
 * traced back through that channel's aliases to the input. The channel's mutex guards sink and
 * aliases but is released before the sink is called, so a sink used by several threads must do its
 * own locking.
 */
#include "base/run_progress.h"

#include <QHash>

#include <mutex>

namespace tonvale {

struct ProgressChannel {
    std::mutex mutex;
    std::shared_ptr<ProgressSink> sink;
    QHash<QString, QString> aliases;
};

namespace {

ProgressChannel& process_channel()
{
    static ProgressChannel channel;
    return channel;
}

// Null means the thread falls back to the process-wide channel.
thread_local std::shared_ptr<ProgressChannel> t_channel;

ProgressChannel& channel()
{
    return t_channel ? *t_channel : process_channel();
}

void send(const ProgressEvent& event)
{
    ProgressChannel& to = channel();
    // The copied pointer keeps the sink alive through the call even if its scope ends meanwhile,
    // and calling it unlocked lets a sink report or add aliases itself without deadlock.
    std::shared_ptr<ProgressSink> sink;
    {
        const std::lock_guard lock(to.mutex);
        sink = to.sink;
    }
    if (sink)
        sink->progress(event);
}

}  // namespace

std::shared_ptr<ProgressChannel> thread_progress_channel()
{
    return t_channel;
}

void set_thread_progress_channel(std::shared_ptr<ProgressChannel> channel)
{
    t_channel = std::move(channel);
}

ScopedThreadProgressSink::ScopedThreadProgressSink(std::shared_ptr<ProgressSink> sink)
    : _previous(t_channel)
{
    // The new channel starts without aliases. With a null sink it still hides the process-wide
    // channel, so this thread's events are dropped.
    auto channel = std::make_shared<ProgressChannel>();
    channel->sink = std::move(sink);
    t_channel = std::move(channel);
}

ScopedThreadProgressSink::~ScopedThreadProgressSink()
{
    // Restores the channel of the destroying thread, so the object must end on the thread that
    // made it, nested ones innermost first.
    t_channel = std::move(_previous);
}

QString stage_title(RunStage stage, int iteration)
{
    switch (stage) {
    case RunStage::Conversion:
        return QStringLiteral("Converting");
    case RunStage::Trimming:
        return QStringLiteral("Trimming");
    case RunStage::Analysis:
        return QStringLiteral("Analysing");
    case RunStage::Iteration:
        return QStringLiteral("Iteration %1").arg(iteration);
    case RunStage::Saving:
        return QStringLiteral("Saving");
    case RunStage::Alac:
        return QStringLiteral("ALAC");
    case RunStage::Cd:
        return QStringLiteral("CD copies");
    }
    return QString();
}

ScopedProgressSink::ScopedProgressSink(std::shared_ptr<ProgressSink> sink)
{
    ProgressChannel& process = process_channel();
    const std::lock_guard lock(process.mutex);
    _previous = std::exchange(process.sink, std::move(sink));
}

ScopedProgressSink::~ScopedProgressSink()
{
    ProgressChannel& process = process_channel();
    const std::lock_guard lock(process.mutex);
    process.sink = std::move(_previous);
    // Clears the aliases even when an outer sink is restored, including those added before this
    // scope began.
    process.aliases.clear();
}

void alias_progress_path(const QString& made, const QString& source)
{
    ProgressChannel& to = channel();
    const std::lock_guard lock(to.mutex);
    if (made != source)
        to.aliases.insert(made, source);
}

void report_stage(RunStage stage, int total, int iteration)
{
    ProgressEvent event;
    event.kind = ProgressEvent::Kind::StageStarted;
    event.stage = stage;
    event.iteration = iteration;
    event.total = total;
    send(event);
}

namespace {

void send_file_event(ProgressEvent event, const QString& path)
{
    {
        ProgressChannel& to = channel();
        const std::lock_guard lock(to.mutex);
        if (!to.sink)
            return;
        // Back to the input, however many stages made files from it.
        QString input = path;
        // For a trimmed copy of a converted WAV, two hops lead to the input. The limit of 8 ends
        // the walk if aliases form a loop.
        for (int hops = 0; hops < 8 && to.aliases.contains(input); ++hops)
            input = to.aliases.value(input);
        event.file = input;
    }
    // Sending locks the same non-recursive mutex, so the block above must have closed first.
    send(event);
}

// A file of `stage` has finished, `done` of `total`.
ProgressEvent finished_file(RunStage stage, int done, int total, FileOutcome outcome, const QString& detail)
{
    ProgressEvent event;
    event.kind = ProgressEvent::Kind::FileFinished;
    event.stage = stage;
    event.done = done;
    event.total = total;
    event.outcome = outcome;
    event.detail = detail;
    return event;
}

}  // namespace

void report_file(RunStage stage, const QString& path, int done, int total, FileOutcome outcome, const QString& detail,
                 int iteration)
{
    ProgressEvent event = finished_file(stage, done, total, outcome, detail);
    event.iteration = iteration;
    send_file_event(std::move(event), path);
}

void report_written(RunStage stage, const QString& path, int done, int total, const QString& output,
                    const QString& detail)
{
    ProgressEvent event = finished_file(stage, done, total, FileOutcome::Done, detail);
    event.output = output;
    send_file_event(std::move(event), path);
}

}  // namespace tonvale
