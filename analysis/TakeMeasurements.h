#pragma once
// Measures the designer applies to a take or to a rendered version of it, on the frame grid and the
// classes of the take's analysis. Each allocates its own work buffers and leaves its inputs unchanged.
#include <cstdint>

#include "analysis/TakeAnalysis.h"

namespace qm {

// Clipped flat tops: runs of two or more samples of one sign within 1.5 % of the take's peak A whose
// magnitudes spread by at most 0.6 % of A. The take counts as clipped with at least 40 such tops
// covering at least 0.03 % of its active samples (rate x activeSeconds); then `levelOut` is 0.995 x
// the median top level, `percentOut` the clipped share in percent and `topsOut` (when given) the
// number of tops. Otherwise both outs are 0 and the result false; also for a take under one second
// or one peaking below 0.05.
bool findFlatTops(const TakeAnalysis& analysis, const float* take, std::int64_t count, float& levelOut,
                  float& percentOut, std::int32_t* topsOut, double rateHz);

}  // namespace qm
