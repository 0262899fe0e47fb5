#pragma once

#include "conversion/cd_conversion.h"

#include <functional>
#include <vector>

namespace tonvale {

struct CdCeilingSettings {
    double target_tp_db = 0.0;
    int workers = 1;
    int true_peak_timeout = 0;
    std::function<bool()> cancel_callback;
    // A one-channel copy measured as it plays, on two speakers: the
    // figures are kept for the copy's loudness tags.
    bool mono_as_dual_mono = true;
};

// Resampling to 44.1 kHz can lift a true peak over the ceiling that the
// unified files keep. Measures the resampled or requantised copies and
// writes each one over the ceiling anew from its unified file, lowered by
// its own excess down to the meter's highest figure under the ceiling
// (true_peak_aim), then measures it again. A copy made as it was keeps its unified file's samples.
// Says what it lowered, a line a copy; silent when nothing is over.
void keep_cd_copies_under_ceiling(std::vector<CdCopy>& copies, const CdCeilingSettings& settings,
                                  const RunContext& ctx = RunContext::standalone());

}  // namespace tonvale
