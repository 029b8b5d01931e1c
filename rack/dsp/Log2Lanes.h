#pragma once
// fastLog2 four values a pass in NEON on both ARM targets, the scalar operations in their order, so each
// value is the scalar one's bits for the values the level loops take (never subnormal, which is all
// armv7 NEON does differently). 32-bit NEON has no divide: there neonDivide forms the quotient.
#if defined(__ARM_NEON)
#include <arm_neon.h>

#include <cstdint>

#include "rack/dsp/NeonDivide.h"

namespace qm {

// fastLog2 of each lane.
inline __attribute__((always_inline)) float32x4_t fastLog2Lanes(float32x4_t x) noexcept {
    const uint32x4_t b = vreinterpretq_u32_f32(x);
    const float32x4_t m =
        vreinterpretq_f32_u32(vorrq_u32(vandq_u32(b, vdupq_n_u32(0x007FFFFFu)), vdupq_n_u32(0x3F000000u)));
#if defined(__aarch64__)
    const float32x4_t q = vdivq_f32(vdupq_n_f32(1.72588f), vaddq_f32(vdupq_n_f32(0.35208872f), m));
#else
    const float32x4_t q = neonDivide(vdupq_n_f32(1.72588f), vaddq_f32(vdupq_n_f32(0.35208872f), m));
#endif
    const float32x4_t y = vmulq_f32(vcvtq_f32_u32(b), vdupq_n_f32(1.1920928955078125e-7f));
    return vsubq_f32(vsubq_f32(vsubq_f32(y, vdupq_n_f32(124.22552f)), vmulq_f32(vdupq_n_f32(1.4980303f), m)), q);
}

#if !defined(__aarch64__)
// fastExp2 of each lane on 32-bit ARM, whose NEON has no double lanes: the clamp, the truncation and
// the fraction four lanes a pass, then each lane's sum in VFP doubles, as the scalar function forms
// it. The same bits as fastExp2 for every input but subnormal ones, which NEON reads as 0 (and which
// give the same result anyway: they vanish in the double sum).
inline float32x4_t fastExp2Lanes(float32x4_t p) noexcept {
    // NaN fails the compare and lands on -126, as in the scalar clamp.
    float32x4_t c;
    __asm__("vcge.f32 %q0, %q1, %q2" : "=w"(c) : "w"(p), "w"(vdupq_n_f32(-126.0f)));
    c = vbslq_f32(vreinterpretq_u32_f32(c), vminq_f32(p, vdupq_n_f32(126.0f)), vdupq_n_f32(-126.0f));
    const float32x4_t t = vcvtq_f32_s32(vcvtq_s32_f32(c));
    uint32x4_t negative;
    __asm__("vclt.f32 %q0, %q1, #0" : "=w"(negative) : "w"(c));
    const float32x4_t z =
        vaddq_f32(vsubq_f32(c, t), vreinterpretq_f32_u32(vandq_u32(negative, vreinterpretq_u32_f32(vdupq_n_f32(1.0f)))));
    // Through memory: VFP loads and stores each value where lane moves would pass core registers.
    alignas(16) float cs[4], zs[4];
    alignas(16) std::uint32_t bits[4];
    vst1q_f32(cs, c);
    vst1q_f32(zs, z);
    for (int i = 0; i < 4; ++i) {
        const double cd = cs[i], zd = zs[i];
        const double v = (cd + 121.274055 + 27.728024 / (4.8425255 - zd) - 1.4901291 * zd) * 8388608.0;
        bits[i] = static_cast<std::uint32_t>(v);
    }
    return vreinterpretq_f32_u32(vld1q_u32(bits));
}
#endif

}  // namespace qm
#endif
