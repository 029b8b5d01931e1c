#include "rack/dsp/BrightnessDetector.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"

namespace qm {

void BrightnessDetector::prepare(double rateHz) noexcept {
    constexpr double kButterworthQ = 0.7071;
    high_ = designCookbookBiquad(kBiquadHighPass, rateHz, std::min(0.4 * rateHz, 4200.0), kButterworthQ, 0.0);
    low_ = designCookbookBiquad(kBiquadLowPass, rateHz, 2500.0, kButterworthQ, 0.0);
    poles_ = {onePolePole(0.0003, rateHz), onePolePole(0.012, rateHz)};
    clear();
}

void BrightnessDetector::clear() noexcept {
    highState_.reset();
    lowState_.reset();
    highEnv_ = lowEnv_ = 0.0f;
}

float BrightnessDetector::weight(float x) noexcept {
    followEnvelope(highEnv_, std::fabs(highState_.process(high_, x)), poles_);
    followEnvelope(lowEnv_, std::fabs(lowState_.process(low_, x)), poles_);
    // Floors of 1e-8 (-160 dB): silence reads as level bands, weight 1.
    const float brightDb = 6.0206f * (fastLog2(highEnv_ + 1e-8f + 1e-15f) - fastLog2(lowEnv_ + 1e-8f + 1e-15f));
    return std::clamp((brightDb + 9.0f) * 0.11111111f, 0.0f, 1.0f);
}

}  // namespace qm
