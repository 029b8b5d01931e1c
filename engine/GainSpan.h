#pragma once
// fastExp2 over whole buffers for the engine's per-sample gain loops, each value bit for bit what the
// scalar call gives. arm64 runs four values a pass in NEON, the double part two lanes at a time, with
// the scalar call's operations in its order. 32-bit ARM's NEON has no double lanes: it runs the float
// part (the clamp and its branches, the fraction) four at a time and the double part per value; its
// NEON flushes a subnormal exponent to 0, as the audio thread's flush-to-zero mode does. Elsewhere the
// shared span runs (SSE2 lanes on x86-64).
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
// p[k] becomes fastExp2(f(p[k])), with f given as `lanes` on four values and `scalar` on one (the same
// operations): a scaling folded into the exponent's pass saves a pass of its own.
template <class Lanes, class Scalar>
inline __attribute__((always_inline)) void exp2Of(float* p, std::size_t n, Lanes&& lanes, Scalar&& scalar) noexcept {
#if defined(__aarch64__)
    std::size_t k = 0;
    const float32x4_t lowest = vdupq_n_f32(-126.0f), highest = vdupq_n_f32(126.0f), zero = vdupq_n_f32(0.0f);
    const uint32x4_t oneBits = vreinterpretq_u32_f32(vdupq_n_f32(1.0f));
    const float64x2_t offset = vdupq_n_f64(121.274055), numerator = vdupq_n_f64(27.728024);
    const float64x2_t pole = vdupq_n_f64(4.8425255), linear = vdupq_n_f64(1.4901291), mantissa = vdupq_n_f64(8388608.0);
    const auto half = [&](float64x2_t c, float64x2_t z) {
        const float64x2_t sum = vaddq_f64(vaddq_f64(c, offset), vdivq_f64(numerator, vsubq_f64(pole, z)));
        return vmovn_u64(vcvtq_u64_f64(vmulq_f64(vsubq_f64(sum, vmulq_f64(linear, z)), mantissa)));
    };
    for (const std::size_t whole = n - n % 4; k < whole; k += 4) {
        const float32x4_t x = lanes(vld1q_f32(p + k));
        // The scalar clamp's two tests: NaN fails the first and lands on -126.
        const float32x4_t c = vbslq_f32(vcgeq_f32(x, lowest), vbslq_f32(vcgtq_f32(x, highest), highest, x), lowest);
        const float32x4_t t = vcvtq_f32_s32(vcvtq_s32_f32(c));  // truncated toward zero
        const float32x4_t z =
            vaddq_f32(vsubq_f32(c, t), vreinterpretq_f32_u32(vandq_u32(vcltq_f32(c, zero), oneBits)));
        const uint32x2_t lo = half(vcvt_f64_f32(vget_low_f32(c)), vcvt_f64_f32(vget_low_f32(z)));
        const uint32x2_t hi = half(vcvt_high_f64_f32(c), vcvt_high_f64_f32(z));
        vst1q_f32(p + k, vreinterpretq_f32_u32(vcombine_u32(lo, hi)));
    }
    for (; k < n; ++k) p[k] = fastExp2(scalar(p[k]));
#else
    // vcgeq_f32 and its kin are the compiler's vector compares here, done lane by lane in VFP: the
    // NEON compares are written out.
    const auto atLeast = [](float32x4_t a, float32x4_t b) {
        uint32x4_t r;
        __asm__("vcge.f32 %q0, %q1, %q2" : "=w"(r) : "w"(a), "w"(b));
        return r;
    };
    const auto above = [](float32x4_t a, float32x4_t b) {
        uint32x4_t r;
        __asm__("vcgt.f32 %q0, %q1, %q2" : "=w"(r) : "w"(a), "w"(b));
        return r;
    };
    std::size_t k = 0;
    const float32x4_t lowest = vdupq_n_f32(-126.0f), highest = vdupq_n_f32(126.0f), zero = vdupq_n_f32(0.0f);
    const uint32x4_t oneBits = vreinterpretq_u32_f32(vdupq_n_f32(1.0f));
    for (const std::size_t whole = n - n % 4; k < whole; k += 4) {
        const float32x4_t x = lanes(vld1q_f32(p + k));
        const float32x4_t c = vbslq_f32(atLeast(x, lowest), vbslq_f32(above(x, highest), highest, x), lowest);
        const float32x4_t t = vcvtq_f32_s32(vcvtq_s32_f32(c));
        const float32x4_t z = vaddq_f32(vsubq_f32(c, t), vreinterpretq_f32_u32(vandq_u32(above(zero, c), oneBits)));
        alignas(16) float cs[4], zs[4];
        vst1q_f32(cs, c);
        vst1q_f32(zs, z);
        for (int i = 0; i < 4; ++i) {
            const double v = (double(cs[i]) + 121.274055 + 27.728024 / (4.8425255 - double(zs[i])) - 1.4901291 * double(zs[i])) *
                             8388608.0;
            p[k + static_cast<std::size_t>(i)] = std::bit_cast<float>(static_cast<std::uint32_t>(v));
        }
    }
    for (; k < n; ++k) p[k] = fastExp2(scalar(p[k]));
#endif
}
}  // namespace gain_span_detail
#endif

// p[k] becomes fastExp2(p[k]).
inline void exp2Gains(float* p, std::size_t n) noexcept {
#if defined(__ARM_NEON)
    gain_span_detail::exp2Of(p, n, [](float32x4_t x) { return x; }, [](float x) { return x; });
#else
    fastExp2InPlace(p, n);
#endif
}

// p[k] becomes fastExp2(p[k] * scale): a gain from a level in dB (scale 0.1660964).
inline void scaledExp2Gains(float* p, std::size_t n, float scale) noexcept {
#if defined(__ARM_NEON)
    gain_span_detail::exp2Of(p, n, [scale](float32x4_t x) { return vmulq_n_f32(x, scale); },
                             [scale](float x) { return x * scale; });
#else
    for (std::size_t k = 0; k < n; ++k) p[k] *= scale;
    fastExp2InPlace(p, n);
#endif
}

// db[k] becomes the gain of a cut of db[k] dB: cutDbToGainInPlace's values.
inline void cutDbToGains(float* db, std::size_t n) noexcept {
#if defined(__ARM_NEON)
    gain_span_detail::exp2Of(db, n, [](float32x4_t x) { return vmulq_n_f32(vnegq_f32(x), 0.1660964f); },
                             [](float x) { return -x * 0.1660964f; });
#else
    for (std::size_t k = 0; k < n; ++k) db[k] = -db[k] * 0.1660964f;
    exp2Gains(db, n);
#endif
}

}  // namespace qm
