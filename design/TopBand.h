#pragma once
// The second split-band stage, after the saturation: its frequencies follow the de-esser's detector and
// its threshold sits on the median level of the take's bright sibilant moments.
#include <cstdint>

#include "analysis/TakeAnalysis.h"
#include "engine/ChainSettings.h"

namespace qm {

// Writes floats 229-232, 235 and 288-311 from the take's detector levels on every 8th sample that is
// bright (weight above 0.5) and in a sibilant frame. With 50 such moments or fewer the threshold is
// -6 dB and the level distribution the fixed weighting.
void designTopBand(const TakeAnalysis& analysis, const float* take, std::int64_t count, ChainSettings& block,
                   double rateHz);

}  // namespace qm
