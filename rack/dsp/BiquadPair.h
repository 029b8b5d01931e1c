#pragma once
// Two biquad sections side by side in one vector of two doubles, for detectors that run several
// sections over the same signal: each lane repeats BiquadState's operations in the same order, so its
// output and state are bit for bit those of its scalar section, at half the arithmetic instructions.
// Only where vector lanes exist (QM_VECTOR_LANES); elsewhere the callers keep their scalar loops.
#include "rack/dsp/Biquad.h"
#include "rack/dsp/VectorLanes.h"

#if defined(QM_VECTOR_LANES)
namespace qm {

struct BiquadPair {
    typedef float Float2 __attribute__((vector_size(8)));

    Double2 b0, b1, b2, a1, a2;
    Double2 s1, s2;

    BiquadPair() noexcept = default;
    BiquadPair(const BiquadCoeffs& p, const BiquadCoeffs& q, const BiquadState& sp, const BiquadState& sq) noexcept
        : b0{p.b0, q.b0}, b1{p.b1, q.b1}, b2{p.b2, q.b2}, a1{p.a1, q.a1}, a2{p.a2, q.a2}, s1{sp.s1, sq.s1},
          s2{sp.s2, sq.s2} {}

    // BiquadState::step in each lane.
    Double2 step(Double2 x) noexcept {
        const Double2 y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
    // BiquadState::process in each lane: the output rounded to float (held as doubles).
    Double2 process(Double2 x) noexcept { return __builtin_convertvector(__builtin_convertvector(step(x), Float2), Double2); }

    // Writes the lanes' states back to their sections.
    void store(BiquadState& sp, BiquadState& sq) const noexcept {
        sp.s1 = s1[0];
        sp.s2 = s2[0];
        sq.s1 = s1[1];
        sq.s2 = s2[1];
    }
};

}  // namespace qm
#endif
