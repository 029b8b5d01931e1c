#include "analysis/YinPitch.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "rack/dsp/WideClones.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif
#if defined(QM_WIDE_VECTORS)
#include <immintrin.h>
#endif

namespace qm {

#if defined(QM_WIDE_VECTORS)
namespace {

// Where the processor has AVX, the sums of lags t .. t + 15 into d, four lags per 256-bit vector: each
// lane sums its own lag over i in the plain order, so the same bits as the narrower loops.
__attribute__((target("avx"))) void differencesWide(const float* x, std::int32_t window, std::int32_t t,
                                                    double* d) noexcept {
    __m256d d0 = _mm256_setzero_pd(), d1 = _mm256_setzero_pd(), d2 = _mm256_setzero_pd(),
            d3 = _mm256_setzero_pd();
    const float* y = x + t;
    for (std::int32_t i = 0; i < window; ++i) {
        const __m256d xi = _mm256_set1_pd(double(x[i]));
        const __m256d e0 = _mm256_sub_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(y + i)));
        const __m256d e1 = _mm256_sub_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(y + i + 4)));
        const __m256d e2 = _mm256_sub_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(y + i + 8)));
        const __m256d e3 = _mm256_sub_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(y + i + 12)));
        d0 = _mm256_add_pd(d0, _mm256_mul_pd(e0, e0));
        d1 = _mm256_add_pd(d1, _mm256_mul_pd(e1, e1));
        d2 = _mm256_add_pd(d2, _mm256_mul_pd(e2, e2));
        d3 = _mm256_add_pd(d3, _mm256_mul_pd(e3, e3));
    }
    _mm256_storeu_pd(d, d0);
    _mm256_storeu_pd(d + 4, d1);
    _mm256_storeu_pd(d + 8, d2);
    _mm256_storeu_pd(d + 12, d3);
}

}  // namespace
#endif

