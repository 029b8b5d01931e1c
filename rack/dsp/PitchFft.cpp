#include "rack/dsp/PitchFft.h"

#include <cmath>
#include <numbers>
#include <utility>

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

// Where the processor has AVX, two neighbouring butterflies of a pass at once (j and j + 1), one complex
// value per 128-bit half. Each half runs the narrower loop's operations on its own value, in its order:
// the same bits.
__attribute__((target("avx"), always_inline)) inline void butterflyPair(__m256d& u, __m256d& v, __m256d tw) {
    const __m256d negateLow = _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
    const __m256d p1 = _mm256_mul_pd(_mm256_unpacklo_pd(tw, tw), v);                       // twr vr, twr vi
    const __m256d p2 = _mm256_mul_pd(_mm256_unpackhi_pd(tw, tw), _mm256_shuffle_pd(v, v, 5));  // twi vi, twi vr
    const __m256d t = _mm256_add_pd(p1, _mm256_xor_pd(p2, negateLow));
    v = _mm256_sub_pd(u, t);
    u = _mm256_add_pd(u, t);
}

// One pass of span 2 half (half even).
__attribute__((target("avx"))) void widePass(double* w, std::size_t n, std::size_t half, const double* tws,
                                             double sign) noexcept {
    const __m256d conjugate = _mm256_set_pd(sign, 1.0, sign, 1.0);
    for (std::size_t g = 0; g < n; g += 2 * half) {
        for (std::size_t j = 0; j < half; j += 2) {
            double* a = w + 2 * (g + j);
            double* b = a + 2 * half;
            __m256d u = _mm256_loadu_pd(a), v = _mm256_loadu_pd(b);
            butterflyPair(u, v, _mm256_mul_pd(_mm256_loadu_pd(tws + 2 * j), conjugate));
            _mm256_storeu_pd(a, u);
            _mm256_storeu_pd(b, v);
        }
    }
}

// The two passes of spans 2h and 4h in one sweep (h even), as the narrower sweep pairs them.
__attribute__((target("avx"))) void wideSweep(double* w, std::size_t n, std::size_t h, const double* first,
                                              const double* second, double sign) noexcept {
    const __m256d conjugate = _mm256_set_pd(sign, 1.0, sign, 1.0);
    const std::size_t step = 2 * h;
    for (std::size_t g = 0; g < n; g += 4 * h) {
        for (std::size_t j = 0; j < h; j += 2) {
            double* x = w + 2 * (g + j);
            __m256d v0 = _mm256_loadu_pd(x), v1 = _mm256_loadu_pd(x + step);
            __m256d v2 = _mm256_loadu_pd(x + 2 * step), v3 = _mm256_loadu_pd(x + 3 * step);
            const __m256d t1 = _mm256_mul_pd(_mm256_loadu_pd(first + 2 * j), conjugate);
            butterflyPair(v0, v1, t1);
            butterflyPair(v2, v3, t1);
            butterflyPair(v0, v2, _mm256_mul_pd(_mm256_loadu_pd(second + 2 * j), conjugate));
            butterflyPair(v1, v3, _mm256_mul_pd(_mm256_loadu_pd(second + 2 * (j + h)), conjugate));
            _mm256_storeu_pd(x, v0);
            _mm256_storeu_pd(x + step, v1);
            _mm256_storeu_pd(x + 2 * step, v2);
            _mm256_storeu_pd(x + 3 * step, v3);
        }
    }
}

}  // namespace
#endif

