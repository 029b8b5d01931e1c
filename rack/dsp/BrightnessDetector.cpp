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

inline float BrightnessDetector::weightOf(float highEnv, float lowEnv) noexcept {
    // Floors of 1e-8 (-160 dB): silence reads as level bands, weight 1.
    const float brightDb = 6.0206f * (fastLog2(highEnv + 1e-8f + 1e-15f) - fastLog2(lowEnv + 1e-8f + 1e-15f));
    return std::clamp((brightDb + 9.0f) * 0.11111111f, 0.0f, 1.0f);
}

float BrightnessDetector::weight(float x) noexcept {
    step(x);
    return weightOf(highEnv_, lowEnv_);
}

void BrightnessDetector::weights(const float* x, float* out, int n) noexcept {
    constexpr int kRun = 64;
    float high[kRun], low[kRun];
    for (int from = 0; from < n; from += kRun) {
        const int m = std::min(kRun, n - from);
        for (int k = 0; k < m; ++k) {
            step(x[from + k]);
            high[k] = highEnv_;
            low[k] = lowEnv_;
        }
        for (int k = 0; k < m; ++k) out[from + k] = weightOf(high[k], low[k]);
    }
}

}  // namespace qm
