#include "engine/RealFft.h"

#include <cmath>
#include <cstring>

#include "rack/dsp/Constants.h"
#include "rack/dsp/FloatPairSse.h"
#include "rack/dsp/VectorLanes.h"

#include "rack/dsp/WideClones.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(QM_WIDE_VECTORS)
#include <immintrin.h>
#endif

namespace qm {

namespace {

using constants::kTwoPi;

#if defined(QM_VECTOR_LANES)
// One pass of size s = 2 half with as many neighbouring twiddles of a group per step as the vector V
// holds (half a multiple of that): each lane the scalar butterfly's operations in its order.
template <class V>
__attribute__((always_inline)) inline void passLanes(double* zr, double* zi, int m, int half, const double* wc,
                                                     const double* ws, double sign) noexcept {
    constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));
    const V vsign = V{} + sign;
    for (int g = 0; g < m; g += 2 * half) {
        for (int k = 0; k < half; k += kLanes) {
            double* const ra = zr + g + k;
            double* const ia = zi + g + k;
            double* const rb = ra + half;
            double* const ib = ia + half;
            V cv, sv, ar, ai, br, bi;
            std::memcpy(&cv, wc + k, sizeof cv);
            std::memcpy(&sv, ws + k, sizeof sv);
            std::memcpy(&ar, ra, sizeof ar);
            std::memcpy(&ai, ia, sizeof ai);
            std::memcpy(&br, rb, sizeof br);
            std::memcpy(&bi, ib, sizeof bi);
            sv = vsign * sv;
            const V tr = br * cv - bi * sv;
            const V ti = br * sv + bi * cv;
            br = ar - tr;
            bi = ai - ti;
            ar = ar + tr;
            ai = ai + ti;
            std::memcpy(rb, &br, sizeof br);
            std::memcpy(ib, &bi, sizeof bi);
            std::memcpy(ra, &ar, sizeof ar);
            std::memcpy(ia, &ai, sizeof ai);
        }
    }
}
#endif

#if defined(QM_WIDE_VECTORS)
// Four butterflies, one per lane: the scalar butterfly's operations in its order.
__attribute__((target("avx"), always_inline)) inline void butterfly(__m256d& ar, __m256d& ai, __m256d& br, __m256d& bi,
                                                                    __m256d c, __m256d sn) noexcept {
    const __m256d tr = _mm256_sub_pd(_mm256_mul_pd(br, c), _mm256_mul_pd(bi, sn));
    const __m256d ti = _mm256_add_pd(_mm256_mul_pd(br, sn), _mm256_mul_pd(bi, c));
    br = _mm256_sub_pd(ar, tr);
    bi = _mm256_sub_pd(ai, ti);
    ar = _mm256_add_pd(ar, tr);
    ai = _mm256_add_pd(ai, ti);
}

typedef double Double4 __attribute__((vector_size(32)));

// Where the processor has AVX, the passes of size s = 2 half (half a multiple of four), four twiddles a step.
__attribute__((target("avx"))) void widePass(double* zr, double* zi, int m, int half, const double* wc,
                                             const double* ws, double sign) noexcept {
    passLanes<Double4>(zr, zi, m, half, wc, ws, sign);
}

// The passes of sizes 2 and 4 together, eight values (two groups of four) per step. Size 2 takes the
// even values in one vector and the odd in another (lanes 0 4 2 6 against 1 5 3 7), one twiddle; the
// results regroup into lanes 0 1 4 5 against 2 3 6 7 for size 4, twiddles k = 0 1 0 1. Each butterfly
// is the scalar one's operations in its order.
__attribute__((target("avx"))) void wideFirstPasses(double* zr, double* zi, int m, const double* wc,
                                                    const double* ws, double sign) noexcept {
    const __m256d c2 = _mm256_set1_pd(wc[0]);
    const __m256d s2 = _mm256_set1_pd(sign * ws[0]);
    const __m256d c4 = _mm256_setr_pd(wc[1], wc[2], wc[1], wc[2]);
    const __m256d s4 = _mm256_mul_pd(_mm256_set1_pd(sign), _mm256_setr_pd(ws[1], ws[2], ws[1], ws[2]));
    for (int g = 0; g < m; g += 8) {
        const __m256d r0 = _mm256_loadu_pd(zr + g), r1 = _mm256_loadu_pd(zr + g + 4);
        const __m256d i0 = _mm256_loadu_pd(zi + g), i1 = _mm256_loadu_pd(zi + g + 4);
        __m256d ar = _mm256_unpacklo_pd(r0, r1), br = _mm256_unpackhi_pd(r0, r1);
        __m256d ai = _mm256_unpacklo_pd(i0, i1), bi = _mm256_unpackhi_pd(i0, i1);
        butterfly(ar, ai, br, bi, c2, s2);
        const __m256d rlo = _mm256_unpacklo_pd(ar, br), rhi = _mm256_unpackhi_pd(ar, br);  // 0 1 2 3, 4 5 6 7
        const __m256d ilo = _mm256_unpacklo_pd(ai, bi), ihi = _mm256_unpackhi_pd(ai, bi);
        __m256d ur = _mm256_permute2f128_pd(rlo, rhi, 0x20), vr = _mm256_permute2f128_pd(rlo, rhi, 0x31);
        __m256d ui = _mm256_permute2f128_pd(ilo, ihi, 0x20), vi = _mm256_permute2f128_pd(ilo, ihi, 0x31);
        butterfly(ur, ui, vr, vi, c4, s4);
        _mm256_storeu_pd(zr + g, _mm256_permute2f128_pd(ur, vr, 0x20));
        _mm256_storeu_pd(zr + g + 4, _mm256_permute2f128_pd(ur, vr, 0x31));
        _mm256_storeu_pd(zi + g, _mm256_permute2f128_pd(ui, vi, 0x20));
        _mm256_storeu_pd(zi + g + 4, _mm256_permute2f128_pd(ui, vi, 0x31));
    }
}

