#pragma once
// Shared machinery of the designer's trial renders: what a stage reads of the take sample by sample on
// the analysis's frame grid.
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "engine/ChainSettings.h"

namespace qm {

// The distribution of the voice's sample levels into floats 181-220: 40 bins of 2.5 dB from -94 dBFS,
// over every second sample whose frame is neither silent nor breath. Levels under -94 dBFS (a sample of
// exactly 0 among them) and NaN samples do not count; levels above the top bin go to it. The bins
// are shares of the counted samples (sum 1), or all 0 when none counted or the analysis has no classes.
void levelHistogram(const TakeAnalysis& analysis, const std::vector<float>& take, ChainSettings& block) noexcept;

}  // namespace qm
