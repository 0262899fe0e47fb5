#include "run/run_progress_tracker.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace tonvale {

namespace {

// The usual share of a stage in a run's time, from the album benchmark:
// each of analysis and an iteration is one FFmpeg measurement of every
// file; the ALAC pass is an encode of every file.
double weight_of(RunStage stage)
{
    switch (stage) {
    case RunStage::Conversion:
        return 1.0;
    case RunStage::Trimming:
        return 0.5;
    case RunStage::Planning:
    case RunStage::Analysis:
    case RunStage::Iteration:
        return 2.0;
    case RunStage::Saving:
        return 0.5;
    case RunStage::Alac:
        return 2.0;
    case RunStage::Cd:
        return 1.5;
    }
    return 1.0;
}

}  // namespace

RunProgressTracker::Plan RunProgressTracker::plan_for(const QStringList& files, const RunOptions& options, RunMode mode)
{
    Plan plan;
    plan.conversion = std::any_of(files.begin(), files.end(), [](const QString& path) {
        return !path.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive);
    });
    plan.trimming = options.silence_trimming;
    const bool writes = mode == RunMode::Write;
    plan.alac = writes && options.alac_conversion;
    plan.cd = writes && options.cd_format;
    plan.saving = writes;
    return plan;
}

RunProgressTracker::RunProgressTracker(const Plan& plan)
{
    if (plan.conversion)
        _planned += weight_of(RunStage::Conversion);
    if (plan.trimming)
        _planned += weight_of(RunStage::Trimming);
    _planned += weight_of(RunStage::Analysis) + _planned_iterations * weight_of(RunStage::Iteration);
    if (plan.saving)
        _planned += weight_of(RunStage::Saving);
    if (plan.alac)
        _planned += weight_of(RunStage::Alac);
    if (plan.cd)
        _planned += weight_of(RunStage::Cd);
}

void RunProgressTracker::take(const ProgressEvent& event, double elapsed_seconds)
{
    if (event.kind == ProgressEvent::Kind::StageStarted) {
        // The stages before are done, whatever their counts said; the ALAC
        // and CD copies are made side by side.
        auto copies = [](RunStage stage) { return stage == RunStage::Alac || stage == RunStage::Cd; };
        const bool beside = copies(event.stage) && !_open.empty()
                            && std::all_of(_open.begin(), _open.end(), [&](const OpenStage& open) {
                                   return copies(open.stage) && open.stage != event.stage;
                               });
        if (!beside) {
            for (const OpenStage& open : _open)
                _done_weight += open.weight;
            _open.clear();
        }
        _open.push_back({event.stage, event.iteration, weight_of(event.stage), 0, event.total});
        if (event.stage == RunStage::Iteration && event.iteration > _planned_iterations) {
            // A run that needs more iterations than planned has further to go.
            _planned += weight_of(RunStage::Iteration);
            ++_planned_iterations;
        }
        // Planned gains come from the settings file, which the plan does
        // not read: a run that plans them has that much further to go.
        if (event.stage == RunStage::Planning)
            _planned += weight_of(RunStage::Planning);
        _started = true;
        _last_file.clear();
    } else {
        for (OpenStage& open : _open)
            if (open.stage == event.stage && event.total > 0) {
                open.done = std::max(open.done, event.done);
                open.total = event.total;
            }
        _last_file = QFileInfo(event.file).fileName();
    }
    double under_way = 0.0;
    for (const OpenStage& open : _open)
        under_way += open.weight * (open.total > 0 ? std::min(1.0, static_cast<double>(open.done) / open.total) : 0.0);
    const double estimate = _planned > 0.0 ? (_done_weight + under_way) / _planned : 0.0;
    // Never back, and not at the end before the run is.
    _fraction = std::max(_fraction, std::min(estimate, 0.99));
    // Only finished files say how fast the run goes.
    if (event.kind == ProgressEvent::Kind::FileFinished && _fraction > 0.0 && elapsed_seconds > 0.0)
        _seconds_left = elapsed_seconds * (1.0 - _fraction) / _fraction;
}

void RunProgressTracker::finish()
{
    _fraction = 1.0;
    _seconds_left = -1.0;
}

QString RunProgressTracker::status_line() const
{
    if (!_started)
        return QString();
    // The file's name last: it is the part a narrow line may cut.
    QStringList stages;
    for (const OpenStage& open : _open)
        stages << stage_title(open.stage, open.iteration)
                      + (open.total > 0 ? QStringLiteral(" %1/%2").arg(open.done).arg(open.total) : QString());
    QString line = stages.join(QStringLiteral(" · "));
    if (_seconds_left >= 0.0 && _fraction < 1.0)
        line += QStringLiteral(" · ") + time_left_text(_seconds_left);
    if (!_last_file.isEmpty())
        line += QStringLiteral(" · ") + _last_file;
    return line;
}

QString RunProgressTracker::time_left_text(double seconds)
{
    if (seconds < 60.0)
        return QStringLiteral("about %1 s left").arg(std::max(5, static_cast<int>(std::ceil(seconds / 5.0)) * 5));
    return QStringLiteral("about %1 min left").arg(static_cast<int>(std::lround(seconds / 60.0)));
}

}  // namespace tonvale
