#pragma once
// How finished a take already sounds before a design: tame esses, even dynamics, a clean floor and
// nothing under the lowest notes. The tone loop skips extra passes for a finished take and some
// stages hold back on a take that needs little.
#include <cstdint>

#include "analysis/TakeAnalysis.h"

namespace qm {

struct TakeCheck {
    float essesVsVoice = -99.0f;   // dB
    float tame = 0.0f;             // 0..1
    float peaksOverVoice = 99.0f;  // dB, 99.9th percentile of the voice samples over the voice level
    float mixed = 0.0f;            // 0..1
    float finished = 0.0f;         // 0..1: min(mixed, tame)
};

struct TakeDesignCache;

// The check of a take for a style (clamped to 0..4). An invalid analysis or an empty take gives the
// defaults above. With the take's design cache given, what does not depend on the style is measured
// once for all five.
TakeCheck checkTake(const TakeAnalysis& analysis, const float* samples, std::int64_t count, int style,
                    double rateHz, TakeDesignCache* kept = nullptr);

}  // namespace qm
