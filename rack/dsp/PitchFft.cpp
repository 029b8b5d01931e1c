#include "rack/dsp/PitchFft.h"

#include <cmath>
#include <numbers>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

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

    // Butterflies on the interleaved (re, im) doubles that std::complex guarantees: its operator*
    // carries the C99 NaN/Inf recovery, a library call per product.
    double* w = reinterpret_cast<double*>(data);
    const double* tw = reinterpret_cast<const double*>(twiddles_.data());
    const double sign = inverse ? -1.0 : 1.0;  // the inverse runs on conjugated twiddles
#if defined(__SSE2__)
    // One complex value per register. t = (twr vr - twi vi, twr vi + twi vr) as the plain loop forms
    // it: the subtraction is the addition of the negated product, the same IEEE operation.
    const __m128d conjugate = _mm_set_pd(sign, 1.0);  // (1, sign): the twiddle's imaginary sign
    const __m128d negateLow = _mm_set_pd(0.0, -0.0);  // flips the sign of the low lane
#endif
    for (std::size_t span = 2; span <= n; span *= 2) {
        const std::size_t half = span / 2;
        const double* tws = tw + 2 * (half - 1);
        for (std::size_t s = 0; s < n; s += span) {
            double* a = w + 2 * s;
            double* b = w + 2 * (s + half);
            for (std::size_t j = 0; j < half; ++j) {
#if defined(__SSE2__)
                const __m128d tw2 = _mm_mul_pd(_mm_loadu_pd(tws + 2 * j), conjugate);
                const __m128d v = _mm_loadu_pd(b + 2 * j);
                const __m128d p1 = _mm_mul_pd(_mm_unpacklo_pd(tw2, tw2), v);                          // twr vr, twr vi
                const __m128d p2 = _mm_mul_pd(_mm_unpackhi_pd(tw2, tw2), _mm_shuffle_pd(v, v, 1));  // twi vi, twi vr
                const __m128d t = _mm_add_pd(p1, _mm_xor_pd(p2, negateLow));
                const __m128d u = _mm_loadu_pd(a + 2 * j);
                _mm_storeu_pd(a + 2 * j, _mm_add_pd(u, t));
                _mm_storeu_pd(b + 2 * j, _mm_sub_pd(u, t));
#else
                const double twr = tws[2 * j];
                const double twi = sign * tws[2 * j + 1];
                const double vr = b[2 * j];
                const double vi = b[2 * j + 1];
                const double tr = twr * vr - twi * vi;
                const double ti = twr * vi + twi * vr;
                const double ur = a[2 * j];
                const double ui = a[2 * j + 1];
                a[2 * j] = ur + tr;
                a[2 * j + 1] = ui + ti;
                b[2 * j] = ur - tr;
                b[2 * j + 1] = ui - ti;
#endif
            }
        }
    }
    if (inverse) {
        const double scale = 1.0 / static_cast<double>(n);
        for (std::size_t k = 0; k < 2 * n; ++k) w[k] *= scale;
    }
}

}  // namespace qm