// Four doubles in reverse order.
__attribute__((target("avx"), always_inline)) inline __m256d reversed(__m256d v) noexcept {
    const __m256d swapped = _mm256_permute_pd(v, 5);  // 1 0 3 2
    return _mm256_permute2f128_pd(swapped, swapped, 1);
}

// The forward split of bins k .. k + 3 at a time (M - k - 3 .. M - k read as a reversed four), from
// bin 0 while four fit below M; each lane the scalar bin's operations in its order. Returns the next bin.
__attribute__((target("avx"))) int wideSplit(const double* zr, const double* zi, int m, const double* splitCos,
                                             const double* splitSin, float* re, float* im) noexcept {
    const __m256d half = _mm256_set1_pd(0.5);
    int k = 0;
    for (; k + 4 <= m; k += 4) {
        const __m256d rk = _mm256_loadu_pd(zr + k), ik = _mm256_loadu_pd(zi + k);
        const __m256d rmk = reversed(_mm256_loadu_pd(zr + (m - k - 3)));
        const __m256d imk = reversed(_mm256_loadu_pd(zi + (m - k - 3)));
        const __m256d a = _mm256_mul_pd(_mm256_add_pd(rk, rmk), half);
        const __m256d b = _mm256_mul_pd(_mm256_add_pd(ik, imk), half);
        const __m256d c = _mm256_mul_pd(_mm256_sub_pd(rk, rmk), half);
        const __m256d d = _mm256_mul_pd(_mm256_sub_pd(ik, imk), half);
        const __m256d cs = _mm256_loadu_pd(splitCos + k), sn = _mm256_loadu_pd(splitSin + k);
        const __m256d x = _mm256_add_pd(_mm256_add_pd(a, _mm256_mul_pd(cs, b)), _mm256_mul_pd(sn, c));
        const __m256d y = _mm256_add_pd(_mm256_sub_pd(d, _mm256_mul_pd(cs, c)), _mm256_mul_pd(sn, b));
        _mm_storeu_ps(re + k, _mm256_cvtpd_ps(x));
        _mm_storeu_ps(im + k, _mm256_cvtpd_ps(y));
    }
    return k;
}

// The inverse merge of bins k .. k + 3 at a time as the split reads them; the bit-reversed stores one
// by one. Returns the next bin.
__attribute__((target("avx"))) int wideMerge(const float* re, const float* im, int m, const double* splitCos,
                                             const double* splitSin, const int* bitReverse, double* zr,
                                             double* zi) noexcept {
    const __m256d half = _mm256_set1_pd(0.5);
    int k = 0;
    for (; k + 4 <= m; k += 4) {
        const __m256d rk = _mm256_cvtps_pd(_mm_loadu_ps(re + k)), ik = _mm256_cvtps_pd(_mm_loadu_ps(im + k));
        const __m256d rm = reversed(_mm256_cvtps_pd(_mm_loadu_ps(re + (m - k - 3))));
        const __m256d imk = reversed(_mm256_cvtps_pd(_mm_loadu_ps(im + (m - k - 3))));
        const __m256d c = _mm256_loadu_pd(splitCos + k), s = _mm256_loadu_pd(splitSin + k);
        const __m256d sum = _mm256_mul_pd(_mm256_add_pd(ik, imk), half);
        const __m256d diff = _mm256_mul_pd(_mm256_sub_pd(rk, rm), half);
        const __m256d x = _mm256_sub_pd(_mm256_mul_pd(_mm256_add_pd(rk, rm), half),
                                        _mm256_sub_pd(_mm256_mul_pd(c, sum), _mm256_mul_pd(s, diff)));
        const __m256d y = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(ik, imk), half),
                                        _mm256_add_pd(_mm256_mul_pd(c, diff), _mm256_mul_pd(s, sum)));
        double xs[4], ys[4];
        _mm256_storeu_pd(xs, x);
        _mm256_storeu_pd(ys, y);
        for (int j = 0; j < 4; ++j) {
            const int r = bitReverse[k + j];
            zr[r] = xs[j];
            zi[r] = ys[j];
        }
    }
    return k;
}
#endif

}  // namespace

