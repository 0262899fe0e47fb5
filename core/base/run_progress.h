#pragma once

#include <QString>

#include <memory>

namespace tonvale {

// The stages of a run, in their order.
enum class RunStage { Conversion, Trimming, Analysis, Iteration, Saving, Alac, Cd };

// "Converting", "Trimming", "Analysing", "Iteration 2", "Saving", "ALAC", "CD copies".
QString stage_title(RunStage stage, int iteration = 0);

enum class FileOutcome { Done, Skipped, Failed };

// One step of a run's progress, beside its printed lines: a stage begins
// (with how many files it handles), or one of its files is finished.
struct ProgressEvent {
    enum class Kind { StageStarted, FileFinished };
    Kind kind = Kind::StageStarted;
    RunStage stage = RunStage::Analysis;
    int iteration = 0;  // for RunStage::Iteration, from 1
    int done = 0;       // files of the stage finished, this one included
    int total = 0;      // files in the stage
    QString file;       // FileFinished: the input the file stands for
    FileOutcome outcome = FileOutcome::Done;
    // Done: what became of it ("+3.20 dB" when saved); otherwise the reason.
    QString detail;
    // Done, for a stage that writes a file: the path of the file written.
    QString output;
};

// Receives the progress of the run under way.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void progress(const ProgressEvent& event) = 0;
};

// Installs a sink for the lifetime of the object (none by default: progress
// goes nowhere) and forgets every path alias when it goes.
class ScopedProgressSink {
public:
    explicit ScopedProgressSink(std::shared_ptr<ProgressSink> sink);
    ~ScopedProgressSink();
    ScopedProgressSink(const ScopedProgressSink&) = delete;
    ScopedProgressSink& operator=(const ScopedProgressSink&) = delete;

private:
    std::shared_ptr<ProgressSink> _previous;
};

// Where the progress of the thread's run goes: a sink and the path aliases
// of that run. A thread without a channel of its own uses the process-wide
// one, which ScopedProgressSink sets; the threads of a stage take over the
// channel of the thread that runs the stage (see stage_pool.h).
struct ProgressChannel;
std::shared_ptr<ProgressChannel> thread_progress_channel();
void set_thread_progress_channel(std::shared_ptr<ProgressChannel> channel);

// Gives this thread a channel of its own to `sink` for the lifetime of the
// object: runs that share the process report apart.
class ScopedThreadProgressSink {
public:
    explicit ScopedThreadProgressSink(std::shared_ptr<ProgressSink> sink);
    ~ScopedThreadProgressSink();
    ScopedThreadProgressSink(const ScopedThreadProgressSink&) = delete;
    ScopedThreadProgressSink& operator=(const ScopedThreadProgressSink&) = delete;

private:
    std::shared_ptr<ProgressChannel> _previous;
};

// A file a stage made from another (a converted input's temporary WAV, a
// trimmed copy) reports as the file it came from, and so on back to the input.
void alias_progress_path(const QString& made, const QString& source);

// The ways the stages report: any thread.
void report_stage(RunStage stage, int total, int iteration = 0);
void report_file(RunStage stage, const QString& path, int done, int total, FileOutcome outcome,
                 const QString& detail = QString(), int iteration = 0);
// A file made from `path` was written at `output`.
void report_written(RunStage stage, const QString& path, int done, int total, const QString& output,
                    const QString& detail);

}  // namespace tonvale
