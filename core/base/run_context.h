#pragma once

#include "base/output_sink.h"
#include "base/run_progress.h"

#include <QString>

#include <functional>
#include <memory>

namespace tonvale {

// What every stage of a run is handed: where its lines and its progress go,
// and whether the run is to stop. A run makes its own and passes it down, so
// that runs side by side in one process (a library's albums) keep their
// lines and progress apart without any shared or thread-bound state. Copies
// share their sinks. Lines and the cancel check may come from any thread;
// a stage reports its files' progress from the thread that runs it (the
// stage pool hands every result to that thread), where the run's tracks,
// which the input resolver reads, are changed too.
class RunContext {
public:
    // Lines to `output` (none: the process's output, as standalone());
    // progress to `progress` (none: nowhere); `cancelled` tells whether to
    // stop (none: never).
    explicit RunContext(std::shared_ptr<OutputSink> output = {}, std::shared_ptr<ProgressSink> progress = {},
                        std::function<bool()> cancelled = {});

    // For an operation called on its own: the lines go to the process's
    // output (standard output, or the sink a caller installed), progress
    // nowhere, and nothing cancels.
    static const RunContext& standalone();

    void print_line(const QString& line = QString()) const;
    void print_text(const QString& text) const;
    bool cancelled() const { return _cancelled && _cancelled(); }
    const std::function<bool()>& cancel_check() const { return _cancelled; }

    // A stage begins with `total` files; one of its files is finished (done,
    // skipped or failed, with the reason), or written at `output`. A file is
    // reported as the input it stands for (see for_inputs).
    void stage_started(RunStage stage, int total, int iteration = 0) const;
    void file_finished(RunStage stage, const QString& path, int done, int total, FileOutcome outcome,
                       const QString& detail = QString(), int iteration = 0) const;
    void file_written(RunStage stage, const QString& path, int done, int total, const QString& output,
                      const QString& detail) const;

    // This context, with the files a stage works on (a converted input's
    // temporary WAV, a trimmed copy) reported as the inputs `input_of` says
    // they stand for. It is asked on the thread that reports.
    RunContext with_inputs(std::function<QString(const QString& path)> input_of) const;
    // This context, with its lines going to `output` instead (a stage run
    // beside another keeps them there until the other's are out).
    RunContext with_output(std::shared_ptr<OutputSink> output) const;
    // The input `path` stands for; `path` itself when it stands for none.
    QString input_of(const QString& path) const;

private:
    // `event.file` is the path the stage worked on.
    void _send_file(ProgressEvent event) const;

    std::shared_ptr<OutputSink> _output;  // null: the process's output at the time of the call
    std::shared_ptr<ProgressSink> _progress;
    std::function<bool()> _cancelled;
    std::function<QString(const QString&)> _input_of;
};

}  // namespace tonvale