void RealFft::setup(int n) {
    n_ = 0;
    m_ = 0;
    if (n < 2 || (n & (n - 1)) != 0) {
        bitReverse_.clear();
        stageCos_.clear();
        stageSin_.clear();
        splitCos_.clear();
        splitSin_.clear();
        workRe_.clear();
        workIm_.clear();
        return;
    }
    const int m = n / 2;
    int bits = 0;
    while ((1 << bits) < m) ++bits;

    bitReverse_.assign(static_cast<std::size_t>(m), 0);
    for (int j = 0; j < m; ++j) {
        int r = 0;
        for (int b = 0; b < bits; ++b) r |= ((j >> b) & 1) << (bits - 1 - b);
        bitReverse_[static_cast<std::size_t>(j)] = r;
    }

    // Size s contributes s/2 twiddles, so size s starts at offset s/2 - 1 (M - 1 entries in all).
    stageCos_.clear();
    stageSin_.clear();
    stageCos_.reserve(static_cast<std::size_t>(m));
    stageSin_.reserve(static_cast<std::size_t>(m));
    for (int s = 2; s <= m; s *= 2) {
        for (int k = 0; k < s / 2; ++k) {
            const double angle = -kTwoPi * k / s;
            stageCos_.push_back(std::cos(angle));
            stageSin_.push_back(std::sin(angle));
        }
    }

    splitCos_.assign(static_cast<std::size_t>(m) + 1, 0.0);
    splitSin_.assign(static_cast<std::size_t>(m) + 1, 0.0);
    for (int j = 0; j <= m; ++j) {
        const double angle = -kTwoPi * j / n;
        splitCos_[static_cast<std::size_t>(j)] = std::cos(angle);
        splitSin_[static_cast<std::size_t>(j)] = std::sin(angle);
    }

    workRe_.assign(static_cast<std::size_t>(m) + 1, 0.0);
    workIm_.assign(static_cast<std::size_t>(m) + 1, 0.0);
    n_ = n;
    m_ = m;
}

