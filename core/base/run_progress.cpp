#include "base/run_progress.h"

#include <QHash>

#include <mutex>

namespace tonvale {

namespace {

std::mutex g_progress_mutex;
std::shared_ptr<ProgressSink> g_sink;
QHash<QString, QString> g_aliases;

void send(const ProgressEvent& event)
{
    std::shared_ptr<ProgressSink> sink;
    {
        const std::lock_guard lock(g_progress_mutex);
        sink = g_sink;
    }
    if (sink)
        sink->progress(event);
}

}  // namespace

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
    const std::lock_guard lock(g_progress_mutex);
    _previous = std::exchange(g_sink, std::move(sink));
}

ScopedProgressSink::~ScopedProgressSink()
{
    const std::lock_guard lock(g_progress_mutex);
    g_sink = std::move(_previous);
    g_aliases.clear();
}

void alias_progress_path(const QString& made, const QString& source)
{
    const std::lock_guard lock(g_progress_mutex);
    if (made != source)
        g_aliases.insert(made, source);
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

void report_file(RunStage stage, const QString& path, int done, int total, FileOutcome outcome, const QString& detail,
                 int iteration)
{
    ProgressEvent event;
    event.kind = ProgressEvent::Kind::FileFinished;
    event.stage = stage;
    event.iteration = iteration;
    event.done = done;
    event.total = total;
    event.outcome = outcome;
    event.detail = detail;
    {
        const std::lock_guard lock(g_progress_mutex);
        if (!g_sink)
            return;
        // Back to the input, however many stages made files from it.
        QString input = path;
        for (int hops = 0; hops < 8 && g_aliases.contains(input); ++hops)
            input = g_aliases.value(input);
        event.file = input;
    }
    send(event);
}

}  // namespace tonvale
