#pragma once
// One biquad section over both channels in one pair of double lanes on arm64: each lane takes the
// operations of BiquadState::processBounded fed boundedSample(x) (the sample bounded, the section in
// double, its output held to the float range and rounded), so each channel's output and state are bit
// for bit those of its own scalar steps.
#if defined(__aarch64__)
#include <arm_neon.h>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/SampleBounds.h"

#define QM_BOUNDED_PAIR 1

namespace qm {

struct BoundedPair {
    float64x2_t b0, b1, b2, a1, a2, s1, s2;

    BoundedPair(const BiquadCoeffs& c, const BiquadState& left, const BiquadState& right) noexcept
        : b0(vdupq_n_f64(c.b0)), b1(vdupq_n_f64(c.b1)), b2(vdupq_n_f64(c.b2)), a1(vdupq_n_f64(c.a1)),
          a2(vdupq_n_f64(c.a2)), s1{left.s1, right.s1}, s2{left.s2, right.s2} {}

    // The section's outputs of one frame, the left in lane 0.
    [[gnu::always_inline]] float32x2_t step(float32x2_t x) noexcept {
        // boundedSample in each lane: NaN to 0, the rest held to +-kSampleBound.
        const float32x2_t held = vbsl_f32(vceq_f32(x, x),
                                          vmin_f32(vmax_f32(x, vdup_n_f32(-kSampleBound)), vdup_n_f32(kSampleBound)),
                                          vdup_n_f32(0.0f));
        // biquadStep in each lane: y = b0 x + s1; s1 = b1 x - a1 y + s2; s2 = b2 x - a2 y.
        const float64x2_t u = vcvt_f64_f32(held);
        const float64x2_t y = vaddq_f64(vmulq_f64(b0, u), s1);
        s1 = vaddq_f64(vsubq_f64(vmulq_f64(b1, u), vmulq_f64(a1, y)), s2);
        s2 = vsubq_f64(vmulq_f64(b2, u), vmulq_f64(a2, y));
        // toStorableFloat in each lane (y is never NaN: its input is bounded).
        const double most = 3.4028234663852886e38;
        return vcvt_f32_f64(vminq_f64(vmaxq_f64(y, vdupq_n_f64(-most)), vdupq_n_f64(most)));
    }

    void store(BiquadState& left, BiquadState& right) const noexcept {
        left.s1 = vgetq_lane_f64(s1, 0);
        left.s2 = vgetq_lane_f64(s2, 0);
        right.s1 = vgetq_lane_f64(s1, 1);
        right.s2 = vgetq_lane_f64(s2, 1);
    }
};

}  // namespace qm
#endif
