#pragma once
// One biquad section over two channels side by side in float: transposed direct form II, each step's
// products rounded before their sums. For wet paths whose sections sit far above float's rounding (a
// room's band limit, a de-esser's split), where double lanes are missing (32-bit ARM runs the pair as
// one NEON multiply-accumulate chain on two lanes; elsewhere the same operations run per channel).
#include <limits>

#include "rack/dsp/Biquad.h"

#if defined(__ARM_NEON) && !defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace qm {

class FloatBiquadPair {
public:
    // The section's coefficients rounded to float; the channels' states taken from their double ones.
    FloatBiquadPair(const BiquadCoeffs& c, const BiquadState& left, const BiquadState& right) noexcept
        : b0_(static_cast<float>(c.b0)), b1_(static_cast<float>(c.b1)), b2_(static_cast<float>(c.b2)),
          a1_(static_cast<float>(c.a1)), a2_(static_cast<float>(c.a2)),
          s1_{static_cast<float>(left.s1), static_cast<float>(right.s1)},
          s2_{static_cast<float>(left.s2), static_cast<float>(right.s2)} {}

    // xy holds n (left, right) pairs; each becomes the section's output, held within +-FLT_MAX with
    // kBounded (NaN passes; the states take the output as it came, as BiquadState::processBounded's do).
    template <bool kBounded>
    void run(float* xy, int n) noexcept {
        constexpr float kMax = std::numeric_limits<float>::max();
#if defined(__ARM_NEON) && !defined(__aarch64__)
        const float32x2_t b0 = vdup_n_f32(b0_), b1 = vdup_n_f32(b1_), b2 = vdup_n_f32(b2_);
        const float32x2_t a1 = vdup_n_f32(a1_), a2 = vdup_n_f32(a2_);
        const float32x2_t highest = vdup_n_f32(kMax), lowest = vdup_n_f32(-kMax);
        float32x2_t s1 = vld1_f32(s1_), s2 = vld1_f32(s2_);
        for (int k = 0; k < n; ++k) {
            const float32x2_t x = vld1_f32(xy + 2 * k);
            const float32x2_t y = vmla_f32(s1, b0, x);
            s1 = vmls_f32(vmla_f32(s2, b1, x), a1, y);
            s2 = vmls_f32(vmul_f32(b2, x), a2, y);
            vst1_f32(xy + 2 * k, kBounded ? vmax_f32(vmin_f32(y, highest), lowest) : y);
        }
        vst1_f32(s1_, s1);
        vst1_f32(s2_, s2);
#else
        for (int c = 0; c < 2; ++c) {
            float s1 = s1_[c], s2 = s2_[c];
            for (int k = 0; k < n; ++k) {
                const float x = xy[2 * k + c];
                const float y = s1 + b0_ * x;
                s1 = (s2 + b1_ * x) - a1_ * y;
                s2 = b2_ * x - a2_ * y;
                xy[2 * k + c] = kBounded ? (y > kMax ? kMax : (y < -kMax ? -kMax : y)) : y;
            }
            s1_[c] = s1;
            s2_[c] = s2;
        }
#endif
    }

    // Writes the lanes' states back to the channels' double ones.
    void store(BiquadState& left, BiquadState& right) const noexcept {
        left.s1 = s1_[0], left.s2 = s2_[0];
        right.s1 = s1_[1], right.s2 = s2_[1];
    }

private:
    float b0_, b1_, b2_, a1_, a2_;
    alignas(8) float s1_[2], s2_[2];
};

}  // namespace qm
