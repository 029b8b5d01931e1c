#pragma once
// The soft knee shared by every static gain curve (compressors, dynamic EQ bands and banks, de-essers):
// the part of a level's excess over the threshold that the curve's slope acts on. Inside the knee of
// width W around the threshold the excess bends as (over + W/2)^2 / (2W), which meets 0 at -W/2 and
// `over` at +W/2 with matching slope; W <= 0 is a hard knee. A NaN excess counts as none.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/NeonDivide.h"

namespace qm {

inline float softKneeExcessDb(float overDb, float kneeDb) noexcept {
    if (!(kneeDb > 0.0f)) return overDb > 0.0f ? overDb : 0.0f;
    if (!(2.0f * overDb > -kneeDb)) return 0.0f;
    if (2.0f * overDb < kneeDb) {
        const float t = overDb + 0.5f * kneeDb;
        return t * t / (2.0f * kneeDb);
    }
    return overDb;
}

// Reduction in dB of a curve of the given slope (1 - 1/ratio) at `overDb` above its threshold.
inline float softKneeReductionDb(float overDb, float kneeDb, float slope) noexcept {
    return slope * softKneeExcessDb(overDb, kneeDb);
}

#if defined(__ARM_NEON)
namespace soft_knee_detail {
// The knee's bend (over + W/2)^2 / (2W) of each lane. 32-bit NEON has no divide: there neonDivide
// gives the same correctly rounded quotients (levels in dB keep its operands normal).
inline float32x4_t bend(float32x4_t over, float kneeDb) noexcept {
    const float32x4_t t = vaddq_f32(over, vdupq_n_f32(0.5f * kneeDb));
#if defined(__aarch64__)
    return vdivq_f32(vmulq_f32(t, t), vdupq_n_f32(2.0f * kneeDb));
#else
    return neonDivide(vmulq_f32(t, t), vdupq_n_f32(2.0f * kneeDb));
#endif
}
}  // namespace soft_knee_detail
#endif

// levelDb[k] becomes softKneeReductionDb(levelDb[k] - thresholdDb, kneeDb, slope), bit for bit. On
// SSE2 and NEON four lanes form the curve's branches and select, in the scalar call's operations and
// order (the compiler will not turn the branches into selects itself while float compares may trap);
// elsewhere the scalar call runs. NEON forms the bend only when a lane lies in the knee (its division
// is the costly step, and most levels lie outside); 32-bit NEON flushes subnormal differences, which
// levels in dB never come near.
inline void softKneeReductionDbInPlace(float* levelDb, int count, float thresholdDb, float kneeDb,
                                       float slope) noexcept {
    int k = 0;
#if defined(__SSE2__)
    const __m128 threshold = _mm_set1_ps(thresholdDb), knee = _mm_set1_ps(kneeDb), s = _mm_set1_ps(slope);
    const __m128 zero = _mm_setzero_ps();
    if (!(kneeDb > 0.0f)) {
        for (; k + 4 <= count; k += 4) {
            const __m128 over = _mm_sub_ps(_mm_loadu_ps(levelDb + k), threshold);
            _mm_storeu_ps(levelDb + k, _mm_mul_ps(s, _mm_and_ps(_mm_cmpgt_ps(over, zero), over)));
        }
    } else {
        const __m128 negKnee = _mm_set1_ps(-kneeDb), half = _mm_set1_ps(0.5f * kneeDb);
        const __m128 width = _mm_set1_ps(2.0f * kneeDb), two = _mm_set1_ps(2.0f);
        for (; k + 4 <= count; k += 4) {
            const __m128 over = _mm_sub_ps(_mm_loadu_ps(levelDb + k), threshold);
            const __m128 doubled = _mm_mul_ps(two, over);
            const __m128 t = _mm_add_ps(over, half);
            const __m128 bent = _mm_div_ps(_mm_mul_ps(t, t), width);
            const __m128 inside = _mm_cmplt_ps(doubled, knee);
            const __m128 excess = _mm_or_ps(_mm_and_ps(inside, bent), _mm_andnot_ps(inside, over));
            // Not above -W/2 (NaN included): no excess.
            _mm_storeu_ps(levelDb + k, _mm_mul_ps(s, _mm_and_ps(_mm_cmpgt_ps(doubled, negKnee), excess)));
        }
    }
#elif defined(__ARM_NEON)
    using namespace soft_knee_detail;
    const float32x4_t threshold = vdupq_n_f32(thresholdDb), s = vdupq_n_f32(slope), zero = vdupq_n_f32(0.0f);
    if (!(kneeDb > 0.0f)) {
        for (; k + 4 <= count; k += 4) {
            const float32x4_t over = vsubq_f32(vld1q_f32(levelDb + k), threshold);
            vst1q_f32(levelDb + k, vmulq_f32(s, vbslq_f32(neonGreater(over, zero), over, zero)));
        }
    } else {
        const float32x4_t negKnee = vdupq_n_f32(-kneeDb), knee = vdupq_n_f32(kneeDb), two = vdupq_n_f32(2.0f);
        for (; k + 4 <= count; k += 4) {
            const float32x4_t over = vsubq_f32(vld1q_f32(levelDb + k), threshold);
            const float32x4_t doubled = vmulq_f32(two, over);
            const uint32x4_t above = neonGreater(doubled, negKnee);  // not above -W/2 (NaN included): no excess
            const uint32x4_t inside = vandq_u32(above, neonGreater(knee, doubled));
            const float32x4_t excess = neonAnySet(inside) ? vbslq_f32(inside, bend(over, kneeDb), over) : over;
            vst1q_f32(levelDb + k, vmulq_f32(s, vbslq_f32(above, excess, zero)));
        }
    }
#endif
    for (; k < count; ++k) levelDb[k] = softKneeReductionDb(levelDb[k] - thresholdDb, kneeDb, slope);
}

}  // namespace qm