#if defined(__aarch64__)
namespace {

// Two neighbouring butterflies of a pass at once (j and j + 1), their values loaded apart into real and
// imaginary lanes (ld2/st2): each lane runs the one-value loop's products and sums on its value, in
// its order, so the same bits with no lane shuffles.
struct Pair {
    float64x2_t re, im;
};
inline Pair loadPair(const double* x) noexcept {
    const float64x2x2_t v = vld2q_f64(x);
    return {v.val[0], v.val[1]};
}
inline void storePair(double* x, Pair v) noexcept { vst2q_f64(x, float64x2x2_t{{v.re, v.im}}); }
// The twiddles of j and j + 1, the imaginary parts times sign (the inverse's conjugate).
inline Pair twiddlePair(const double* t, float64x2_t sign) noexcept {
    const Pair w = loadPair(t);
    return {w.re, vmulq_f64(w.im, sign)};
}
inline void butterflyPair(Pair& u, Pair& v, Pair tw) noexcept {
    const float64x2_t tr = vsubq_f64(vmulq_f64(tw.re, v.re), vmulq_f64(tw.im, v.im));
    const float64x2_t ti = vaddq_f64(vmulq_f64(tw.re, v.im), vmulq_f64(tw.im, v.re));
    v = {vsubq_f64(u.re, tr), vsubq_f64(u.im, ti)};
    u = {vaddq_f64(u.re, tr), vaddq_f64(u.im, ti)};
}

void pairPass(double* w, std::size_t n, std::size_t half, const double* tws, float64x2_t sign) noexcept {
    for (std::size_t g = 0; g < n; g += 2 * half) {
        for (std::size_t j = 0; j < half; j += 2) {
            double* a = w + 2 * (g + j);
            double* b = a + 2 * half;
            Pair u = loadPair(a), v = loadPair(b);
            butterflyPair(u, v, twiddlePair(tws + 2 * j, sign));
            storePair(a, u);
            storePair(b, v);
        }
    }
}

void pairSweep(double* w, std::size_t n, std::size_t h, const double* first, const double* second,
               float64x2_t sign) noexcept {
    const std::size_t step = 2 * h;
    for (std::size_t g = 0; g < n; g += 4 * h) {
        for (std::size_t j = 0; j < h; j += 2) {
            double* x = w + 2 * (g + j);
            Pair v0 = loadPair(x), v1 = loadPair(x + step), v2 = loadPair(x + 2 * step), v3 = loadPair(x + 3 * step);
            const Pair t1 = twiddlePair(first + 2 * j, sign);
            butterflyPair(v0, v1, t1);
            butterflyPair(v2, v3, t1);
            butterflyPair(v0, v2, twiddlePair(second + 2 * j, sign));
            butterflyPair(v1, v3, twiddlePair(second + 2 * (j + h), sign));
            storePair(x, v0);
            storePair(x + step, v1);
            storePair(x + 2 * step, v2);
            storePair(x + 3 * step, v3);
        }
    }
}

}  // namespace
#endif

void PitchFft::plan(std::int32_t n) {
    size_ = 0;
    bitReversal_.clear();
    twiddles_.clear();
    if (n < 1 || n > (1 << 30) || (n & (n - 1)) != 0) return;

    int bits = 0;
    while ((std::int32_t{1} << bits) < n) ++bits;
    size_ = n;
    bitReversal_.resize(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) {
        std::int32_t r = 0;
        for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
        bitReversal_[static_cast<std::size_t>(k)] = r;
    }
    // The angles of the n-point table, exp(-2 pi i k / n) at k = j n / s, copied out per span.
    std::vector<std::complex<double>> full(static_cast<std::size_t>(n / 2));
    const double step = -2.0 * std::numbers::pi / static_cast<double>(n);
    for (std::int32_t k = 0; k < n / 2; ++k) {
        const double phase = step * static_cast<double>(k);
        full[static_cast<std::size_t>(k)] = {std::cos(phase), std::sin(phase)};
    }
    twiddles_.clear();
    twiddles_.reserve(static_cast<std::size_t>(n > 1 ? n - 1 : 0));
    for (std::int32_t span = 2; span <= n; span *= 2)
        for (std::int32_t j = 0; j < span / 2; ++j) twiddles_.push_back(full[static_cast<std::size_t>(j * (n / span))]);
}

void PitchFft::transform(std::complex<double>* data, bool inverse) const noexcept {
    const std::size_t n = static_cast<std::size_t>(size_);
    if (n == 0) return;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t r = static_cast<std::size_t>(bitReversal_[k]);
        if (r > k) std::swap(data[k], data[r]);
    }
    double* w = reinterpret_cast<double*>(data);
    passes(w, 2, inverse);
    if (inverse) {
        const double scale = 1.0 / static_cast<double>(n);
        for (std::size_t k = 0; k < 2 * n; ++k) w[k] *= scale;
    }
}

