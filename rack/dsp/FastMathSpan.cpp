#include "rack/dsp/FastMathSpan.h"

#if defined(QM_WIDE_VECTORS)
#include <immintrin.h>

namespace qm {

namespace {

__attribute__((target("avx"))) __m128i wideExp2Half(__m256d c, __m256d z) noexcept {
    const __m256d offset = _mm256_set1_pd(121.274055), numerator = _mm256_set1_pd(27.728024);
    const __m256d pole = _mm256_set1_pd(4.8425255), linear = _mm256_set1_pd(1.4901291);
    const __m256d mantissa = _mm256_set1_pd(8388608.0);
    const __m256d sum = _mm256_add_pd(_mm256_add_pd(c, offset), _mm256_div_pd(numerator, _mm256_sub_pd(pole, z)));
    return _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(sum, _mm256_mul_pd(linear, z)), mantissa));
}

}  // namespace

__attribute__((target("avx"))) std::size_t fastExp2Wide(float* p, std::size_t n) noexcept {
    const __m256 lowest = _mm256_set1_ps(-126.0f), highest = _mm256_set1_ps(126.0f);
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        // max(p, -126) takes -126 for NaN, as the scalar clamp does.
        const __m256 c = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(p + k), lowest), highest);
        const __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(c));
        const __m256 z = _mm256_add_ps(_mm256_sub_ps(c, t), _mm256_and_ps(_mm256_cmp_ps(c, zero, _CMP_LT_OS), one));
        const __m128 cLow = _mm256_castps256_ps128(c), zLow = _mm256_castps256_ps128(z);
        const __m128 cHigh = _mm256_extractf128_ps(c, 1), zHigh = _mm256_extractf128_ps(z, 1);
        const __m128i lo = wideExp2Half(_mm256_cvtps_pd(cLow), _mm256_cvtps_pd(zLow));
        const __m128i hi = wideExp2Half(_mm256_cvtps_pd(cHigh), _mm256_cvtps_pd(zHigh));
        _mm256_storeu_ps(p + k, _mm256_castsi256_ps(_mm256_set_m128i(hi, lo)));
    }
    return k;
}

}  // namespace qm
#endif
