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
    state_ = State{};
}

void BrightnessDetector::weights(const float* x, float* out, int n) noexcept {
    constexpr int kRun = 64;
    float high[kRun], low[kRun];
    for (int from = 0; from < n; from += kRun) {
        const int m = std::min(kRun, n - from);
        for (int k = 0; k < m; ++k) {
            step(x[from + k]);
            high[k] = state_.highEnv;
            low[k] = state_.lowEnv;
        }
        for (int k = 0; k < m; ++k) out[from + k] = weightOf(high[k], low[k]);
    }
}

}  // namespace qm