void yinPitch(const std::vector<float>& signal, std::int64_t start, std::int32_t window, std::int32_t minLag,
              std::int32_t maxLag, std::vector<float>& lagBuffer, float& f0Hz, float& aperiodicity,
              double rateHz) {
    f0Hz = 0.0f;
    aperiodicity = 1.0f;
    const std::int64_t length = static_cast<std::int64_t>(signal.size());
    if (start < 0 || window < 1 || maxLag < 1) return;
    if (lagBuffer.size() < static_cast<std::size_t>(maxLag) + 1) return;
    if (!(start + window + maxLag + 1 < length)) return;

    const float* x = signal.data() + start;
    double energy = 0.0;
    for (std::int32_t i = 0; i < window; ++i) energy += double(x[i]) * x[i];
    if (energy < window * 1e-10) return;

    // d'(t) = d(t) t / sum_{1..t} d: the normalisation removes the zero-lag dip and makes the threshold
    // independent of level.
    float* dn = lagBuffer.data();
    dn[0] = 1.0f;
    double cumulative = 0.0;
    auto normalise = [&](std::int32_t t, double d) {
        cumulative += d;
        dn[t] = static_cast<float>(d * t / std::max(cumulative, 1e-20));
    };
    std::int32_t t = 1;
#if defined(QM_WIDE_VECTORS)
    if (wideVectorsReady) {
        for (; t + 15 <= maxLag; t += 16) {
            double d[16];
            differencesWide(x, window, t, d);
            for (int j = 0; j < 16; ++j) normalise(t + j, d[j]);
        }
    }
#endif
#if defined(__SSE2__)
    // Eight lags side by side: each lane sums its own lag over i in the plain order (the same bits as
    // the loop below), and the four independent sums keep the adder busy where one lag would wait on
    // its own chain.
    for (; t + 7 <= maxLag; t += 8) {
        __m128d d0 = _mm_setzero_pd(), d1 = _mm_setzero_pd(), d2 = _mm_setzero_pd(), d3 = _mm_setzero_pd();
        const float* y = x + t;
        for (std::int32_t i = 0; i < window; ++i) {
            const __m128d xi = _mm_set1_pd(double(x[i]));
            const __m128 lo = _mm_loadu_ps(y + i), hi = _mm_loadu_ps(y + i + 4);
            const __m128d e0 = _mm_sub_pd(xi, _mm_cvtps_pd(lo));
            const __m128d e1 = _mm_sub_pd(xi, _mm_cvtps_pd(_mm_movehl_ps(lo, lo)));
            const __m128d e2 = _mm_sub_pd(xi, _mm_cvtps_pd(hi));
            const __m128d e3 = _mm_sub_pd(xi, _mm_cvtps_pd(_mm_movehl_ps(hi, hi)));
            d0 = _mm_add_pd(d0, _mm_mul_pd(e0, e0));
            d1 = _mm_add_pd(d1, _mm_mul_pd(e1, e1));
            d2 = _mm_add_pd(d2, _mm_mul_pd(e2, e2));
            d3 = _mm_add_pd(d3, _mm_mul_pd(e3, e3));
        }
        double d[8];
        _mm_storeu_pd(d, d0);
        _mm_storeu_pd(d + 2, d1);
        _mm_storeu_pd(d + 4, d2);
        _mm_storeu_pd(d + 6, d3);
        for (int j = 0; j < 8; ++j) normalise(t + j, d[j]);
    }
#elif defined(__aarch64__)
    // The same eight lags side by side in NEON: each lane meets the plain loop's operations for its lag
    // in order (a multiply, then an add), so the same bits at about a third of the instructions.
    for (; t + 7 <= maxLag; t += 8) {
        float64x2_t d0 = vdupq_n_f64(0.0), d1 = d0, d2 = d0, d3 = d0;
        const float* y = x + t;
        for (std::int32_t i = 0; i < window; ++i) {
            const float64x2_t xi = vdupq_n_f64(double(x[i]));
            const float32x4_t lo = vld1q_f32(y + i), hi = vld1q_f32(y + i + 4);
            const float64x2_t e0 = vsubq_f64(xi, vcvt_f64_f32(vget_low_f32(lo)));
            const float64x2_t e1 = vsubq_f64(xi, vcvt_high_f64_f32(lo));
            const float64x2_t e2 = vsubq_f64(xi, vcvt_f64_f32(vget_low_f32(hi)));
            const float64x2_t e3 = vsubq_f64(xi, vcvt_high_f64_f32(hi));
            d0 = vaddq_f64(d0, vmulq_f64(e0, e0));
            d1 = vaddq_f64(d1, vmulq_f64(e1, e1));
            d2 = vaddq_f64(d2, vmulq_f64(e2, e2));
            d3 = vaddq_f64(d3, vmulq_f64(e3, e3));
        }
        double d[8];
        vst1q_f64(d, d0);
        vst1q_f64(d + 2, d1);
        vst1q_f64(d + 4, d2);
        vst1q_f64(d + 6, d3);
        for (int j = 0; j < 8; ++j) normalise(t + j, d[j]);
    }
#elif defined(__ARM_NEON)
    // 32-bit ARM has no double lanes: eight lags at a time in VFP, over the samples widened to double
    // once (exact), so a term is a load, a subtraction, a multiplication and an addition, with x[i]
    // loaded once for the eight. Each lag still sums over i in the plain order: the same bits.
    if (t + 7 <= maxLag) {
        std::vector<double> wide(static_cast<std::size_t>(window) + static_cast<std::size_t>(maxLag));
        for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = x[i];
        const double* w = wide.data();
        for (; t + 7 <= maxLag; t += 8) {
            double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0, d4 = 0.0, d5 = 0.0, d6 = 0.0, d7 = 0.0;
            const double* y = w + t;
            for (std::int32_t i = 0; i < window; ++i) {
                const double xi = w[i];
                const double e0 = xi - y[i], e1 = xi - y[i + 1], e2 = xi - y[i + 2], e3 = xi - y[i + 3];
                const double e4 = xi - y[i + 4], e5 = xi - y[i + 5], e6 = xi - y[i + 6], e7 = xi - y[i + 7];
                d0 += e0 * e0;
                d1 += e1 * e1;
                d2 += e2 * e2;
                d3 += e3 * e3;
                d4 += e4 * e4;
                d5 += e5 * e5;
                d6 += e6 * e6;
                d7 += e7 * e7;
            }
            const double d[8] = {d0, d1, d2, d3, d4, d5, d6, d7};
            for (int j = 0; j < 8; ++j) normalise(t + j, d[j]);
        }
    }
#endif
    for (; t <= maxLag; ++t) {
        double d = 0.0;
        for (std::int32_t i = 0; i < window; ++i) {
            const double diff = double(x[i]) - x[i + t];
            d += diff * diff;
        }
        normalise(t, d);
    }

    const std::int32_t lo = std::max(minLag, 0);
    if (lo >= maxLag) return;
    std::int32_t lag = -1;
    for (std::int32_t t = lo; t < maxLag; ++t) {
        if (dn[t] < 0.15f) {
            lag = t;
            while (lag + 1 < maxLag && dn[lag + 1] < dn[lag]) ++lag;
            break;
        }
    }
    if (lag < 0) {
        float best = 10.0f;
        for (std::int32_t t = lo; t < maxLag; ++t) {
            if (dn[t] < best) {
                best = dn[t];
                lag = t;
            }
        }
    }
    if (lag <= lo || lag >= maxLag - 1) {
        aperiodicity = lag >= 1 ? dn[lag] : 1.0f;
        return;
    }

    const double a = dn[lag - 1];
    const double c0 = dn[lag];
    const double c = dn[lag + 1];
    const double den = a - 2.0 * c0 + c;
    const double shift = std::abs(den) > 1e-12 ? std::clamp(0.5 * (a - c) / den, -1.0, 1.0) : 0.0;
    const double period = lag + shift;  // only lag 1 with shift -1 reaches 0
    f0Hz = period > 0.0 ? static_cast<float>(rateHz / period) : 0.0f;
    aperiodicity = static_cast<float>(c0);
}

}  // namespace qm
