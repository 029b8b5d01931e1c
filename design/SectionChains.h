#pragma once
// Four float biquad sections in the lanes of one vector, run as chains: at each step a lane reads either
// the frame or what another lane gave one step earlier, so a chain's sections run side by side as a
// wavefront (a lane at depth d runs frame t - d at step t). Each lane steps y = b0 x + s1,
// s1 = b1 x - a1 y + s2, s2 = b2 x - a2 y in float. The design's measures of the de-esser and the
// sibilance bank run their band-passes and voice band this way.
#include <cstdint>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

// How the lanes are fed: Quad is one chain of four sections (lane 0 reads the frame, lane i the output
// of lane i - 1); Pairs two chains of two (lanes 0 and 2 read the frame, or each its own input, lanes
// 1 and 3 the outputs of lanes 0 and 2).
enum class ChainShape { Quad, Pairs };

#if !defined(__ARM_NEON) || defined(__aarch64__)
typedef std::int32_t ChainDepths __attribute__((vector_size(16)));
// The lanes of depth d with d <= t < n + d: those that run a frame at step t.
inline ChainDepths chainActive(ChainDepths depth, int t, int n) noexcept {
    const ChainDepths at = {t, t, t, t};
    return (depth <= at) & (at < depth + n);
}
inline Float4 chainSelect(ChainDepths active, Float4 a, Float4 b) noexcept { return active ? a : b; }
#if defined(__aarch64__)
inline Float4 chainPairsIn(float first, float second, Float4 y) noexcept {
    return (Float4)vtrn1q_f32((float32x4_t)Float4{first, first, second, second}, (float32x4_t)y);
}
inline Float4 chainQuadIn(float x, Float4 y) noexcept { return (Float4)vextq_f32(vdupq_n_f32(x), (float32x4_t)y, 3); }
#else
inline Float4 chainPairsIn(float first, float second, Float4 y) noexcept {
    return __builtin_shufflevector(Float4{first, first, second, second}, y, 0, 4, 2, 6);
}
inline Float4 chainQuadIn(float x, Float4 y) noexcept { return __builtin_shufflevector(Float4{x, x, x, x}, y, 0, 4, 5, 6); }
#endif
inline Float4 chainPairsIn(float x, Float4 y) noexcept { return chainPairsIn(x, x, y); }
#else
// 32-bit ARM: GCC runs vector types lane by lane there; the same steps in NEON intrinsics.
using ChainDepths = int32x4_t;
inline uint32x4_t chainActive(ChainDepths depth, int t, int n) noexcept {
    const int32x4_t at = vdupq_n_s32(t);
    return vandq_u32(vcleq_s32(depth, at), vcltq_s32(at, vaddq_s32(depth, vdupq_n_s32(n))));
}
inline Float4 chainSelect(uint32x4_t active, Float4 a, Float4 b) noexcept { return vbslq_f32(active, a.v, b.v); }
inline Float4 chainPairsIn(float first, float second, Float4 y) noexcept {
    return vtrnq_f32(Float4{first, first, second, second}.v, y.v).val[0];
}
// One input for both chains: a duplicate costs less here than a vector of two values.
inline Float4 chainPairsIn(float x, Float4 y) noexcept { return vtrnq_f32(vdupq_n_f32(x), y.v).val[0]; }
inline Float4 chainQuadIn(float x, Float4 y) noexcept { return vextq_f32(vdupq_n_f32(x), y.v, 3); }
#endif

template <ChainShape Shape>
__attribute__((always_inline)) inline Float4 chainIn(float x, Float4 y) noexcept {
    if constexpr (Shape == ChainShape::Quad) return chainQuadIn(x, y);
    else return chainPairsIn(x, y);
}

struct SectionChains {
    Float4 b0{}, b1{}, b2{}, a1{}, a2{};  // an unset lane passes nothing
    Float4 s1{}, s2{}, y{};               // y: each lane's output of the last step

    void set(int lane, const BiquadCoeffs& c) noexcept {
        b0[lane] = static_cast<float>(c.b0);
        b1[lane] = static_cast<float>(c.b1);
        b2[lane] = static_cast<float>(c.b2);
        a1[lane] = static_cast<float>(c.a1);
        a2[lane] = static_cast<float>(c.a2);
    }
    // A lane that hands its input on unchanged, one step later.
    void pass(int lane) noexcept { b0[lane] = 1.0f; }
    // Every lane's section one step, on the inputs in.
    __attribute__((always_inline)) void run(Float4 in) noexcept {
        y = b0 * in + s1;
        s1 = b1 * in - a1 * y + s2;
        s2 = b2 * in - a2 * y;
    }
    // Every state back to rest.
    void rest() noexcept { s1 = s2 = y = Float4{}; }

    // One step with x the frame.
    template <ChainShape Shape>
    __attribute__((always_inline)) void step(float x) noexcept {
        const Float4 in = chainIn<Shape>(x, y);
        y = b0 * in + s1;
        s1 = b1 * in - a1 * y + s2;
        s2 = b2 * in - a2 * y;
    }
    // One step of two chains of two, lane 0 fed first and lane 2 second.
    __attribute__((always_inline)) void stepPairs(float first, float second) noexcept {
        run(chainPairsIn(first, second, y));
    }
    // The same where only the active lanes step; the others keep their states.
    template <ChainShape Shape, class Mask>
    __attribute__((always_inline)) void step(float x, Mask active) noexcept {
        const Float4 in = chainIn<Shape>(x, y);
        const Float4 out = b0 * in + s1;
        const Float4 n1 = b1 * in - a1 * out + s2;
        const Float4 n2 = b2 * in - a2 * out;
        s1 = chainSelect(active, n1, s1);
        s2 = chainSelect(active, n2, s2);
        y = chainSelect(active, out, y);
    }
};

}  // namespace qm
