#include "engine/Expander.h"

#include "rack/dsp/Rounding.h"

namespace qm {

void Expander::prepare(int channels, double rateHz, float lookAheadMs) {
    channels_ = channels;
    rateHz_ = rateHz;
    lookAhead_ = nearestInt(rateHz * static_cast<double>(lookAheadMs) * 0.001);
    if (lookAhead_ < 0) lookAhead_ = 0;
    for (DelayRing& r : rings_) r.resize(lookAhead_ + 8);
    clear();
}

void Expander::clear() noexcept {
    for (DelayRing& r : rings_) r.clear();
    reductionDb_ = 0.0f;
    peakReductionDb_.value = 0.0f;
}

void Expander::process(StereoBlock block, int frames) noexcept {
    delayInPlace(rings_, block, channels_, frames, lookAhead_);
}

}  // namespace qm
