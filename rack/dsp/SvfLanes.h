#pragma once
// Four trapezoidal state-variable sections side by side in one float vector, for analysers that run
// several band-passes over the same signal: each lane takes svfStep's operations in the same order,
// so its output and states are bit for bit those of its scalar section.
// Four float lanes exist on every target (NEON intrinsics on 32-bit ARM); the double sums of
// addSquares only where double lanes do (QM_VECTOR_LANES).
#include "rack/dsp/SvfSection.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

// One trapezoidal step of four sections, one to a lane: svfStep's operations in its order, so each
// lane's outputs and states are bit for bit those of its scalar section.
inline void svfStepLanes(Float4 a1, Float4 a2, Float4 a3, Float4& ic1, Float4& ic2, Float4 x, Float4& bp,
                         Float4& lp) noexcept {
    const Float4 d = x - ic2;
    bp = a1 * ic1 + a2 * d;
    lp = ic2 + a2 * ic1 + a3 * d;
    // Doubling as a sum: the same bits as 2 x, and armv7 keeps no constant lane for it in the loop.
    ic1 = (bp + bp) - ic1;
    ic2 = (lp + lp) - ic2;
}

// k x band-pass of four sections: unity gain at each centre.
inline Float4 svfBandPassLanes(Float4 a1, Float4 a2, Float4 a3, Float4 k, Float4& ic1, Float4& ic2,
                               Float4 x) noexcept {
    Float4 bp, lp;
    svfStepLanes(a1, a2, a3, ic1, ic2, x, bp, lp);
    return k * bp;
}

struct SvfLanes {
    // Lanes without a section pass nothing (a1 = 1, the rest 0: bp stays 0).
    Float4 a1 = splat4(1.0f), a2 = splat4(0.0f), a3 = splat4(0.0f), k = splat4(0.0f), ic1 = splat4(0.0f),
           ic2 = splat4(0.0f);

    // Section s's coefficients and states into lane `lane`.
    void load(int lane, const SvfSection& s) noexcept {
        a1[lane] = s.a1;
        a2[lane] = s.a2;
        a3[lane] = s.a3;
        k[lane] = s.k;
        ic1[lane] = s.ic1;
        ic2[lane] = s.ic2;
    }
    // Lane `lane`'s states back to section s.
    void store(int lane, SvfSection& s) const noexcept {
        s.ic1 = ic1[lane];
        s.ic2 = ic2[lane];
    }
    // One step of every lane with its band- and low-pass outputs.
    void step(Float4 x, Float4& bp, Float4& lp) noexcept { svfStepLanes(a1, a2, a3, ic1, ic2, x, bp, lp); }
    // k x bp of every lane: a band-pass with unity gain at its centre.
    Float4 bandPass(Float4 x) noexcept { return svfBandPassLanes(a1, a2, a3, k, ic1, ic2, x); }
};

#if defined(QM_VECTOR_LANES)
// Each lane squared in double and added to sums[0..3] in lane order: what `sum += double(y) * y` does.
inline void addSquares(Double2& low, Double2& high, Float4 y) noexcept {
    const Double2 lo = widenLow(y);
    const Double2 hi = widenHigh(y);
    low += lo * lo;
    high += hi * hi;
}
#endif

}  // namespace qm
