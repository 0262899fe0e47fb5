#pragma once

#include <QString>


namespace tonvale {

// The stages of a run, in their order.
// Planning: the measurement of the untrimmed tracks whose gains the
// silence is judged by, before trimming.
enum class RunStage { Conversion, Planning, Trimming, Analysis, Iteration, Saving, Alac, Cd };

// "Converting", "Planning gains", "Trimming", "Analysing", "Iteration 2",
// "Saving", "ALAC", "CD copies".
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

}  // namespace tonvale
