#include "rack/dsp/FastMathSpan.h"

#if defined(QM_WIDE_VECTORS)
#include <immintrin.h>

namespace qm {

namespace {

bool askForWidest() noexcept {
    __builtin_cpu_init();  // may run before the runtime's own start-up code has looked
    return __builtin_cpu_supports("avx512f");
}

__attribute__((target("avx"))) __m128i wideExp2Half(__m256d c, __m256d z) noexcept {
    const __m256d offset = _mm256_set1_pd(121.274055), numerator = _mm256_set1_pd(27.728024);
    const __m256d pole = _mm256_set1_pd(4.8425255), linear = _mm256_set1_pd(1.4901291);
    const __m256d mantissa = _mm256_set1_pd(8388608.0);
    const __m256d sum = _mm256_add_pd(_mm256_add_pd(c, offset), _mm256_div_pd(numerator, _mm256_sub_pd(pole, z)));
    return _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(sum, _mm256_mul_pd(linear, z)), mantissa));
}

// Eight clamped values and their fractions to eight results, the double steps in one 512-bit vector.
__attribute__((target("avx512f"))) __m256i widestExp2Eight(__m256 c, __m256 z) noexcept {
    const __m512d offset = _mm512_set1_pd(121.274055), numerator = _mm512_set1_pd(27.728024);
    const __m512d pole = _mm512_set1_pd(4.8425255), linear = _mm512_set1_pd(1.4901291);
    const __m512d mantissa = _mm512_set1_pd(8388608.0);
    // Zero-masked conversions: the plain ones leave GCC 12 warning about their own undefined sources.
    const __m512d cd = _mm512_maskz_cvtps_pd(0xFF, c), zd = _mm512_maskz_cvtps_pd(0xFF, z);
    const __m512d sum = _mm512_add_pd(_mm512_add_pd(cd, offset), _mm512_div_pd(numerator, _mm512_sub_pd(pole, zd)));
    return _mm512_maskz_cvttpd_epi32(0xFF, _mm512_mul_pd(_mm512_sub_pd(sum, _mm512_mul_pd(linear, zd)), mantissa));
}

// Eight values clamped as the scalar call clamps them, and their fractions.
struct Clamped8 {
    __m256 c, z;
};
__attribute__((target("avx"))) inline Clamped8 clampedEight(const float* p) noexcept {
    const __m256 lowest = _mm256_set1_ps(-126.0f), highest = _mm256_set1_ps(126.0f);
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    // max(p, -126) takes -126 for NaN, as the scalar clamp does.
    const __m256 c = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(p), lowest), highest);
    const __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(c));
    return {c, _mm256_add_ps(_mm256_sub_ps(c, t), _mm256_and_ps(_mm256_cmp_ps(c, zero, _CMP_LT_OS), one))};
}

}  // namespace

const bool widestVectorsReady = askForWidest();

__attribute__((target("avx"))) std::size_t fastExp2Wide256(float* p, std::size_t n) noexcept {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const auto [c, z] = clampedEight(p + k);
        const __m128 cLow = _mm256_castps256_ps128(c), zLow = _mm256_castps256_ps128(z);
        const __m128 cHigh = _mm256_extractf128_ps(c, 1), zHigh = _mm256_extractf128_ps(z, 1);
        const __m128i lo = wideExp2Half(_mm256_cvtps_pd(cLow), _mm256_cvtps_pd(zLow));
        const __m128i hi = wideExp2Half(_mm256_cvtps_pd(cHigh), _mm256_cvtps_pd(zHigh));
        _mm256_storeu_ps(p + k, _mm256_castsi256_ps(_mm256_set_m128i(hi, lo)));
    }
    return k;
}

__attribute__((target("avx512f"))) std::size_t fastExp2Wide512(float* p, std::size_t n) noexcept {
    std::size_t k = 0;
    // Two groups a pass: their divisions overlap.
    for (; k + 16 <= n; k += 16) {
        const auto [c0, z0] = clampedEight(p + k);
        const auto [c1, z1] = clampedEight(p + k + 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + k), widestExp2Eight(c0, z0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + k + 8), widestExp2Eight(c1, z1));
    }
    if (k + 8 <= n) {
        const auto [c, z] = clampedEight(p + k);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + k), widestExp2Eight(c, z));
        k += 8;
    }
    return k;
}

std::size_t fastExp2Wide(float* p, std::size_t n) noexcept {
    return widestVectorsReady ? fastExp2Wide512(p, n) : fastExp2Wide256(p, n);
}

}  // namespace qm
#endif
