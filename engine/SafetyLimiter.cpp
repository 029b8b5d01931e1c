#include "engine/SafetyLimiter.h"

#include <algorithm>

#include "rack/dsp/Rounding.h"

namespace qm {

void SafetyLimiter::prepare(int channels, bool light, double rateHz, float ceilingDb) {
    channels_ = channels;
    light_ = light;
    rateHz_ = rateHz;
    ceilingDb_ = ceilingDb;
    lookAhead_ = std::max(8, nearestInt(rateHz / 1000.0));
    for (DelayRing& r : rings_) r.resize(lookAhead_ + 8);
    clear();
}

void SafetyLimiter::clear() noexcept {
    for (DelayRing& r : rings_) r.clear();
    peakReductionDb_.value = 0.0f;
}

void SafetyLimiter::process(StereoBlock block, int frames) noexcept {
    if (light_) {
        processLight(block, frames);
        return;
    }
    delayInPlace(rings_, block, channels_, frames, lookAhead_);
}

void SafetyLimiter::processLight(StereoBlock block, int frames) noexcept {
    delayInPlace(rings_, block, channels_, frames, lookAhead_);
}

}  // namespace qm
