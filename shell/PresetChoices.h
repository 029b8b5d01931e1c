#pragma once
// The compressor preset as settings: a recipe written into the rack's settings, with its threshold
// fitted so that the compressor takes off the reduction the recipe names on loud passages.
#include "data/CompPresets.h"
#include "rack/LearnedProfile.h"
#include "rack/SuiteSettings.h"

namespace oxl {

// The compressor's learned levels: 100 one-decibel bins (bin b holds levels b - 94 dB relative to the
// detector's reference) and their total.
struct CompLevelHistogram {
    const float* bins = nullptr;
    float total = 0.0f;
};

// Threshold in dB (-60..0) at which a compressor of model m with detector d takes `targetDb` off a
// signal at `levelDb`: the detector's allowance for peaks and release added to the level, then the
// model's static curve (extra knee, exponential curve, limiting mode) and the range's soft limit
// solved for the threshold by bisection over -70..6 dB. 0 for no target or a ratio of 1; NaN when
// an argument is not a number.
float compThresholdForReduction(int model, int detector, float levelDb, float ratio, float kneeDb, float targetDb,
                                float releaseMs, float rangeDb) noexcept;

// Writes a recipe into the settings ("comp_on" 1, "comp_preset" `presetNumber`, the recipe's values
// clamped to their rows, make-up 0 dB with auto make-up) and fits "comp_thr". With a histogram of at
// least 2 s and "comp_fit" on, the threshold is fitted at the 90th-percentile level plus the mic
// stage's offset on the side chain (from `profile`'s input statistics); otherwise at -11 dB. Returns
// whether the fit used the histogram.
bool applyCompPresetRow(const qm::CompPreset& row, int presetNumber, const CompLevelHistogram* histogram,
                        const qm::LearnedProfile& profile, qm::SuiteSettings& settings, double sampleRate) noexcept;

// The same for row k = 1..300 of compPresets; any other k sets "comp_preset" to 0 ("None") and
// returns false.
bool applyCompPreset(int k, const CompLevelHistogram* histogram, const qm::LearnedProfile& profile,
                     qm::SuiteSettings& settings, double sampleRate) noexcept;

}  // namespace oxl