void PitchFft::transformReal(const double* x, std::complex<double>* out) const noexcept {
    const std::size_t n = static_cast<std::size_t>(size_);
    if (n < 4) {
        for (std::size_t k = 0; k < n; ++k) out[k] = {x[k], 0.0};
        transform(out, false);
        return;
    }
    // Spans 2 and 4 on four real inputs in bit-reversed order. Span 2's twiddle is (1, -0) and span 4's
    // are (1, -0) and (c, s): with the imaginary parts 0, a product with them is a zero and t = v x tw
    // is (v, 0) or (c v, s v), exactly as the full butterfly forms it up to the sign of a zero, which
    // never reaches a non-zero value.
    const double c = twiddles_[2].real(), s = twiddles_[2].imag();
    const std::int32_t* order = bitReversal_.data();
    for (std::size_t g = 0; g < n; g += 4) {
        const double a0 = x[order[g]], a1 = x[order[g + 1]], a2 = x[order[g + 2]], a3 = x[order[g + 3]];
        const double e0 = a0 + a1, e1 = a0 - a1, e2 = a2 + a3, e3 = a2 - a3;
        const double tr = c * e3, ti = s * e3;
        out[g] = {e0 + e2, 0.0};
        out[g + 1] = {e1 + tr, ti};
        out[g + 2] = {e0 - e2, 0.0};
        out[g + 3] = {e1 - tr, -ti};
    }
    passes(reinterpret_cast<double*>(out), 8, false);
}

