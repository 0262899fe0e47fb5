#pragma once

#include "conversion/cd_conversion.h"

#include <functional>
#include <vector>

namespace tonvale {

struct CdCeilingSettings {
    double target_tp_db = 0.0;
    double tp_convergence_margin = 0.0;
    int workers = 1;
    int true_peak_timeout = 0;
    std::function<bool()> cancel_callback;
};

// Resampling to 44.1 kHz can lift a true peak over the ceiling that the
// unified files keep. Measures the resampled or requantised copies; when the
// loudest is over the ceiling by more than the convergence margin, writes
// every copy of the set anew, lowered by that excess (one gain for all, so
// the copies stay matched; copies made as they were are lowered too), and
// says so in one line. Silent when nothing is over.
void keep_cd_copies_under_ceiling(const std::vector<CdCopy>& copies, const CdCeilingSettings& settings,
                                  const RunContext& ctx = RunContext::standalone());

}  // namespace tonvale
