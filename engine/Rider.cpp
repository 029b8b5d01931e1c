#include "engine/Rider.h"

#include "rack/dsp/Rounding.h"

namespace qm {

void Rider::prepare(int channels, double rateHz) {
    channels_ = channels;
    rateHz_ = rateHz;
    maxLookAhead_ = nearestInt(0.03 * rateHz);
    for (DelayRing& r : rings_) r.resize(maxLookAhead_ + 12);
    lookAhead_ = 0;
    clear();
}

void Rider::setSpeed(float speedMs) noexcept { speedMs_ = speedMs; }

void Rider::setLookAhead(int samples) noexcept {
    lookAhead_ = samples < 0 ? 0 : (samples > maxLookAhead_ ? maxLookAhead_ : samples);
}

void Rider::clear() noexcept {
    for (DelayRing& r : rings_) r.clear();
    gainDb_ = 0.0f;
}

void Rider::process(StereoBlock block, int frames) noexcept {
    if (lookAhead_ < 1) return;
    delayInPlace(rings_, block, channels_, frames, lookAhead_);
}

}  // namespace qm
