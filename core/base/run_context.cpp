#include "base/run_context.h"

namespace tonvale {

RunContext::RunContext(std::shared_ptr<OutputSink> output, std::shared_ptr<ProgressSink> progress,
                       std::function<bool()> cancelled)
    : _output(std::move(output))
    , _progress(std::move(progress))
    , _cancelled(std::move(cancelled))
{
}

const RunContext& RunContext::standalone()
{
    static const RunContext context(nullptr);
    return context;
}

void RunContext::print_text(const QString& text) const
{
    if (_output)
        _output->write(text);
    else
        tonvale::print_text(text);
}

void RunContext::print_line(const QString& line) const
{
    print_text(line + QLatin1Char('\n'));
}

void RunContext::stage_started(RunStage stage, int total, int iteration) const
{
    if (!_progress)
        return;
    ProgressEvent event;
    event.kind = ProgressEvent::Kind::StageStarted;
    event.stage = stage;
    event.iteration = iteration;
    event.total = total;
    _progress->progress(event);
}

void RunContext::file_finished(RunStage stage, const QString& path, int done, int total, FileOutcome outcome,
                               const QString& detail, int iteration) const
{
    if (!_progress)
        return;
    ProgressEvent event;
    event.kind = ProgressEvent::Kind::FileFinished;
    event.stage = stage;
    event.iteration = iteration;
    event.done = done;
    event.total = total;
    event.file = input_of(path);
    event.outcome = outcome;
    event.detail = detail;
    _progress->progress(event);
}

void RunContext::file_written(RunStage stage, const QString& path, int done, int total, const QString& output,
                              const QString& detail) const
{
    if (!_progress)
        return;
    ProgressEvent event;
    event.kind = ProgressEvent::Kind::FileFinished;
    event.stage = stage;
    event.done = done;
    event.total = total;
    event.file = input_of(path);
    event.outcome = FileOutcome::Done;
    event.detail = detail;
    event.output = output;
    _progress->progress(event);
}

RunContext RunContext::for_inputs(std::map<QString, QString> input_of_file) const
{
    RunContext context = *this;
    context._inputs = std::make_shared<const std::map<QString, QString>>(std::move(input_of_file));
    return context;
}

QString RunContext::input_of(const QString& path) const
{
    if (_inputs)
        if (const auto found = _inputs->find(path); found != _inputs->end())
            return found->second;
    return path;
}

}  // namespace tonvale
