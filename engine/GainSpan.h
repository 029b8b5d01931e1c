#pragma once
// fastExp2 over whole buffers for the engine's per-sample gain loops, each value bit for bit what the
// scalar call gives: on ARM the shared span's NEON lanes with a scaling folded into their pass (32-bit
// ARM's flush a subnormal exponent to 0, as the audio thread's flush-to-zero mode does), elsewhere the
// shared span (SSE2 lanes on x86-64).
#include <bit>
#include <cstddef>
#include <cstdint>

#include "rack/dsp/FastMathSpan.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace qm {

#if defined(__ARM_NEON)
namespace gain_span_detail {
using exp2_lanes_detail::exp2Of;
}  // namespace gain_span_detail
#endif

// p[k] becomes fastExp2(p[k]).
inline void exp2Gains(float* p, std::size_t n) noexcept {
#if defined(__ARM_NEON)
    gain_span_detail::exp2Of<true>(p, n, [](float32x4_t x) { return x; }, [](float x) { return x; });
#else
    fastExp2InPlace(p, n);
#endif
}

// p[k] becomes fastExp2(p[k] * scale): a gain from a level in dB (scale 0.1660964).
inline void scaledExp2Gains(float* p, std::size_t n, float scale) noexcept {
#if defined(__ARM_NEON)
    gain_span_detail::exp2Of<true>(p, n, [scale](float32x4_t x) { return vmulq_n_f32(x, scale); },
                             [scale](float x) { return x * scale; });
#else
    for (std::size_t k = 0; k < n; ++k) p[k] *= scale;
    fastExp2InPlace(p, n);
#endif
}

// db[k] becomes the gain of a cut of db[k] dB: cutDbToGainInPlace's values.
inline void cutDbToGains(float* db, std::size_t n) noexcept {
#if defined(__ARM_NEON)
    gain_span_detail::exp2Of<true>(db, n, [](float32x4_t x) { return vmulq_n_f32(vnegq_f32(x), 0.1660964f); },
                             [](float x) { return -x * 0.1660964f; });
#else
    for (std::size_t k = 0; k < n; ++k) db[k] = -db[k] * 0.1660964f;
    exp2Gains(db, n);
#endif
}

}  // namespace qm
