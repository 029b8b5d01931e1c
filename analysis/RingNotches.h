#pragma once
// Hum and narrow rings of a take, as notches for the chain's notch bank.
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "engine/NotchBank.h"

namespace qm {

// Up to `maxNotches` notches into `out`; returns how many. humHz = 50 or 60 when hum notches were
// placed, else 0.
int findRingNotches(const float* samples, std::int64_t count, const std::vector<FrameClass>& classes,
                    std::int32_t hopSize, NotchSpec* out, int maxNotches, float& humHz, double rateHz);

}  // namespace qm