void RealFft::butterflies(bool conjugate) noexcept {
    double* const zr = workRe_.data();
    double* const zi = workIm_.data();
    const double sign = conjugate ? -1.0 : 1.0;
    // One butterfly: the same operations in the same order on every path below, so the vector
    // passes give the scalar result bit for bit.
    auto one = [&](int a, int b, double c, double sn) {
        const double tr = zr[b] * c - zi[b] * sn;
        const double ti = zr[b] * sn + zi[b] * c;
        zr[b] = zr[a] - tr;
        zi[b] = zi[a] - ti;
        zr[a] += tr;
        zi[a] += ti;
    };
#if defined(__SSE2__)
    // Two butterflies per step in double pairs: size 2 takes two groups at once (one twiddle), the
    // larger sizes two neighbouring twiddles of one group.
    if (m_ >= 4) {
        const __m128d c = _mm_set1_pd(stageCos_[0]);
        const __m128d sn = _mm_set1_pd(sign * stageSin_[0]);
#if defined(QM_WIDE_VECTORS)
        const bool wide = wideVectorsReady;
#else
        const bool wide = false;
#endif
        const bool firstWide = wide && m_ >= 8;  // sizes 2 and 4 in one wide pass
#if defined(QM_WIDE_VECTORS)
        if (firstWide) wideFirstPasses(zr, zi, m_, stageCos_.data(), stageSin_.data(), sign);
#endif
        for (int g = 0; !firstWide && g < m_; g += 4) {
            const __m128d r0 = _mm_loadu_pd(zr + g), r1 = _mm_loadu_pd(zr + g + 2);
            const __m128d i0 = _mm_loadu_pd(zi + g), i1 = _mm_loadu_pd(zi + g + 2);
            const __m128d ar = _mm_unpacklo_pd(r0, r1), br = _mm_unpackhi_pd(r0, r1);
            const __m128d ai = _mm_unpacklo_pd(i0, i1), bi = _mm_unpackhi_pd(i0, i1);
            const __m128d tr = _mm_sub_pd(_mm_mul_pd(br, c), _mm_mul_pd(bi, sn));
            const __m128d ti = _mm_add_pd(_mm_mul_pd(br, sn), _mm_mul_pd(bi, c));
            const __m128d nbr = _mm_sub_pd(ar, tr), nbi = _mm_sub_pd(ai, ti);
            const __m128d nar = _mm_add_pd(ar, tr), nai = _mm_add_pd(ai, ti);
            _mm_storeu_pd(zr + g, _mm_unpacklo_pd(nar, nbr));
            _mm_storeu_pd(zr + g + 2, _mm_unpackhi_pd(nar, nbr));
            _mm_storeu_pd(zi + g, _mm_unpacklo_pd(nai, nbi));
            _mm_storeu_pd(zi + g + 2, _mm_unpackhi_pd(nai, nbi));
        }
        for (int s = firstWide ? 8 : 4; s <= m_; s *= 2) {
            const int half = s / 2;
            const double* const wc = stageCos_.data() + (half - 1);
            const double* const ws = stageSin_.data() + (half - 1);
#if defined(QM_WIDE_VECTORS)
            if (wide && half >= 4) {
                widePass(zr, zi, m_, half, wc, ws, sign);
                continue;
            }
#endif
            passLanes<Double2>(zr, zi, m_, half, wc, ws, sign);
        }
        return;
    }
#elif defined(QM_VECTOR_LANES)
    // Size 2 one butterfly at a time, the larger sizes two neighbouring twiddles per step in double
    // pairs (NEON on AArch64), as above.
    if (m_ >= 4) {
        const double c = stageCos_[0], sn = sign * stageSin_[0];
        for (int g = 0; g < m_; g += 2) one(g, g + 1, c, sn);
        for (int s = 4; s <= m_; s *= 2) {
            const int half = s / 2;
            passLanes<Double2>(zr, zi, m_, half, stageCos_.data() + (half - 1), stageSin_.data() + (half - 1), sign);
        }
        return;
    }
#endif
    for (int s = 2; s <= m_; s *= 2) {
        const int half = s / 2;
        const double* const wc = stageCos_.data() + (half - 1);
        const double* const ws = stageSin_.data() + (half - 1);
        for (int g = 0; g < m_; g += s)
            for (int k = 0; k < half; ++k) one(g + k, g + k + half, wc[k], sign * ws[k]);
    }
}

void RealFft::forward(const float* input, float* re, float* im) noexcept {
    if (n_ == 0) return;
    double* const zr = workRe_.data();
    double* const zi = workIm_.data();
    for (int j = 0; j < m_; ++j) {
        const int r = bitReverse_[static_cast<std::size_t>(j)];
        zr[r] = input[2 * j];
        zi[r] = input[2 * j + 1];
    }
    butterflies(false);
    zr[m_] = zr[0];
    zi[m_] = zi[0];

    // Z = E + i O with E, O the spectra of the even and odd samples:
    // E[k] = (Z[k] + conj Z[M-k]) / 2, O[k] = (Z[k] - conj Z[M-k]) / 2i, X[k] = E[k] + e^(i theta) O[k].
    int k = 0;
#if defined(__SSE2__)
    // Bins k and k + 1 side by side (M - k and M - k - 1 read as a reversed pair): each lane the
    // scalar bin's operations in its order.
#if defined(QM_WIDE_VECTORS)
    if (wideVectorsReady && m_ >= 4) k = wideSplit(zr, zi, m_, splitCos_.data(), splitSin_.data(), re, im);
#endif
    if (m_ >= 4) {
        const __m128d half = _mm_set1_pd(0.5);
        for (; k < m_; k += 2) {
            const __m128d rk = _mm_loadu_pd(zr + k), ik = _mm_loadu_pd(zi + k);
            const __m128d rmr = _mm_loadu_pd(zr + (m_ - k - 1)), imr = _mm_loadu_pd(zi + (m_ - k - 1));
            const __m128d rmk = _mm_shuffle_pd(rmr, rmr, 1), imk = _mm_shuffle_pd(imr, imr, 1);
            const __m128d a = _mm_mul_pd(_mm_add_pd(rk, rmk), half);
            const __m128d b = _mm_mul_pd(_mm_add_pd(ik, imk), half);
            const __m128d c = _mm_mul_pd(_mm_sub_pd(rk, rmk), half);
            const __m128d d = _mm_mul_pd(_mm_sub_pd(ik, imk), half);
            const __m128d cs = _mm_loadu_pd(splitCos_.data() + k), sn = _mm_loadu_pd(splitSin_.data() + k);
            const __m128d x = _mm_add_pd(_mm_add_pd(a, _mm_mul_pd(cs, b)), _mm_mul_pd(sn, c));
            const __m128d y = _mm_add_pd(_mm_sub_pd(d, _mm_mul_pd(cs, c)), _mm_mul_pd(sn, b));
            storeFloatPair(re + k, x);
            storeFloatPair(im + k, y);
        }
    }
#endif
    for (; k <= m_; ++k) {
        const double a = (zr[k] + zr[m_ - k]) * 0.5;
        const double b = (zi[k] + zi[m_ - k]) * 0.5;
        const double c = (zr[k] - zr[m_ - k]) * 0.5;
        const double d = (zi[k] - zi[m_ - k]) * 0.5;
        const double cs = splitCos_[static_cast<std::size_t>(k)];
        const double sn = splitSin_[static_cast<std::size_t>(k)];
        re[k] = static_cast<float>(a + cs * b + sn * c);
        im[k] = static_cast<float>(d - cs * c + sn * b);
    }
}

