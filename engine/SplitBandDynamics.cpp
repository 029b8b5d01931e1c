/*
 * Delays a stereo block in place by a look-ahead that prepare fixes together with the ring sizes,
 * so prepare comes before process; configure only stores settings.
 */
#include "engine/SplitBandDynamics.h"

#include <algorithm>

#include "rack/dsp/Rounding.h"

namespace qm {

void SplitBandDynamics::prepare(int channels, double rateHz, float lookAheadMs) {
    channels_ = channels;
    rateHz_ = rateHz;
    // At 48000 Hz, 2 ms gives 96 frames; a negative time counts as 0.
    lookAhead_ = nearestInt(rateHz * std::max(static_cast<double>(lookAheadMs), 0.0) * 0.001);
    for (DelayRing& r : rings_) r.resize(lookAhead_ + 8);
    clear();
}

void SplitBandDynamics::configure(float detectorHz, float splitHz, float thresholdDb, float ratio,
                                  float maxReductionDb, bool on) noexcept {
    detectorHz_ = detectorHz;
    splitHz_ = splitHz;
    thresholdDb_ = thresholdDb;
    // Ratio 4 gives 0.75; ratios below 1 count as 1 and give 0, which also rules out dividing by
    // zero.
    slope_ = 1.0f - 1.0f / std::max(ratio, 1.0f);
    maxReductionDb_ = maxReductionDb;
    on_ = on;
}

void SplitBandDynamics::clear() noexcept {
    for (DelayRing& r : rings_) r.clear();
    peakReductionDb_.value = 0.0f;
}

void SplitBandDynamics::process(StereoBlock block, int frames) noexcept {
    delayInPlace(rings_, block, channels_, frames, lookAhead_);
}

}  // namespace qm
