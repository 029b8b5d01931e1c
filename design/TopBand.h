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

// designTopBand of the take as the saturation (floats `saturation`, at `mix` and `air`, in blocks of
// `blockSize`) would leave it, rendering only the stretches whose levels are read, each from rest a
// lead-in before its first: for a design that reads nothing else of the saturated take.
void designTopBandSaturating(const TakeAnalysis& analysis, const float* take, std::int64_t count,
                             std::int64_t blockSize, const float* saturation, float mix, float air,
                             ChainSettings& block, double rateHz);

}  // namespace qm
