#pragma once
// fastExp2 over whole buffers, for loops that turn a run of levels in dB into gains. Each value
// is bit for bit what the scalar call gives: on SSE2 four lanes run exactly its operations in the same
// order (the last conversion is to a signed integer, which holds every bit pattern it can form: they
// lie between 2^23 and 2^31); on ARM, NEON lanes (below); elsewhere the scalar call itself runs.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/WideClones.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace qm {

#if defined(__ARM_NEON)
namespace exp2_lanes_detail {
// p[k] becomes fastExp2(f(p[k])), with f given as `lanes` on four values and `scalar` on one (the same
// operations): a scaling folded into the exponent's pass saves a pass of its own. arm64 runs four values
// a pass, the double part two lanes at a time, with the scalar call's operations in its order. 32-bit
// ARM's NEON has no double lanes: it runs the float part four at a time and the double part per value.
// Its NEON always flushes subnormals: with kFlushed (for the audio thread, which flushes them too) the
// lanes take that as it comes; without, four values of which one is nonzero but under 2^-100 (before
// the scaling: its product could be subnormal) take the scalar steps, which follow the thread's mode.
template <bool kFlushed = false, class Lanes, class Scalar>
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
    const float32x4_t lowest = vdupq_n_f32(-126.0f), highest = vdupq_n_f32(126.0f);
    const uint32x4_t oneBits = vreinterpretq_u32_f32(vdupq_n_f32(1.0f)), minusZero = vdupq_n_u32(0x80000000u);
    const uint32x4_t magnitude = vdupq_n_u32(0x7FFFFFFFu), tinyBits = vdupq_n_u32(0x0D800000u);  // 2^-100
    for (const std::size_t whole = n - n % 4; k < whole; k += 4) {
        const float32x4_t in = vld1q_f32(p + k);
        const uint32x4_t size = vandq_u32(vreinterpretq_u32_f32(in), magnitude);
        if (!kFlushed && neonAnySet(vandq_u32(vtstq_u32(size, size), vcltq_u32(size, tinyBits)))) {
            for (std::size_t i = k; i < k + 4; ++i) p[i] = fastExp2(scalar(p[i]));
            continue;
        }
        const float32x4_t x = lanes(in);
        const float32x4_t c = vbslq_f32(atLeast(x, lowest), vbslq_f32(above(x, highest), highest, x), lowest);
        const float32x4_t t = vcvtq_f32_s32(vcvtq_s32_f32(c));
        // c < 0; unflushed on the bits: the sign set and some magnitude (c is never NaN here).
        const uint32x4_t negative =
            kFlushed ? above(vdupq_n_f32(0.0f), c) : vcgtq_u32(vreinterpretq_u32_f32(c), minusZero);
        const float32x4_t z = vaddq_f32(vsubq_f32(c, t), vreinterpretq_f32_u32(vandq_u32(negative, oneBits)));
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
}  // namespace exp2_lanes_detail
#endif

#if defined(QM_WIDE_VECTORS)
// Eight lanes at a time in 256-bit vectors, on processors that have them (the double division, the
// slowest step, then runs four at a time); the same operations in the same order as the four-lane
// loop below, where wideVectorsReady says so. fastExp2Wide turns the first n - n % 8 values and
// returns how many it did, with fastExp2Wide512 where widestVectorsReady says the processor has
// 512-bit vectors (eight divisions in one step, sixteen values a pass), else with fastExp2Wide256.
std::size_t fastExp2Wide(float* p, std::size_t n) noexcept;
std::size_t fastExp2Wide256(float* p, std::size_t n) noexcept;
std::size_t fastExp2Wide512(float* p, std::size_t n) noexcept;
// True on processors with AVX-512F; set once at load (false before then: the 256-bit form, same bits).
extern const bool widestVectorsReady;
#endif

// p[k] becomes fastExp2(p[k]).
inline void fastExp2InPlace(float* p, std::size_t n) noexcept {
#if defined(__ARM_NEON)
    exp2_lanes_detail::exp2Of(p, n, [](float32x4_t x) { return x; }, [](float x) { return x; });
#else
    std::size_t k = 0;
#if defined(QM_WIDE_VECTORS)
    if (n >= 8 && wideVectorsReady) k = fastExp2Wide(p, n);
#endif
#if defined(__SSE2__)
    const __m128 lowest = _mm_set1_ps(-126.0f), highest = _mm_set1_ps(126.0f);
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128d offset = _mm_set1_pd(121.274055), numerator = _mm_set1_pd(27.728024);
    const __m128d pole = _mm_set1_pd(4.8425255), linear = _mm_set1_pd(1.4901291), mantissa = _mm_set1_pd(8388608.0);
    const auto half = [&](__m128d c, __m128d z) {
        const __m128d sum = _mm_add_pd(_mm_add_pd(c, offset), _mm_div_pd(numerator, _mm_sub_pd(pole, z)));
        return _mm_cvttpd_epi32(_mm_mul_pd(_mm_sub_pd(sum, _mm_mul_pd(linear, z)), mantissa));
    };
    for (const std::size_t whole = n - n % 4; k < whole; k += 4) {
        // max(p, -126) takes -126 for NaN, as the scalar clamp does.
        const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(p + k), lowest), highest);
        const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(c));
        const __m128 z = _mm_add_ps(_mm_sub_ps(c, t), _mm_and_ps(_mm_cmplt_ps(c, zero), one));
        const __m128i lo = half(_mm_cvtps_pd(c), _mm_cvtps_pd(z));
        const __m128i hi = half(_mm_cvtps_pd(_mm_movehl_ps(c, c)), _mm_cvtps_pd(_mm_movehl_ps(z, z)));
        _mm_storeu_ps(p + k, _mm_castsi128_ps(_mm_unpacklo_epi64(lo, hi)));
    }
#endif
    for (; k < n; ++k) p[k] = fastExp2(p[k]);
#endif
}

// db[k] becomes fastPow2(-db[k] * 0.1660964f): the gain of a cut of db[k] dB. The scaling is a loop of
// its own (it vectorises), then the exponent.
inline void cutDbToGainInPlace(float* db, std::size_t n) noexcept {
#if defined(__ARM_NEON)
    exp2_lanes_detail::exp2Of(db, n, [](float32x4_t x) { return vmulq_n_f32(vnegq_f32(x), 0.1660964f); },
                              [](float x) { return -x * 0.1660964f; });
#else
    for (std::size_t k = 0; k < n; ++k) db[k] = -db[k] * 0.1660964f;
    fastExp2InPlace(db, n);
#endif
}

}  // namespace qm
