#pragma once

#include "base/records.h"
#include "base/run_context.h"

#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tonvale {

// One track's written files and the figures its unified file measured.
struct TrackToTag {
    QString input;         // the input it stands for, which lines name
    QString unified_path;
    QString m4a_path;      // a lossless copy of the unified file, or empty
    QString cd_path;       // a copy of its own, measured anew, or empty
    std::optional<double> lufs;  // nothing: the meter found no loudness of its own
    double true_peak_db = 0.0;
    // The CD copy as the run measured it already, if it did: not measured again.
    std::optional<FileCharacteristics> cd_measured;
};

struct LoudnessTaggingSettings {
    int workers = 1;
    int true_peak_timeout = 0;
    std::function<bool()> cancel_callback;
    // A one-channel file measured as it plays, on two speakers.
    bool mono_as_dual_mono = true;
};

// What the tagging could not do.
struct LoudnessTagsOutcome {
    // The inputs whose files did not all get their tags, each with why.
    std::map<QString, QString> missing;
    // Why the album has no album gain ("for the unified files: ..."), when
    // it has none.
    QString no_album_gain;
};

// Writes the loudness tags of an album into its unified files and their M4A
// copies, and into its CD copies from the CD copies' own measurements: per
// track the gain to the reference loudness and the true peak; for the album
// the gain from one measurement of its files in sequence and the highest
// track peak. A track without a loudness of its own takes the album gain as
// its track gain, and says so (with no album gain, it gets no tags). Prints
// the stage's lines.
LoudnessTagsOutcome write_album_loudness_tags(const std::vector<TrackToTag>& tracks, const LoudnessTaggingSettings& settings,
                                              const RunContext& ctx = RunContext::standalone());

}  // namespace tonvale
