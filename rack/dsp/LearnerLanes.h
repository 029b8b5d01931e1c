#pragma once
// Multiply-adds for the learners' float lanes, whose results are only stored statistics (levels kept
// in 1 dB histogram bins or read as smoothed means, never audio): one instruction on both ARM
// targets. AArch64 fuses them, one rounding where the plain form rounds twice, which moves a learned
// level by far less than its resolution. armv7's NEON multiply-accumulate rounds the product and the
// sum as the plain form does (the same bits); other targets take the plain form. Nothing on an audio
// path uses these: a module's output stays the bits of the plain form.
#include "rack/dsp/MulAddLanes.h"
#include "rack/dsp/SvfLanes.h"
#include "rack/dsp/VectorLanes.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace qm {

#if defined(__aarch64__)
// The learners' lanes round apart from their scalar forms here (tests allow for it).
#define QM_FUSED_LEARNERS 1
#endif

// a + b c.
inline Float4 learnMulAdd(Float4 a, Float4 b, Float4 c) noexcept { return mulAddLanes(a, b, c); }

// a - b c.
inline Float4 learnMulSub(Float4 a, Float4 b, Float4 c) noexcept { return mulSubLanes(a, b, c); }

#if defined(QM_VECTOR_LANES)
inline Double2 learnMulAdd(Double2 a, Double2 b, Double2 c) noexcept {
#if defined(__aarch64__)
    return vfmaq_f64(a, b, c);
#else
    return a + b * c;
#endif
}
inline Double2 learnMulSub(Double2 a, Double2 b, Double2 c) noexcept {
#if defined(__aarch64__)
    return vfmsq_f64(a, b, c);
#else
    return a - b * c;
#endif
}
#endif

// The scalar forms (armv7's VFP fused forms cost as much as the pair: the plain form there).
inline float learnMulAdd(float a, float b, float c) noexcept {
#if defined(__aarch64__)
    return __builtin_fmaf(b, c, a);
#else
    return a + b * c;
#endif
}
inline float learnMulSub(float a, float b, float c) noexcept {
#if defined(__aarch64__)
    return __builtin_fmaf(-b, c, a);
#else
    return a - b * c;
#endif
}
inline double learnMulAdd(double a, double b, double c) noexcept {
#if defined(__aarch64__)
    return __builtin_fma(b, c, a);
#else
    return a + b * c;
#endif
}
inline double learnMulSub(double a, double b, double c) noexcept {
#if defined(__aarch64__)
    return __builtin_fma(-b, c, a);
#else
    return a - b * c;
#endif
}

// A smoothed power's step m + (y y - m) s, written m - (m - y y) s: the same bits unfused (the two
// differences are each other's negation exactly), two instructions where the plain form takes four.
inline Float4 learnPowerStep(Float4 m, Float4 y, Float4 s) noexcept { return learnMulSub(m, learnMulSub(m, y, y), s); }
inline float learnPowerStep(float m, float y, float s) noexcept { return learnMulSub(m, learnMulSub(m, y, y), s); }

// svfStepLanes with its multiply-adds as above (the same bits unfused).
inline void svfStepLanesLearn(Float4 a1, Float4 a2, Float4 a3, Float4& ic1, Float4& ic2, Float4 x, Float4& bp,
                              Float4& lp) noexcept {
    const Float4 d = x - ic2;
    bp = learnMulAdd(a1 * ic1, a2, d);
    lp = learnMulAdd(learnMulAdd(ic2, a2, ic1), a3, d);
    ic1 = (bp + bp) - ic1;
    ic2 = (lp + lp) - ic2;
}

// k x band-pass of four sections (svfBandPassLanes) with the learners' multiply-adds.
inline Float4 svfBandPassLanesLearn(SvfLanes& s, Float4 x) noexcept {
    Float4 bp, lp;
    svfStepLanesLearn(s.a1, s.a2, s.a3, s.ic1, s.ic2, x, bp, lp);
    return s.k * bp;
}

#if defined(QM_FUSED_LEARNERS)
// Four sections' coefficients a1..a3 doubled (exactly) and k halved, for svfStepTwice.
struct SvfTwice {
    Float4 a1, a2, a3, halfK;
    explicit SvfTwice(const SvfLanes& s) noexcept : SvfTwice(s.a1, s.a2, s.a3, s.k) {}
    SvfTwice(Float4 a1, Float4 a2, Float4 a3, Float4 k) noexcept
        : a1(a1 + a1), a2(a2 + a2), a3(a3 + a3), halfK(k * 0.5f) {}
};

// svfStepLanes for a learner that reads only the band-pass: it returns 2 bp, and the states step as
// ic1' = 2 bp - ic1, ic2' = ic2 + 2 a2 ic1 + 2 a3 d (= 2 lp - ic2), each multiply-add fused and
// in place: six instructions where the plain step takes twelve.
inline Float4 svfBandPassTwice(const SvfTwice& c, Float4& ic1, Float4& ic2, Float4 x) noexcept {
    const Float4 d = x - ic2;
    const Float4 bp2 = learnMulAdd(c.a1 * ic1, c.a2, d);
    ic2 = learnMulAdd(learnMulAdd(ic2, c.a2, ic1), c.a3, d);
    ic1 = bp2 - ic1;
    return bp2;
}

// svfBandPassTwice with the low-pass too, as 2 lp.
inline void svfStepTwice(const SvfTwice& c, Float4& ic1, Float4& ic2, Float4 x, Float4& bp2, Float4& lp2) noexcept {
    const Float4 d = x - ic2;
    bp2 = learnMulAdd(c.a1 * ic1, c.a2, d);
    lp2 = learnMulAdd(learnMulAdd(ic2 + ic2, c.a2, ic1), c.a3, d);
    ic1 = bp2 - ic1;
    ic2 = lp2 - ic2;
}
#endif

// biquadStep with the learners' multiply-adds, for float lanes, double lanes or a double (the same
// bits unfused; fused, the state's sum takes one rounding fewer too).
template <class C, class V>
inline V biquadStepLearn(const C& c, V& s1, V& s2, V x) noexcept {
    const V y = learnMulAdd(s1, c.b0, x);
#if defined(QM_FUSED_LEARNERS)
    s1 = learnMulSub(learnMulAdd(s2, c.b1, x), c.a1, y);
#else
    s1 = learnMulSub(c.b1 * x, c.a1, y) + s2;
#endif
    s2 = learnMulSub(c.b2 * x, c.a2, y);
    return y;
}

}  // namespace qm
