#pragma once
// toStorableFloat over a run of sums, for loops split into passes: the sums as a loop of their own (it
// vectorises), then the clamps in vector lanes where there are (the scalar clamp compiles to branches).
// Each lane makes the scalar's comparisons and rounding, so every value is bit for bit the scalar one.
#include <limits>

#include "rack/dsp/FloatRange.h"
#include "rack/dsp/VectorLanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace qm {

inline constexpr int kStorableRunMax = 64;

// out[j] = toStorableFloat(sum(j)) for j < n, n at most kStorableRunMax. On SSE2 min(highest, v) is
// highest < v ? highest : v and max(lowest, h) is lowest > h ? lowest : h: NaN passes as in the scalar.
template <class Sum>
inline void storeEach(float* out, int n, const Sum& sum) noexcept {
    double x[kStorableRunMax];
    for (int j = 0; j < n; ++j) x[j] = sum(j);
    int j = 0;
#if defined(__SSE2__)
    constexpr double kMax = std::numeric_limits<float>::max();
    const __m128d highest = _mm_set1_pd(kMax), lowest = _mm_set1_pd(-kMax);
    const auto held = [&](const double* p) {
        return _mm_cvtpd_ps(_mm_max_pd(lowest, _mm_min_pd(highest, _mm_loadu_pd(p))));
    };
    for (; j + 4 <= n; j += 4) _mm_storeu_ps(out + j, _mm_movelh_ps(held(x + j), held(x + j + 2)));
#elif defined(QM_VECTOR_LANES)
    constexpr double kMax = std::numeric_limits<float>::max();
    const Double2 highest = {kMax, kMax}, lowest = {-kMax, -kMax};
    for (; j + 2 <= n; j += 2) {
        const Double2 v = loadLanes<Double2>(x + j);
        const Double2 held = v > highest ? highest : (v < lowest ? lowest : v);
        out[j] = static_cast<float>(held[0]);
        out[j + 1] = static_cast<float>(held[1]);
    }
#elif defined(__ARM_NEON)
    // No double lanes (armv7): each sum is rounded to float first, then held four lanes at a time by
    // NEON's minimum and maximum (GCC runs its float comparisons lane by lane there). The same values:
    // a double past the float range rounds to the largest float or to infinity, which the hold brings
    // back to the largest float, and NaN stays NaN (subnormals flush, as on the audio thread).
    constexpr float kMax = std::numeric_limits<float>::max();
    const float32x4_t highest = vdupq_n_f32(kMax), lowest = vdupq_n_f32(-kMax);
    for (; j + 4 <= n; j += 4) {
        const float32x4_t v = {static_cast<float>(x[j]), static_cast<float>(x[j + 1]), static_cast<float>(x[j + 2]),
                               static_cast<float>(x[j + 3])};
        vst1q_f32(out + j, vminq_f32(vmaxq_f32(v, lowest), highest));
    }
#endif
    for (; j < n; ++j) out[j] = toStorableFloat(x[j]);
}

}  // namespace qm
