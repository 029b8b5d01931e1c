#pragma once
// The soft knee shared by every static gain curve (compressors, dynamic EQ bands and banks, de-essers):
// the part of a level's excess over the threshold that the curve's slope acts on. Inside the knee of
// width W around the threshold the excess bends as (over + W/2)^2 / (2W), which meets 0 at -W/2 and
// `over` at +W/2 with matching slope; W <= 0 is a hard knee. A NaN excess counts as none.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// levelDb[k] becomes softKneeReductionDb(levelDb[k] - thresholdDb, kneeDb, slope), bit for bit. On
// SSE2 four lanes form every branch of the curve and select, in the scalar call's operations and
// order (the compiler will not turn the branches into selects itself while float compares may trap);
// elsewhere the scalar call runs.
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
#endif
    for (; k < count; ++k) levelDb[k] = softKneeReductionDb(levelDb[k] - thresholdDb, kneeDb, slope);
}

}  // namespace qm
