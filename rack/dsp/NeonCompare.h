#pragma once
// Float compares and mask tests in NEON on both ARM targets. On 32-bit ARM, GCC's vcgtq_f32 and kin
// are its generic vector compares, which it then does lane by lane in VFP: the instructions are written
// out there.
#if defined(__ARM_NEON)
#include <arm_neon.h>

namespace qm {

// a > b in each lane (false for NaN).
inline uint32x4_t neonGreater(float32x4_t a, float32x4_t b) noexcept {
#if defined(__aarch64__)
    return vcgtq_f32(a, b);
#else
    uint32x4_t r;
    __asm__("vcgt.f32 %q0, %q1, %q2" : "=w"(r) : "w"(a), "w"(b));
    return r;
#endif
}

// a >= b in each lane (false for NaN).
inline uint32x4_t neonGreaterOrEqual(float32x4_t a, float32x4_t b) noexcept {
#if defined(__aarch64__)
    return vcgeq_f32(a, b);
#else
    uint32x4_t r;
    __asm__("vcge.f32 %q0, %q1, %q2" : "=w"(r) : "w"(a), "w"(b));
    return r;
#endif
}

// a > b in each of two lanes (false for NaN).
inline uint32x2_t neonGreater(float32x2_t a, float32x2_t b) noexcept {
#if defined(__aarch64__)
    return vcgt_f32(a, b);
#else
    uint32x2_t r;
    __asm__("vcgt.f32 %P0, %P1, %P2" : "=w"(r) : "w"(a), "w"(b));
    return r;
#endif
}

// Whether any lane of a mask is set.
inline bool neonAnySet(uint32x4_t m) noexcept {
#if defined(__aarch64__)
    return vmaxvq_u32(m) != 0;
#else
    const uint32x2_t half = vorr_u32(vget_low_u32(m), vget_high_u32(m));
    return vget_lane_u32(vpmax_u32(half, half), 0) != 0;
#endif
}

}  // namespace qm
#endif
