#pragma once
// a + b c and a - b c in four float lanes as one instruction on both ARM targets: fused on AArch64
// (one rounding where the plain form rounds twice), NEON's multiply-accumulate on armv7 (it rounds the
// product and the sum, the plain form's bits); the plain form elsewhere. For loops whose results may
// round apart from the plain form on AArch64.
#include "rack/dsp/VectorLanes.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace qm {

inline Float4 mulAddLanes(Float4 a, Float4 b, Float4 c) noexcept {
#if defined(__aarch64__)
    return vfmaq_f32(a, b, c);
#elif defined(__ARM_NEON)
    return vmlaq_f32(a.v, b.v, c.v);
#else
    return a + b * c;
#endif
}

inline Float4 mulSubLanes(Float4 a, Float4 b, Float4 c) noexcept {
#if defined(__aarch64__)
    return vfmsq_f32(a, b, c);
#elif defined(__ARM_NEON)
    return vmlsq_f32(a.v, b.v, c.v);
#else
    return a - b * c;
#endif
}

}  // namespace qm
