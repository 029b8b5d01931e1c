#pragma once
// fastLog2 and fastExp2 of four floats at once, each lane bit for bit the scalar function's result
// (the same operations in the same order; the exponent's sum in double, two lanes at a time). Only
// where the compiler's vector types run in vector registers (QM_VECTOR_LANES).
#include <bit>
#include <cstdint>

#include "rack/dsp/VectorLanes.h"

#if defined(QM_VECTOR_LANES)
namespace qm {

typedef std::uint32_t LaneUint4 __attribute__((vector_size(16)));
typedef std::int32_t LaneInt4 __attribute__((vector_size(16)));
typedef std::int32_t LaneInt2 __attribute__((vector_size(8)));

inline Float4 fastLog2Lanes(Float4 x) noexcept {
    const LaneUint4 b = std::bit_cast<LaneUint4>(x);
    const Float4 m = std::bit_cast<Float4>((b & 0x007FFFFFu) | 0x3F000000u);
    const Float4 y = __builtin_convertvector(b, Float4) * 1.1920928955078125e-7f;
    return y - 124.22552f - 1.4980303f * m - 1.72588f / (0.35208872f + m);
}

inline Float4 fastExp2Lanes(Float4 p) noexcept {
    // NaN fails both comparisons and lands on -126, as in the scalar clamp.
    const Float4 c = p >= -126.0f ? (p > 126.0f ? Float4{} + 126.0f : p) : Float4{} - 126.0f;
    const Float4 t = __builtin_convertvector(__builtin_convertvector(c, LaneInt4), Float4);
    const Float4 z = c - t + (c < 0.0f ? Float4{} + 1.0f : Float4{});
    const auto half = [](Double2 cd, Double2 zd) {
        const Double2 v = (cd + 121.274055 + 27.728024 / (4.8425255 - zd) - 1.4901291 * zd) * 8388608.0;
        // Between 2^23 and 2^31: the signed conversion gives the unsigned one's bits.
        return __builtin_convertvector(v, LaneInt2);
    };
    const LaneInt2 lo = half(widenLow(c), widenLow(z));
    const LaneInt2 hi = half(widenHigh(c), widenHigh(z));
    return std::bit_cast<Float4>(__builtin_shufflevector(lo, hi, 0, 1, 2, 3));
}

}  // namespace qm
#endif
