#pragma once
// fastLog2 four values a pass in NEON on both ARM targets, the scalar operations in their order, so each
// value is the scalar one's bits. 32-bit NEON has no divide, so the compiler leaves the level loops (a
// logarithm per value) scalar there; these lanes do the division per value in VFP (the values taken
// are never subnormal, which is all armv7 NEON does differently). arm64 divides in the lanes; its
// compiler vectorises plain level loops itself, but not those with a clamp or a count beside them.
// x86 keeps the plain loops (its compiler vectorises them).
#include "rack/dsp/Log2Lanes.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>

#define QM_LOG2_LANES 1

namespace qm {

// out[k] = scale * fastLog2(in[k] + floor) for the first n - n % 4 values (in place allowed); returns
// how many it did.
inline __attribute__((always_inline)) int scaledLog2Lanes(const float* in, float* out, int n, float floor, float scale) noexcept {
    int k = 0;
    for (; k + 4 <= n; k += 4)
        vst1q_f32(out + k, vmulq_f32(vdupq_n_f32(scale), fastLog2Lanes(vaddq_f32(vld1q_f32(in + k), vdupq_n_f32(floor)))));
    return k;
}

// The same plus offset: out[k] = scale * fastLog2(in[k] + floor) + offset.
inline __attribute__((always_inline)) int scaledLog2LanesPlus(const float* in, float* out, int n, float floor, float scale, float offset) noexcept {
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const float32x4_t db =
            vmulq_f32(vdupq_n_f32(scale), fastLog2Lanes(vaddq_f32(vld1q_f32(in + k), vdupq_n_f32(floor))));
        vst1q_f32(out + k, vaddq_f32(db, vdupq_n_f32(offset)));
    }
    return k;
}

}  // namespace qm
#endif
