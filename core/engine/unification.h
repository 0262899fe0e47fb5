#pragma once

#include "base/records.h"
#include "base/run_context.h"
#include "base/track.h"
#include "engine/processing_report.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace tonvale {

class Tonvale;

// The loudness pipeline of one run over its tracks, stage by stage: the
// caller runs begin, trim, analyse, iterate and save in that order, and
// stops at the first that says the run cannot go on. Each stage fills in
// its step of every track it handles (see track.h); the lines and progress
// go where `ctx` says. The intermediate folder of the trimmed copies goes
// with this object, whatever happened.
class Unification {
public:
    Unification(Tonvale& engine, std::vector<Track>& tracks, const QString& output_dir, const RunContext& ctx);
    ~Unification();
    Unification(const Unification&) = delete;
    Unification& operator=(const Unification&) = delete;

    // Makes the output folder (throws std::runtime_error when it cannot)
    // and sizes the run's workers.
    void begin();
    // "【STEP 1】": trims every track still in the run into a folder of the
    // run's own; with `enabled` false, says so and takes the files as they are.
    // Silence is judged at the level each track will be written at (unless
    // the engine judges it on the inputs as they are): the untrimmed tracks
    // are measured first and the album's gains planned from them.
    bool trim(bool enabled);
    // "【STEP 2】": measures every track and sets the album's target.
    bool analyse();
    // Gain iterations until the loudest true peak is within the ceiling.
    bool iterate();
    // Writes the unified files (another round of iterations when files that
    // could not be written held the target down), then the summary and the
    // report; for an analysis, the plan.
    bool save();

    // Why the run wrote nothing, when a stage said it cannot go on.
    const QString& stop_reason() const { return _stop_reason; }
    const std::vector<SavedFile>& saved_files() const { return _saved_files; }
    const std::optional<ProcessingSummary>& summary() const { return _summary; }

private:
    Track* _track(int index);
    bool _cancelled() const;
    std::optional<std::vector<double>> _planned_gains(const std::vector<Track*>& in_run);
    void _cleanup();
    void _set_target(double target);
    bool _round_after_failed_saves(const std::vector<IterationResult>& written);
    void _take_results();

    Tonvale& _engine;
    std::vector<Track>& _tracks;
    QString _output_dir;
    const RunContext& _ctx;
    QDateTime _start_time;
    int _workers = 1;
    std::optional<QString> _trimmed_dir;
    bool _trimming = false;  // the tracks go on as their trimmed copies
    // Analysed path -> the name of the input it stands for.
    OriginalFilenames _names;
    std::vector<FileCharacteristics> _records;
    double _target_lufs = 0.0;
    std::optional<std::vector<IterationResult>> _final_results;
    int _iteration = 1;
    std::vector<SavedFile> _saved_files;
    std::vector<SavedFile> _unwritten;  // files of earlier rounds that could not be written
    std::optional<ProcessingSummary> _summary;
    OriginalFilenames _summary_names;  // as the rows show the inputs
    QString _stop_reason;
};

// The tracks of the analysed files `paths`, each its own input.
std::vector<Track> tracks_of(const QStringList& paths);

}  // namespace tonvale
