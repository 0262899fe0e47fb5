#pragma once

#include "base/run_progress.h"
#include "run/album_run.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace tonvale {

// What a run's progress events add up to for the person waiting: one
// fraction of the whole run (each stage weighted by its usual share of the
// work; it never goes back), a status line ("Analysing 5/10 · 03 Song.wav")
// and, once files are finished, an estimate of the time left. Front ends
// feed it the events in order.
class RunProgressTracker {
public:
    // The stages a run with these inputs and options goes through.
    struct Plan {
        bool conversion = false;
        bool trimming = true;
        bool alac = true;
        bool cd = true;
        bool saving = true;
    };
    explicit RunProgressTracker(const Plan& plan);
    // The stages a run of `files` goes through with `options`; an analysis
    // saves nothing and makes no copies.
    static Plan plan_for(const QStringList& files, const RunOptions& options, RunMode mode = RunMode::Write);

    // `elapsed_seconds`: time since the run began.
    void take(const ProgressEvent& event, double elapsed_seconds);
    // The run has ended: the whole way is done.
    void finish();

    double fraction() const { return _fraction; }
    // "Analysing 5/10 · about 2 min left · 03 Song.wav"; empty before the
    // first stage.
    QString status_line() const;

    // "about 40 s left", "about 3 min left".
    static QString time_left_text(double seconds);

private:
    // A stage under way. The ALAC and CD copies may be made side by side;
    // any other stage that begins ends those before it.
    struct OpenStage {
        RunStage stage = RunStage::Conversion;
        int iteration = 0;
        double weight = 0.0;
        int done = 0;
        int total = 0;
    };
    double _planned = 0.0;          // the weight of every stage the run is to go through
    double _done_weight = 0.0;      // the weight of the stages ended
    std::vector<OpenStage> _open;   // in the order they began
    int _planned_iterations = 2;
    bool _started = false;
    QString _last_file;
    double _fraction = 0.0;
    double _seconds_left = -1.0;
};

}  // namespace tonvale
