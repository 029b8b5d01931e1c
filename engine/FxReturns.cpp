#include "engine/FxReturns.h"

#include <algorithm>

namespace qm {

void FxReturns::prepare(double rateHz) noexcept {
    rateHz_ = rateHz;
    delayMaxSamples_ = static_cast<int>(static_cast<unsigned>(rateHz * kDelayMaxSeconds)) + 4;
    reverbReturnTarget = delayReturnTarget = voicesReturnTarget = 0.0f;
    reverbReturnCurrent = delayReturnCurrent = voicesReturnCurrent = 0.0f;
    setReverb(1.0f, 1.5f, 25.0f, 300.0f, 8000.0f, 0.35f);
    setDelayFilters(300.0f, static_cast<float>(std::min(0.45 * rateHz, 5000.0)));
    clear();
}

void FxReturns::setReverb(float size, float decayS, float preDelayMs, float lowCutHz, float highCutHz,
                          float damping) noexcept {
    reverbSize_ = std::clamp(size, 0.5f, 1.5f);
    reverbDecayS_ = std::clamp(decayS, 0.2f, 8.0f);
    reverbPreDelayMs_ = preDelayMs;
    reverbLowCutHz_ = lowCutHz;
    reverbHighCutHz_ = highCutHz;
    reverbDamping_ = std::clamp(damping, 0.0f, 0.95f);
}

void FxReturns::setDelayFilters(float lowCutHz, float highCutHz) noexcept {
    delayLowCutHz_ = lowCutHz;
    delayHighCutHz_ = highCutHz;
}

void FxReturns::clear() noexcept { sendCurrent_ = sendTarget = 1.0f; }

void FxReturns::process(StereoBlock /*block*/, int /*channels*/, int /*frames*/) noexcept {}

}  // namespace qm
