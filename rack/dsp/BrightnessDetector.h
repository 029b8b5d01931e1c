#pragma once
// How bright the sound is, as a weight 0..1: the peak envelope of a 4.2 kHz high-pass against that
// of a 2.5 kHz low-pass (both Butterworth; 0.3 ms attack, 12 ms release),
//   weight = clamp((dB(e_high) - dB(e_low) + 9) / 9, 0, 1):
// 0 when the high band lies 9 dB or more below the low band (a vowel), 1 when it reaches it (an
// ess). The split-band detector weights its reduction by it; the dynamic EQ bank blends its tonal
// and sibilant sets by it.
#include <algorithm>
#include <cmath>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/Envelope.h"
#include "rack/dsp/FastMath.h"

namespace qm {

class BrightnessDetector {
public:
    // High-pass at min(0.4 rate, 4200 Hz), low-pass at 2500 Hz (held to 0.4995 rate); state cleared.
    void prepare(double rateHz) noexcept;
    void clear() noexcept;

    // One step on a mono sample (already bounded by the caller). Inline: per-sample callers overlap
    // its filters with their own.
    float weight(float x) noexcept {
        step(x);
        return weightOf(state_.highEnv, state_.lowEnv);
    }
    // weight over n samples, out[k] for x[k]: the same values as n calls of weight. The filters and
    // envelopes run alone first, then the weights of a run together (they vectorise).
    void weights(const float* x, float* out, int n) noexcept;

    // For a caller that steps these filters and envelopes inside its own per-sample loop (the split-band
    // detector runs them in lanes beside its band): the sections, the poles, the state it carries on
    // and writes back, and the weight of two envelopes.
    struct State {
        BiquadState high, low;
        float highEnv = 0.0f, lowEnv = 0.0f;  // linear
    };
    const BiquadCoeffs& highPass() const noexcept { return high_; }
    const BiquadCoeffs& lowPass() const noexcept { return low_; }
    AttackReleasePoles poles() const noexcept { return poles_; }
    State& state() noexcept { return state_; }
    static float weightOf(float highEnv, float lowEnv) noexcept {
        // Floors of 1e-8 (-160 dB): silence reads as level bands, weight 1.
        const float brightDb = 6.0206f * (fastLog2(highEnv + 1e-8f + 1e-15f) - fastLog2(lowEnv + 1e-8f + 1e-15f));
        return std::clamp((brightDb + 9.0f) * 0.11111111f, 0.0f, 1.0f);
    }

private:
    // The filters and envelopes one sample on; the weight is then a function of the envelopes.
    void step(float x) noexcept {
        followEnvelope(state_.highEnv, std::fabs(state_.high.process(high_, x)), poles_);
        followEnvelope(state_.lowEnv, std::fabs(state_.low.process(low_, x)), poles_);
    }

    BiquadCoeffs high_, low_;
    AttackReleasePoles poles_;
    State state_;
};

}  // namespace qm
