#pragma once
// Four float quotients a pass on 32-bit ARM, whose NEON has no divide: lane by lane in VFP a
// division costs a move out and back per lane besides the divide. Here the reciprocal estimate,
// three Newton steps and one fused correction of the quotient by its exact remainder give the
// correctly rounded quotient (checked over every mantissa of fastLog2's divisor and over scattered
// operands in the tests). Normal operands and results only: armv7 NEON flushes subnormals, as the
// audio thread does anyway.
#if defined(__ARM_NEON) && !defined(__aarch64__)
#include <arm_neon.h>

namespace qm {

inline __attribute__((always_inline)) float32x4_t neonDivide(float32x4_t a, float32x4_t b) noexcept {
    float32x4_t y = vrecpeq_f32(b);
    y = vmulq_f32(y, vrecpsq_f32(b, y));
    y = vmulq_f32(y, vrecpsq_f32(b, y));
    // The last step fused: y + y (1 - b y), the reciprocal to within its last bit.
    y = vfmaq_f32(y, y, vfmsq_f32(vdupq_n_f32(1.0f), b, y));
    const float32x4_t q = vmulq_f32(a, y);
    return vfmaq_f32(q, vfmsq_f32(a, q, b), y);  // q + (a - q b) y, the remainder exact
}

}  // namespace qm
#endif
