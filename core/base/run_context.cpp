/*
 * Passes a run's text and its progress events to two optional sinks, each with its own fallback.
 * Without an output sink, text goes to the process-wide print function; without a progress sink,
 * events are dropped. Both kinds of file report meet in one helper, which swaps the worked-on path
 * for its input before the sink sees it.
 */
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
    static const RunContext context;
    return context;
}

void RunContext::print_text(const QString& text) const
{
    // The fallback needs its qualified name: plain print_text would find this method again and
    // recurse without end.
    if (_output)
        _output->write(text);
    else
        tonvale::print_text(text);
}

void RunContext::print_line(const QString& line) const
{
    // Joined first, so that the line and its end reach the sink in one write, with no other
    // thread's text between two.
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
    _send_file({ProgressEvent::Kind::FileFinished, stage, iteration, done, total, path, outcome, detail, QString()});
}

void RunContext::file_written(RunStage stage, const QString& path, int done, int total, const QString& output,
                              const QString& detail) const
{
    _send_file({ProgressEvent::Kind::FileFinished, stage, 0, done, total, path, FileOutcome::Done, detail, output});
}

void RunContext::_send_file(ProgressEvent event) const
{
    // Checked before the lookup, so a report without a sink never calls the resolver.
    if (!_progress)
        return;
    event.file = input_of(event.file);
    _progress->progress(event);
}

RunContext RunContext::with_inputs(std::function<QString(const QString&)> input_of) const
{
    RunContext context = *this;
    // Replaces an earlier resolver, it does not chain to it.
    context._input_of = std::move(input_of);
    return context;
}

RunContext RunContext::with_output(std::shared_ptr<OutputSink> output) const
{
    RunContext context = *this;
    context._output = std::move(output);
    return context;
}

QString RunContext::input_of(const QString& path) const
{
    return _input_of ? _input_of(path) : path;
}

}  // namespace tonvale
