#include "analysis/SincDecimate.h"

#include <algorithm>
#include <cmath>

#include "platform/CancelPoint.h"
#include "rack/dsp/WideClones.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(QM_WIDE_VECTORS)
#include <immintrin.h>
#endif

namespace qm {

#if defined(QM_WIDE_VECTORS)
namespace {

// Where the processor has AVX, sixteen outputs from k on side by side, four per 256-bit vector: each
// lane takes its output's products tap after tap as the narrower loop does, so the same bits.
__attribute__((target("avx"))) void sixteenOutputs(const double* taps, const double* const* tapStart,
                                                   std::int64_t order, std::int64_t k, float* out) noexcept {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::int64_t n = 0; n <= order; ++n) {
        const __m256d t = _mm256_set1_pd(taps[n]);
        const double* x = tapStart[n] + k;
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(t, _mm256_loadu_pd(x)));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(t, _mm256_loadu_pd(x + 4)));
        a2 = _mm256_add_pd(a2, _mm256_mul_pd(t, _mm256_loadu_pd(x + 8)));
        a3 = _mm256_add_pd(a3, _mm256_mul_pd(t, _mm256_loadu_pd(x + 12)));
    }
    _mm_storeu_ps(out, _mm256_cvtpd_ps(a0));
    _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(a1));
    _mm_storeu_ps(out + 8, _mm256_cvtpd_ps(a2));
    _mm_storeu_ps(out + 12, _mm256_cvtpd_ps(a3));
}

}  // namespace
#endif

void sincDecimate(const float* samples, std::int64_t count, std::int32_t factor, std::vector<float>& out) {
    out.clear();
    if (count <= 0) return;
    if (factor <= 1) {
        out.assign(samples, samples + count);
        return;
    }
    const std::int64_t d = factor;
    const std::int64_t outCount = count / d;
    if (outCount == 0) return;

    const double pi = 3.14159265358979323846;
    const std::int64_t order = 8 * d;  // L = 8D + 1 taps
    const double fc = 0.42 / static_cast<double>(d);
    std::vector<double> taps(static_cast<std::size_t>(order + 1));
    double sum = 0.0;
    for (std::int64_t n = 0; n <= order; ++n) {
        const double e = static_cast<double>(n - 4 * d);
        const double sinc = n == 4 * d ? 2.0 * fc : std::sin(2.0 * pi * fc * e) / (pi * e);
        const double x = static_cast<double>(n) / static_cast<double>(order);
        const double window = 0.42 - 0.5 * std::cos(2.0 * pi * x) + 0.08 * std::cos(4.0 * pi * x);
        taps[static_cast<std::size_t>(n)] = sinc * window;
        sum += sinc * window;
    }
    for (double& t : taps) t /= sum;

    oxl::reserveToFill(out, static_cast<std::size_t>(outCount));
    out.resize(static_cast<std::size_t>(outCount));
    // One output at a time: input index i = jD + 4D - n must lie in 0..count-1.
    const auto plain = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t j = from; j < to; ++j) {
            if ((j & 1023) == 0) oxl::cancelPoint();
            const std::int64_t top = j * d + 4 * d;
            const std::int64_t nLo = std::max<std::int64_t>(0, top - (count - 1));
            const std::int64_t nHi = std::min<std::int64_t>(order, top);
            double acc = 0.0;
            for (std::int64_t n = nLo; n <= nHi; ++n) acc += taps[static_cast<std::size_t>(n)] * samples[top - n];
            out[static_cast<std::size_t>(j)] = static_cast<float>(acc);
        }
    };
    // Outputs with every tap inside the input (j >= 4, jD + 4D <= count - 1) in blocks of kBlock:
    // the block's input split into its D phases, then eight outputs side by side, tap after tap, so
    // that each output takes the same products in the same order as one at a time, in its own lane.
    constexpr std::int64_t kBlock = 256;
    const std::int64_t first = std::min<std::int64_t>(4, outCount);
    const std::int64_t last = std::max(first, std::min(outCount, (count - 1 - 4 * d) / d + 1));
    const std::int64_t blocks = (last - first) / kBlock;
    plain(0, first);
    const std::int64_t span = kBlock + 8;  // each phase's samples for a block
    std::vector<double> phases(static_cast<std::size_t>(d * span));
    std::vector<const double*> tapStart(static_cast<std::size_t>(order + 1));
    constexpr std::int64_t kLanes = 8;  // outputs summed side by side, in registers
    for (std::int64_t b = 0; b < blocks; ++b) {
        oxl::cancelPoint();
        const std::int64_t j0 = first + b * kBlock;
        const float* base = samples + (j0 - 4) * d;  // the input of output j0's last tap
        for (std::int64_t m = 0; m < span; ++m) {
            const std::int64_t phasesHere = m + 1 < span ? d : 1;  // up to the last output's first tap
            for (std::int64_t r = 0; r < phasesHere; ++r) phases[static_cast<std::size_t>(r * span + m)] = base[m * d + r];
        }
        // Tap n of output j0 + k reads base[k D + 8D - n]: phase (8D - n) mod D, from (8D - n) / D on.
        for (std::int64_t n = 0; n <= order; ++n) {
            const std::int64_t q = 8 * d - n;
            tapStart[static_cast<std::size_t>(n)] = phases.data() + (q % d) * span + q / d;
        }
        std::int64_t k = 0;
#if defined(QM_WIDE_VECTORS)
        if (wideVectorsReady)
            for (; k < kBlock; k += 16) sixteenOutputs(taps.data(), tapStart.data(), order, k, out.data() + j0 + k);
#endif
        for (; k < kBlock; k += kLanes) {
            double a[kLanes] = {};
#if defined(__SSE2__)
            __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
            for (std::int64_t n = 0; n <= order; ++n) {
                const __m128d t = _mm_set1_pd(taps[static_cast<std::size_t>(n)]);
                const double* x = tapStart[static_cast<std::size_t>(n)] + k;
                a0 = _mm_add_pd(a0, _mm_mul_pd(t, _mm_loadu_pd(x)));
                a1 = _mm_add_pd(a1, _mm_mul_pd(t, _mm_loadu_pd(x + 2)));
                a2 = _mm_add_pd(a2, _mm_mul_pd(t, _mm_loadu_pd(x + 4)));
                a3 = _mm_add_pd(a3, _mm_mul_pd(t, _mm_loadu_pd(x + 6)));
            }
            _mm_storeu_pd(a, a0);
            _mm_storeu_pd(a + 2, a1);
            _mm_storeu_pd(a + 4, a2);
            _mm_storeu_pd(a + 6, a3);
#else
            for (std::int64_t n = 0; n <= order; ++n) {
                const double t = taps[static_cast<std::size_t>(n)];
                const double* x = tapStart[static_cast<std::size_t>(n)] + k;
                for (std::int64_t i = 0; i < kLanes; ++i) a[i] += t * x[i];
            }
#endif
            for (std::int64_t i = 0; i < kLanes; ++i) out[static_cast<std::size_t>(j0 + k + i)] = static_cast<float>(a[i]);
        }
    }
    plain(first + blocks * kBlock, outCount);
}

}  // namespace qm
