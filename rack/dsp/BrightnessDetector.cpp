#include "rack/dsp/BrightnessDetector.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/EnvelopeLanes.h"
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
    alignas(16) float envs[2 * kRun];  // (high, low) per sample
#if defined(QM_VECTOR_LANES)
    // The two sections as one pair and the two envelopes as the lanes of one vector (the upper two
    // idle at 0): each lane meets its scalar step's operations in order.
    BiquadPair pair(high_, low_, state_.high, state_.low);
    const float a = poles_.attack, r = poles_.release;
    EnvelopeLanes env(Float4{a, a, a, a}, Float4{r, r, r, r}, Float4{state_.highEnv, state_.lowEnv, 0.0f, 0.0f});
#endif
    for (int from = 0; from < n; from += kRun) {
        const int m = std::min(kRun, n - from);
        for (int k = 0; k < m; ++k) {
#if defined(QM_VECTOR_LANES)
            const float s = x[from + k];
            const Double2 y = pair.process(Double2{s, s});
            const Float4 e = env.follow(Float4{static_cast<float>(y[0]), static_cast<float>(y[1]), 0.0f, 0.0f});
            envs[2 * k] = e[0];
            envs[2 * k + 1] = e[1];
#else
            step(x[from + k]);
            envs[2 * k] = state_.highEnv;
            envs[2 * k + 1] = state_.lowEnv;
#endif
        }
        for (int k = 0; k < m; ++k) out[from + k] = weightOf(envs[2 * k], envs[2 * k + 1]);
    }
#if defined(QM_VECTOR_LANES)
    pair.store(state_.high, state_.low);
    state_.highEnv = env.envelope()[0];
    state_.lowEnv = env.envelope()[1];
#endif
}

}  // namespace qm
