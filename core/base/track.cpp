/*
 * Turns run stages into track steps and derives a track's answers from the paths and step results
 * filled in so far. Nothing is cached, so an answer can change as later stages fill in more.
 */
#include "base/track.h"

#include <QFileInfo>

namespace tonvale {

TrackStep step_of(RunStage stage)
{
    switch (stage) {
    case RunStage::Conversion:
        return TrackStep::Conversion;
    // Planning has no step of its own, so its progress counts towards Trimming.
    case RunStage::Planning:
    case RunStage::Trimming:
        return TrackStep::Trimming;
    case RunStage::Analysis:
        return TrackStep::Analysis;
    case RunStage::Iteration:
        return TrackStep::Iteration;
    case RunStage::Saving:
        return TrackStep::Saving;
    case RunStage::Alac:
        return TrackStep::Alac;
    case RunStage::Cd:
        return TrackStep::Cd;
    }
    return TrackStep::Conversion;
}

QString Track::name() const
{
    return QFileInfo(input_path).fileName();
}

QString Track::analysed_path() const
{
    // The latest copy wins: a track both converted and trimmed yields the trimmed path.
    if (!trimmed_path.isEmpty())
        return trimmed_path;
    if (!converted_path.isEmpty())
        return converted_path;
    return input_path;
}

const StepResult* Track::why_not_unified() const
{
    // NotReached is passed over, so null does not prove that a unified file exists. The pointer
    // returned leads into this track's own steps and must not outlive it.
    for (const TrackStep which : {TrackStep::Conversion, TrackStep::Trimming, TrackStep::Analysis, TrackStep::Iteration,
                                  TrackStep::Saving})
        if (const StepResult& result = step(which);
            result.state == StepState::Failed || result.state == StepState::Skipped)
            return &result;
    return nullptr;
}

}  // namespace tonvale