void RealFft::inverse(const float* re, const float* im, float* output) noexcept {
    if (n_ == 0) return;
    double* const zr = workRe_.data();
    double* const zi = workIm_.data();
    // Merge: E[k] = (X[k] + conj X[M-k]) / 2, O[k] = (X[k] - conj X[M-k]) / 2 * e^(-i theta),
    // Z[k] = E[k] + i O[k].
    int k = 0;
#if defined(__SSE2__)
    // Bins k and k + 1 side by side as in forward; the bit-reversed stores one by one.
#if defined(QM_WIDE_VECTORS)
    if (wideVectorsReady && m_ >= 4)
        k = wideMerge(re, im, m_, splitCos_.data(), splitSin_.data(), bitReverse_.data(), zr, zi);
#endif
    if (m_ >= 4) {
        const __m128d half = _mm_set1_pd(0.5);
        const auto pair = loadFloatPair;
        for (; k < m_; k += 2) {
            const __m128d rk = pair(re + k), ik = pair(im + k);
            const __m128d rmr = pair(re + (m_ - k - 1)), imr = pair(im + (m_ - k - 1));
            const __m128d rm = _mm_shuffle_pd(rmr, rmr, 1), imk = _mm_shuffle_pd(imr, imr, 1);
            const __m128d c = _mm_loadu_pd(splitCos_.data() + k), s = _mm_loadu_pd(splitSin_.data() + k);
            const __m128d sum = _mm_mul_pd(_mm_add_pd(ik, imk), half);
            const __m128d diff = _mm_mul_pd(_mm_sub_pd(rk, rm), half);
            const __m128d x =
                _mm_sub_pd(_mm_mul_pd(_mm_add_pd(rk, rm), half), _mm_sub_pd(_mm_mul_pd(c, sum), _mm_mul_pd(s, diff)));
            const __m128d y =
                _mm_add_pd(_mm_mul_pd(_mm_sub_pd(ik, imk), half), _mm_add_pd(_mm_mul_pd(c, diff), _mm_mul_pd(s, sum)));
            const int r0 = bitReverse_[static_cast<std::size_t>(k)], r1 = bitReverse_[static_cast<std::size_t>(k) + 1];
            _mm_storel_pd(zr + r0, x);
            _mm_storeh_pd(zr + r1, x);
            _mm_storel_pd(zi + r0, y);
            _mm_storeh_pd(zi + r1, y);
        }
    }
#endif
    for (; k < m_; ++k) {
        const double rk = re[k], rm = re[m_ - k];
        const double ik = im[k], imk = im[m_ - k];
        const double c = splitCos_[static_cast<std::size_t>(k)];
        const double s = splitSin_[static_cast<std::size_t>(k)];
        const double sum = (ik + imk) * 0.5;
        const double diff = (rk - rm) * 0.5;
        const int r = bitReverse_[static_cast<std::size_t>(k)];
        zr[r] = (rk + rm) * 0.5 - (c * sum - s * diff);
        zi[r] = (ik - imk) * 0.5 + (c * diff + s * sum);
    }
    butterflies(true);
    const double scale = 1.0 / m_;
    for (int j = 0; j < m_; ++j) {
        output[2 * j] = static_cast<float>(zr[j] * scale);
        output[2 * j + 1] = static_cast<float>(zi[j] * scale);
    }
}

}  // namespace qm
