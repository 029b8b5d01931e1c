#pragma once
// fastLog2 four values a pass in NEON on both ARM targets, the scalar operations in their order, so each
// value is the scalar one's bits for the values the level loops take (never subnormal, which is all
// armv7 NEON does differently). 32-bit NEON has no divide: the division is done per value in VFP.
#if defined(__ARM_NEON)
#include <arm_neon.h>

namespace qm {

// fastLog2 of each lane.
inline __attribute__((always_inline)) float32x4_t fastLog2Lanes(float32x4_t x) noexcept {
    const uint32x4_t b = vreinterpretq_u32_f32(x);
    const float32x4_t m =
        vreinterpretq_f32_u32(vorrq_u32(vandq_u32(b, vdupq_n_u32(0x007FFFFFu)), vdupq_n_u32(0x3F000000u)));
#if defined(__aarch64__)
    const float32x4_t q = vdivq_f32(vdupq_n_f32(1.72588f), vaddq_f32(vdupq_n_f32(0.35208872f), m));
#else
    // Lane by lane through VFP registers (the low NEON registers are the VFP ones), not through memory.
    const float32x4_t d = vaddq_f32(vdupq_n_f32(0.35208872f), m);
    float32x4_t q = vdupq_n_f32(0.0f);
    q = vsetq_lane_f32(1.72588f / vgetq_lane_f32(d, 0), q, 0);
    q = vsetq_lane_f32(1.72588f / vgetq_lane_f32(d, 1), q, 1);
    q = vsetq_lane_f32(1.72588f / vgetq_lane_f32(d, 2), q, 2);
    q = vsetq_lane_f32(1.72588f / vgetq_lane_f32(d, 3), q, 3);
#endif
    const float32x4_t y = vmulq_f32(vcvtq_f32_u32(b), vdupq_n_f32(1.1920928955078125e-7f));
    return vsubq_f32(vsubq_f32(vsubq_f32(y, vdupq_n_f32(124.22552f)), vmulq_f32(vdupq_n_f32(1.4980303f), m)), q);
}

}  // namespace qm
#endif
