#pragma once
// The estimates with which the composer lays a processing recipe over a design: the threshold that
// gives a dynamic band a wanted average cut over a stored level distribution, the level change of such
// a cut on a tone curve, and the difference between two EQ band sets at one frequency.
#include <algorithm>

#include "analysis/ToneProfile.h"
#include "engine/ChainSettings.h"

namespace qm {

// The designed EQ's eight bands by their place.
namespace designed_eq {
inline constexpr int kBands = 8;
inline constexpr int kLowCut = 0, kLow = 1, kBody = 2, kMud = 3, kBox = 4, kPresence = 5, kAir = 6, kHighCut = 7;
}  // namespace designed_eq

// The compressors' gain-reduction slope 1 - 1/ratio, at least 0.1.
inline float reductionSlope(float ratio) noexcept { return std::max(1.0f - 1.0f / std::max(ratio, 1.0f), 0.1f); }

// Static curve of a dynamic cut d dB above threshold: the bell bands' (knee 6 dB, slope 0.75) or the
// split-band stage's (knee 4 dB, slope 0.8).
enum class CutKnee { Bell, SplitBand };

// Threshold (dB) at which a band cutting min(depth, curve(level - threshold)) averages `wantedDb` over a
// 24-step distribution of levels L + k - 11.5 (k = 0..23) around the measured level L: bisection over
// L +- 30 dB, 32 halvings. L itself for a depth of 0.01 dB or less or weights summing below 0.5.
float thresholdForAverageReduction(const float* weights24, CutKnee knee, float measuredDb, float depthDb,
                                   float wantedDb) noexcept;

// Level change (dB) of the tone curve under a static bell cut of `depthDb` at the frequency and Q;
// 0 for a depth of 0.01 dB or less.
float dynamicCutLevelChange(const ToneProfile& tone, bool kWeighted, double sampleRateHz, float frequencyHz, float q,
                            float depthDb) noexcept;

// Sum of the responses of the eight bands of b minus that of a, at one frequency (dB).
double bandSetDeltaDb(const EqBandSpec* a, const EqBandSpec* b, double sampleRateHz, double frequencyHz) noexcept;

}  // namespace qm
