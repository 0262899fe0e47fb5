#pragma once

#include "base/records.h"
#include "base/run_progress.h"

#include <QString>

#include <array>
#include <cstddef>
#include <optional>

namespace tonvale {

// What one stage made of one track.
enum class StepState { NotReached, Done, Skipped, Failed };

struct StepResult {
    StepState state = StepState::NotReached;
    // Done: what became of it ("+3.20 dB", "-23.1 LUFS"); otherwise why, in
    // a few words ("not a readable audio file").
    QString detail;
};

// The steps a track goes through in a run, in their order; the stages of
// the run's progress, and the loudness tags after them.
enum class TrackStep { Conversion, Trimming, Analysis, Iteration, Saving, Alac, Cd, LoudnessTags };
inline constexpr std::size_t TRACK_STEPS = 8;

// The step a stage of the run's progress stands for.
TrackStep step_of(RunStage stage);

// A track's figures: as the analysis measured it (after trimming), and as
// its unified file measured when written (planned, for an analysis).
struct TrackFigures {
    std::optional<double> lufs_before;  // none: the meter finds no loudness of its own
    std::optional<double> lufs_after;
    double true_peak_before = 0.0;      // dBTP, the meter's finer figure
    double true_peak_after = 0.0;
    double gain_db = 0.0;
    bool off_target = false;            // written, but more than the tolerance from the album's loudness
};

// One input of a run, from the start of the run to its report: where it
// is, what each stage made of it, and what was written for it. Every stage
// takes the tracks and fills in its own step; the ending, the report, the
// album record and the window's rows read them.
struct Track {
    int index = 0;             // in the run's order, from 0
    QString input_path;        // as the front end gave it
    QString converted_path;    // the temporary WAV of a FLAC or M4A input
    // What the input holds, as its conversion learnt it (FLAC and M4A).
    std::optional<InputFormat> input_format;
    QString trimmed_path;      // the trimmed copy the engine measured
    QString unified_path;      // the files written for it
    QString m4a_path;
    QString cd_path;
    // The CD copy as the ceiling check measured it, when it did.
    std::optional<FileCharacteristics> cd_measured;
    std::array<StepResult, TRACK_STEPS> steps;
    std::optional<TrackFigures> figures;

    // The input's file name, which every line and row names it by.
    QString name() const;
    // The file the engine works on: the trimmed copy, else the converted
    // input, else the input itself.
    QString analysed_path() const;

    StepResult& step(TrackStep which) { return steps[static_cast<std::size_t>(which)]; }
    const StepResult& step(TrackStep which) const { return steps[static_cast<std::size_t>(which)]; }
    // The step that left the track without a unified file (conversion to
    // saving, the first that failed or skipped it); null when none did.
    const StepResult* why_not_unified() const;
};

}  // namespace tonvale
