#pragma once
// Two biquad sections side by side in one vector of two doubles, for detectors that run several
// sections over the same signal: each lane takes biquadStep's operations, so its output and state are
// bit for bit those of its scalar section, at half the arithmetic instructions.
// Only where vector lanes exist (QM_VECTOR_LANES); elsewhere the callers keep their scalar loops.
#include <limits>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/VectorLanes.h"

#if defined(QM_VECTOR_LANES)
namespace qm {

// Section p's coefficients in lane 0, q's in lane 1 (anything with b0..a2).
template <class C>
inline BiquadLanes<Double2> pairLanes(const C& p, const C& q) noexcept {
    return {Double2{p.b0, q.b0}, Double2{p.b1, q.b1}, Double2{p.b2, q.b2}, Double2{p.a1, q.a1}, Double2{p.a2, q.a2}};
}

struct BiquadPair {
    using Float2 = qm::Float2;

    BiquadLanes<Double2> c;
    Double2 s1, s2;

    BiquadPair() noexcept = default;
    BiquadPair(const BiquadCoeffs& p, const BiquadCoeffs& q, const BiquadState& sp, const BiquadState& sq) noexcept
        : c(pairLanes(p, q)), s1{sp.s1, sq.s1}, s2{sp.s2, sq.s2} {}

    // BiquadState::step in each lane.
    Double2 step(Double2 x) noexcept { return biquadStep(c, s1, s2, x); }
    // BiquadState::process in each lane: the output rounded to float (held as doubles).
    Double2 process(Double2 x) noexcept { return biquadStep(c, s1, s2, x, [](Double2 y) { return roundToFloat(y); }); }
    // process for an output that stays double (the next section's input, a square): its rounding
    // widens back in one instruction on AArch64.
    Double2 processChained(Double2 x) noexcept {
        return biquadStep(c, s1, s2, x, [](Double2 y) { return roundThroughFloat(y); });
    }

    // Writes the lanes' states back to their sections.
    void store(BiquadState& sp, BiquadState& sq) const noexcept {
        sp.s1 = s1[0];
        sp.s2 = s2[0];
        sq.s1 = s1[1];
        sq.s2 = s2[1];
    }
};

// Each lane held to the float range and rounded to float: what a scalar section stores.
inline Float2 storableLanes(Double2 y) noexcept {
    constexpr double kMax = std::numeric_limits<float>::max();
    return __builtin_convertvector(y > kMax ? Double2{} + kMax : (y < -kMax ? Double2{} - kMax : y), Float2);
}

// A high-pass section h and then a low-pass section p on two channels, a channel a lane with shared
// coefficients: each lane its channel's scalar steps, the high-pass output stored before the low-pass
// reads it. Returns the low-pass output as stored.
inline Float2 highThenLowPassLanes(const BiquadCoeffs& h, const BiquadCoeffs& p, Double2 x, Double2& h1, Double2& h2,
                                   Double2& p1, Double2& p2) noexcept {
    const Double2 y = h.b0 * x + h1;
    h1 = h.b1 * x - h.a1 * y + h2;
    h2 = h.b2 * x - h.a2 * y;
    const Double2 v = widen(storableLanes(y));
    const Double2 z = p.b0 * v + p1;
    p1 = p.b1 * v - p.a1 * z + p2;
    p2 = p.b2 * v - p.a2 * z;
    return storableLanes(z);
}

}  // namespace qm
#endif