void PitchFft::passes(double* w, std::size_t firstSpan, bool inverse) const noexcept {
    const std::size_t n = static_cast<std::size_t>(size_);
    // Butterflies on the interleaved (re, im) doubles that std::complex guarantees: its operator*
    // carries the C99 NaN/Inf recovery, a library call per product. Each butterfly is
    // t = tw v, (u, v) <- (u + t, u - t) with (twr vr - twi vi, twr vi + twi vr).
    const double* tw = reinterpret_cast<const double*>(twiddles_.data());
    const double sign = inverse ? -1.0 : 1.0;  // the inverse runs on conjugated twiddles
#if defined(__SSE2__)
    // One complex value per register: the subtraction is the addition of the negated product, the
    // same IEEE operation.
    using Value = __m128d;
    const __m128d conjugate = _mm_set_pd(sign, 1.0);  // (1, sign): the twiddle's imaginary sign
    const __m128d negateLow = _mm_set_pd(0.0, -0.0);  // flips the sign of the low lane
    const auto twiddle = [&](const double* t) { return _mm_mul_pd(_mm_loadu_pd(t), conjugate); };
    const auto load = [](const double* x) { return _mm_loadu_pd(x); };
    const auto store = [](double* x, Value v) { _mm_storeu_pd(x, v); };
    const auto butterfly = [&](Value& u, Value& v, __m128d tw2) {
        const __m128d p1 = _mm_mul_pd(_mm_unpacklo_pd(tw2, tw2), v);                          // twr vr, twr vi
        const __m128d p2 = _mm_mul_pd(_mm_unpackhi_pd(tw2, tw2), _mm_shuffle_pd(v, v, 1));  // twi vi, twi vr
        const __m128d t = _mm_add_pd(p1, _mm_xor_pd(p2, negateLow));
        v = _mm_sub_pd(u, t);
        u = _mm_add_pd(u, t);
    };
#elif defined(__aarch64__)
    // The same in NEON: one complex value per register, the products formed as the SSE2 path forms them.
    using Value = float64x2_t;
    const float64x2_t conjugate = {1.0, sign};
    const uint64x2_t negateLow = {0x8000000000000000ull, 0};
    const auto twiddle = [&](const double* t) { return vmulq_f64(vld1q_f64(t), conjugate); };
    const auto load = [](const double* x) { return vld1q_f64(x); };
    const auto store = [](double* x, Value v) { vst1q_f64(x, v); };
    const auto butterfly = [&](Value& u, Value& v, float64x2_t tw2) {
        const float64x2_t p1 = vmulq_f64(vdupq_laneq_f64(tw2, 0), v);                  // twr vr, twr vi
        const float64x2_t p2 = vmulq_f64(vdupq_laneq_f64(tw2, 1), vextq_f64(v, v, 1));  // twi vi, twi vr
        const float64x2_t t =
            vaddq_f64(p1, vreinterpretq_f64_u64(veorq_u64(vreinterpretq_u64_f64(p2), negateLow)));
        v = vsubq_f64(u, t);
        u = vaddq_f64(u, t);
    };
#else
    struct Value {
        double re, im;
    };
    const auto twiddle = [&](const double* t) { return Value{t[0], sign * t[1]}; };
    const auto load = [](const double* x) { return Value{x[0], x[1]}; };
    const auto store = [](double* x, Value v) {
        x[0] = v.re;
        x[1] = v.im;
    };
    const auto butterfly = [](Value& u, Value& v, Value t) {
        const double tr = t.re * v.re - t.im * v.im;
        const double ti = t.re * v.im + t.im * v.re;
        v = {u.re - tr, u.im - ti};
        u = {u.re + tr, u.im + ti};
    };
#endif
#if defined(QM_WIDE_VECTORS)
    const bool wide = wideVectorsReady;
#elif defined(__aarch64__)
    const bool wide = true;
    const float64x2_t signs = vdupq_n_f64(sign);
#else
    const bool wide = false;
#endif
    std::size_t span = firstSpan;
    std::size_t count = 0;  // passes to run
    for (std::size_t s = firstSpan; s <= n; s *= 2) ++count;
    if (count % 2 == 1) {
        // One pass on its own, so that the rest go in pairs.
        const std::size_t half = span / 2;
        const double* tws = tw + 2 * (half - 1);
        const bool pairs = wide && half >= 2;  // two neighbouring butterflies at a time
#if defined(QM_WIDE_VECTORS)
        if (pairs) widePass(w, n, half, tws, sign);
#elif defined(__aarch64__)
        if (pairs) pairPass(w, n, half, tws, signs);
#endif
        for (std::size_t g = 0; !pairs && g < n; g += span) {
            for (std::size_t j = 0; j < half; ++j) {
                double* a = w + 2 * (g + j);
                double* b = a + 2 * half;
                Value u = load(a), v = load(b);
                butterfly(u, v, twiddle(tws + 2 * j));
                store(a, u);
                store(b, v);
            }
        }
        span *= 2;
    }
    // Two passes per sweep (spans s and 2s): the four values j, j + h, j + 2h, j + 3h (h = s/2) of a
    // group of 2s take their two span-s butterflies, then their two span-2s ones, each butterfly the
    // same operations on the same values as pass after pass.
    for (; span < n; span *= 4) {
        const std::size_t h = span / 2;
        const double* first = tw + 2 * (h - 1);       // span s, j < h
        const double* second = tw + 2 * (span - 1);   // span 2s, j < s
#if defined(QM_WIDE_VECTORS)
        if (wide && h >= 2) {
            wideSweep(w, n, h, first, second, sign);
            continue;
        }
#elif defined(__aarch64__)
        if (wide && h >= 2) {
            pairSweep(w, n, h, first, second, signs);
            continue;
        }
#endif
        for (std::size_t g = 0; g < n; g += 2 * span) {
            for (std::size_t j = 0; j < h; ++j) {
                double* x = w + 2 * (g + j);
                const std::size_t step = 2 * h;
                Value v0 = load(x), v1 = load(x + step), v2 = load(x + 2 * step), v3 = load(x + 3 * step);
                const auto t1 = twiddle(first + 2 * j);
                butterfly(v0, v1, t1);
                butterfly(v2, v3, t1);
                butterfly(v0, v2, twiddle(second + 2 * j));
                butterfly(v1, v3, twiddle(second + 2 * (j + h)));
                store(x, v0);
                store(x + step, v1);
                store(x + 2 * step, v2);
                store(x + 3 * step, v3);
            }
        }
    }
}

}  // namespace qm
