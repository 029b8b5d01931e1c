#pragma once
// Sections in series over one or two channels, in place, run sample by sample with every section's
// state held in registers and each section one sample behind the one before it, so the sections of a
// step are independent work for the pipeline. Each sample meets the same double operations as
// BiquadState::processBounded applied section after section: the result is bit for bit that of
// running the sections one at a time over the block. Two channels run as one pair of doubles where
// the target has exact IEEE double vectors (x86_64, arm64); elsewhere as two scalars. On those targets one
// channel of two or three sections runs its sections in pairs of lanes instead (runMonoPairs).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/VectorLanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace qm {

namespace cascade_detail {

constexpr double kFloatMax = 3.4028234663852886e38;

#if defined(QM_VECTOR_LANES)
using DoublePair = Double2;

#if defined(__aarch64__)
// Lane loads and stores with one widening or narrowing for both (GCC converts the generic forms lane
// by lane).
inline DoublePair loadFrame(DoublePair, float* const* x, int i) noexcept {
    return vcvt_f64_f32(vld1_lane_f32(x[1] + i, vld1_dup_f32(x[0] + i), 1));
}
inline void storeFrame(DoublePair y, float* const* x, int i) noexcept {
    const float32x2_t f = vcvt_f32_f64(y);
    vst1_lane_f32(x[0] + i, f, 0);
    vst1_lane_f32(x[1] + i, f, 1);
}
#else
inline DoublePair loadFrame(DoublePair, float* const* x, int i) noexcept {
    return DoublePair{static_cast<double>(x[0][i]), static_cast<double>(x[1][i])};
}
inline void storeFrame(DoublePair y, float* const* x, int i) noexcept {
    x[0][i] = static_cast<float>(y[0]);
    x[1][i] = static_cast<float>(y[1]);
}
#endif
// toStorableFloat on each lane, widened back to double (exact): the next section's input.
inline DoublePair roundBounded(DoublePair y) noexcept {
    const DoublePair hi = {kFloatMax, kFloatMax}, lo = -hi;
#if defined(__SSE2__)
    // minpd(a, b) is a < b ? a : b and maxpd(a, b) a > b ? a : b: NaN passes both, as in the scalar form.
    y = _mm_max_pd(lo, _mm_min_pd(hi, y));
#elif defined(__aarch64__)
    // fmin / fmax return a NaN operand, so NaN passes both; one instruction each where the selects take
    // two. The rounding as fcvtn + fcvtl: GCC widens the generic form lane by lane through scalar moves.
    return vcvt_f64_f32(vcvt_f32_f64(vmaxq_f64(vminq_f64(y, hi), lo)));
#else
    y = y > hi ? hi : y;  // NaN passes both
    y = y < lo ? lo : y;
#endif
    return roundToFloat(y);
}
#else
struct DoublePair {
    double l, r;
};
inline DoublePair operator+(DoublePair a, DoublePair b) noexcept { return {a.l + b.l, a.r + b.r}; }
inline DoublePair operator-(DoublePair a, DoublePair b) noexcept { return {a.l - b.l, a.r - b.r}; }
inline DoublePair operator*(DoublePair a, DoublePair b) noexcept { return {a.l * b.l, a.r * b.r}; }
inline DoublePair loadFrame(DoublePair, float* const* x, int i) noexcept {
    return {static_cast<double>(x[0][i]), static_cast<double>(x[1][i])};
}
inline void storeFrame(DoublePair y, float* const* x, int i) noexcept {
    x[0][i] = static_cast<float>(y.l);
    x[1][i] = static_cast<float>(y.r);
}
inline DoublePair roundBounded(DoublePair y) noexcept { return {toStorableFloat(y.l), toStorableFloat(y.r)}; }
#endif

inline double loadFrame(double, float* const* x, int i) noexcept { return x[0][i]; }
inline void storeFrame(double y, float* const* x, int i) noexcept { x[0][i] = static_cast<float>(y); }
inline double roundBounded(double y) noexcept { return toStorableFloat(y); }

// Lane state and coefficients in and out of the lanes' sections (lane 0's from p, lane 1's from q).
inline void getState(const BiquadState& p, const BiquadState&, double& s1, double& s2) noexcept { s1 = p.s1, s2 = p.s2; }
inline void putState(BiquadState& p, BiquadState&, double s1, double s2) noexcept { p.s1 = s1, p.s2 = s2; }
inline double lanes(double, double p, double) noexcept { return p; }
#if defined(QM_VECTOR_LANES)
inline void getState(const BiquadState& p, const BiquadState& q, DoublePair& s1, DoublePair& s2) noexcept {
    s1 = DoublePair{p.s1, q.s1};
    s2 = DoublePair{p.s2, q.s2};
}
inline void putState(BiquadState& p, BiquadState& q, DoublePair s1, DoublePair s2) noexcept {
    p.s1 = s1[0], q.s1 = s1[1];
    p.s2 = s2[0], q.s2 = s2[1];
}
inline DoublePair lanes(DoublePair, double p, double q) noexcept { return DoublePair{p, q}; }
#else
inline void getState(const BiquadState& p, const BiquadState& q, DoublePair& s1, DoublePair& s2) noexcept {
    s1 = {p.s1, q.s1};
    s2 = {p.s2, q.s2};
}
inline void putState(BiquadState& p, BiquadState& q, DoublePair s1, DoublePair s2) noexcept {
    p.s1 = s1.l, q.s1 = s1.r;
    p.s2 = s2.l, q.s2 = s2.r;
}
inline DoublePair lanes(DoublePair, double p, double q) noexcept { return {p, q}; }
#endif

// Where each lane's sections come from: lane 0 runs coeffs[0][j] with states[0][j][0], lane 1
// coeffs[1][j] with states[1][j][second] (a mono run has lane 0 only; a stereo one finds the second
// channel's state next to the first's).
struct LaneSections {
    const BiquadCoeffs* const* coeffs[2];
    BiquadState* const* states[2];
    int second;

    LaneSections advanced(int by) const noexcept {
        return {{coeffs[0] + by, coeffs[1] + by}, {states[0] + by, states[1] + by}, second};
    }
};

#if defined(__arm__) && !defined(__aarch64__)
#define QM_CASCADE_UNBOUNDED_FIRST 1
// The rounding to float alone, without the bound (see runBounded below).
inline double roundUnbounded(double y) noexcept { return static_cast<double>(static_cast<float>(y)); }
inline DoublePair roundUnbounded(DoublePair y) noexcept { return {roundUnbounded(y.l), roundUnbounded(y.r)}; }
#endif

template <class V, int K, bool Bounded = true>
struct Sections {
    BiquadLanes<V> c[K];
    V s1[K], s2[K];

    // Section j's step with processBounded's rounding (or, unbounded, the rounding to float alone).
    V run(int j, V u) noexcept {
#if defined(QM_CASCADE_UNBOUNDED_FIRST)
        if constexpr (!Bounded) return biquadStep(c[j], s1[j], s2[j], u, [](V y) { return roundUnbounded(y); });
#endif
        return biquadStep(c[j], s1[j], s2[j], u, [](V y) { return roundBounded(y); });
    }
};

template <class V, int K, bool Bounded = true>
void runSections(const LaneSections& sections, float* const* x, int n) noexcept {
    Sections<V, K, Bounded> q;
    for (int j = 0; j < K; ++j) {
        const BiquadCoeffs& c = *sections.coeffs[0][j];
        const BiquadCoeffs& d = *sections.coeffs[1][j];
        q.c[j] = {lanes(V{}, c.b0, d.b0), lanes(V{}, c.b1, d.b1), lanes(V{}, c.b2, d.b2), lanes(V{}, c.a1, d.a1),
                  lanes(V{}, c.a2, d.a2)};
        getState(sections.states[0][j][0], sections.states[1][j][sections.second], q.s1[j], q.s2[j]);
    }
    if (n < K) {
        for (int i = 0; i < n; ++i) {
            V u = loadFrame(V{}, x, i);
#pragma GCC unroll 8
            for (int j = 0; j < K; ++j) u = q.run(j, u);
            storeFrame(u, x, i);
        }
    } else {
        // Skewed: at step t section j takes sample t - j, so the sections of one step do not wait on
        // each other (section j's input is what section j - 1 gave one step earlier). Each section still
        // sees its samples in order. pending[j] is section j's next input; within a step the sections
        // run from the last to the first, so each reads its input before it is replaced.
        V pending[K];
#pragma GCC unroll 8
        for (int t = 0; t < K - 1; ++t) {  // filling: sections 0..t
            pending[0] = loadFrame(V{}, x, t);
#pragma GCC unroll 8
            for (int j = K - 1; j >= 0; --j)
                if (j <= t) pending[j + 1 < K ? j + 1 : 0] = q.run(j, pending[j]);
        }
        for (int t = K - 1; t < n; ++t) {
            pending[0] = loadFrame(V{}, x, t);
            storeFrame(q.run(K - 1, pending[K - 1]), x, t - (K - 1));
#pragma GCC unroll 8
            for (int j = K - 2; j >= 0; --j) pending[j + 1] = q.run(j, pending[j]);
        }
#pragma GCC unroll 8
        for (int e = 1; e < K; ++e) {  // draining: sections e..K-1
            storeFrame(q.run(K - 1, pending[K - 1]), x, n - 1 + e - (K - 1));
#pragma GCC unroll 8
            for (int j = K - 2; j >= e; --j) pending[j + 1] = q.run(j, pending[j]);
        }
    }
    for (int j = 0; j < K; ++j) putState(sections.states[0][j][0], sections.states[1][j][sections.second], q.s1[j], q.s2[j]);
}

#if defined(QM_CASCADE_UNBOUNDED_FIRST)
// 32-bit ARM tests each bound in VFP through the status register, about a third of a section's step.
// (AArch64's two lane-wise bounds are a seventh of a step: there the copies and checks cost more.)
// The sections run first without the bounds, which gives the same bits as long as no bound would
// have acted, and whether one would have shows afterwards: a section fed +-inf (a rounded output past
// the float range) ends the run with a state that is not finite (0 x inf and inf - inf are NaN, and
// no step brings a state back to finite), and the last section's overflow is an output of +-inf. Only
// then, or when a state was not finite to begin with, do the sections run again, bounded, from the
// saved states and input.
constexpr int kUnboundedPiece = 64;

inline bool finiteState(const BiquadState& s) noexcept { return std::isfinite(s.s1) && std::isfinite(s.s2); }

template <class V>
constexpr int laneCount() noexcept {
    return std::is_same_v<V, double> ? 1 : 2;
}

template <class V, int K>
void runBounded(const LaneSections& sections, float* const* x, int n) noexcept {
    constexpr int kLanes = laneCount<V>();
    BiquadState* lane[kLanes][K];
    bool finite = true;
    for (int j = 0; j < K; ++j) {
        lane[0][j] = &sections.states[0][j][0];
        if constexpr (kLanes > 1) lane[1][j] = &sections.states[1][j][sections.second];
        for (int c = 0; c < kLanes; ++c) finite = finite && finiteState(*lane[c][j]);
    }
    if (!finite) {
        runSections<V, K>(sections, x, n);
        return;
    }
    for (int from = 0; from < n; from += kUnboundedPiece) {
        const int m = n - from < kUnboundedPiece ? n - from : kUnboundedPiece;
        float* piece[2] = {x[0] + from, kLanes > 1 ? x[1] + from : nullptr};
        float input[kLanes][kUnboundedPiece];
        BiquadState saved[kLanes][K];
        for (int c = 0; c < kLanes; ++c) {
            std::memcpy(input[c], piece[c], sizeof(float) * static_cast<std::size_t>(m));
            for (int j = 0; j < K; ++j) saved[c][j] = *lane[c][j];
        }
        runSections<V, K, false>(sections, piece, m);
        // Magnitude bits at or over inf's: an output of +-inf (or NaN).
        std::uint32_t top = 0;
        for (int c = 0; c < kLanes; ++c)
            for (int k = 0; k < m; ++k) top = std::max(top, std::bit_cast<std::uint32_t>(piece[c][k]) & 0x7FFFFFFFu);
        bool fine = top < 0x7F800000u;
        for (int j = 0; j < K; ++j)
            for (int c = 0; c < kLanes; ++c) fine = fine && finiteState(*lane[c][j]);
        if (fine) continue;
        for (int c = 0; c < kLanes; ++c) {
            std::memcpy(piece[c], input[c], sizeof(float) * static_cast<std::size_t>(m));
            for (int j = 0; j < K; ++j) *lane[c][j] = saved[c][j];
        }
        runSections<V, K>(sections, piece, m);
    }
}
#else
template <class V, int K>
void runBounded(const LaneSections& sections, float* const* x, int n) noexcept {
    runSections<V, K>(sections, x, n);
}
#endif

#if defined(QM_VECTOR_LANES)
// One channel's K sections (2 or 3) as pairs of lanes, n >= L (K - 1): pair m runs sections 2m and
// 2m + 1 (an odd K leaves the last pair's second lane idle). Each section is L samples behind the
// one before it (at step t section j takes sample t - L j): with a lag of one, each step's vector
// would wait on the previous step's rounding and shuffle, a longer chain than a section's own
// recurrence (two still left it a little longer); with three the pairs run at the recurrence's pace
// with half the arithmetic instructions. The first and last L (K - 1) steps, where some sections
// have no sample, run section by section.
constexpr int kMonoLag = 3;

template <int K, int L = kMonoLag>
void runMonoPairs(const LaneSections& sections, float* x, int n) noexcept {
    constexpr int kPairs = (K + 1) / 2, kLag = L * (K - 1);
    const auto bounded = [](double y) { return static_cast<double>(toStorableFloat(y)); };
    BiquadCoeffs c[K];
    double s1[K], s2[K];
    double back[L][K] = {};  // back[k][j]: section j's output L - k steps back
    for (int j = 0; j < K; ++j) {
        c[j] = *sections.coeffs[0][j];
        s1[j] = sections.states[0][j][0].s1, s2[j] = sections.states[0][j][0].s2;
    }
    // Step t of sections first..K-1, each only where it has a sample (t - L j in 0..n); section j's
    // input is section j - 1's output L steps back.
    const auto scalarStep = [&](int t, int first) {
        double r[K] = {};
#pragma GCC unroll 8
        for (int j = 0; j < K; ++j) {
            if (j < first || t < L * j) continue;
            r[j] = biquadStep(c[j], s1[j], s2[j], j == 0 ? static_cast<double>(x[t]) : back[0][j - 1], bounded);
        }
#pragma GCC unroll 8
        for (int j = 0; j < K; ++j) {
#pragma GCC unroll 4
            for (int k = 0; k + 1 < L; ++k) back[k][j] = back[k + 1][j];
            back[L - 1][j] = r[j];
        }
        if (t >= kLag) x[t - kLag] = static_cast<float>(r[K - 1]);
    };
#pragma GCC unroll 12
    for (int t = 0; t < kLag; ++t) scalarStep(t, 0);
    if (n > kLag) {
        const BiquadCoeffs idle{0.0, 0.0, 0.0, 0.0, 0.0};
        BiquadLanes<Double2> lanes[kPairs];
        Double2 v1[kPairs], v2[kPairs], vBack[L][kPairs];
        const auto second = [&](const double* a, int m) { return 2 * m + 1 < K ? a[2 * m + 1] : 0.0; };
        for (int m = 0; m < kPairs; ++m) {
            lanes[m] = pairLanes(c[2 * m], 2 * m + 1 < K ? c[2 * m + 1] : idle);
            v1[m] = Double2{s1[2 * m], second(s1, m)}, v2[m] = Double2{s2[2 * m], second(s2, m)};
            for (int k = 0; k < L; ++k) vBack[k][m] = Double2{back[k][2 * m], second(back[k], m)};
        }
        for (int t = kLag; t < n; ++t) {
            Double2 r[kPairs];
#pragma GCC unroll 8
            for (int m = 0; m < kPairs; ++m) {
                const Double2 u = m == 0 ? Double2{static_cast<double>(x[t]), vBack[0][0][0]}
                                         : Double2{vBack[0][m - 1][1], vBack[0][m][0]};
                r[m] = biquadStep(lanes[m], v1[m], v2[m], u, [](Double2 y) { return roundBounded(y); });
            }
#pragma GCC unroll 8
            for (int m = 0; m < kPairs; ++m) {
#pragma GCC unroll 4
                for (int k = 0; k + 1 < L; ++k) vBack[k][m] = vBack[k + 1][m];
                vBack[L - 1][m] = r[m];
            }
            x[t - kLag] = static_cast<float>(r[kPairs - 1][(K - 1) % 2]);
        }
        for (int j = 0; j < K; ++j) {
            s1[j] = v1[j / 2][j % 2], s2[j] = v2[j / 2][j % 2];
            for (int k = 0; k < L; ++k) back[k][j] = vBack[k][j / 2][j % 2];
        }
    }
#pragma GCC unroll 12
    for (int e = 0; e < kLag; ++e) scalarStep(n + e, e / L + 1);
    for (int j = 0; j < K; ++j) sections.states[0][j][0].s1 = s1[j], sections.states[0][j][0].s2 = s2[j];
}
#endif

// A mono group as pairs of lanes where it has the samples for them; otherwise section lanes as they come.
template <class V, int K>
void runGroup(const LaneSections& sections, float* const* x, int n) noexcept {
#if defined(QM_VECTOR_LANES)
    if constexpr (std::is_same_v<V, double> && K <= 3) {  // four to six measured no faster as pairs
        if (n >= kMonoLag * (K - 1)) {
            runMonoPairs<K>(sections, x[0], n);
            return;
        }
    }
#endif
    runBounded<V, K>(sections, x, n);
}

template <class V>
void runBoundedGroups(int count, LaneSections sections, float* const* x, int n) noexcept {
    // Each group keeps its sections' coefficients and states in registers over the block. ARM's
    // arithmetic takes no memory operands: six sections there spill to the stack every step, while
    // three fit its registers and cost one more pass over the block.
#if defined(__arm__) || defined(__aarch64__)
    constexpr int kGroup = 3;
#else
    constexpr int kGroup = 6;
#endif
    for (; count > 0; count -= kGroup, sections = sections.advanced(kGroup)) {
        switch (count < kGroup ? count : kGroup) {
            case 1: runBounded<V, 1>(sections, x, n); break;
            case 2: runGroup<V, 2>(sections, x, n); break;
            case 3: runGroup<V, 3>(sections, x, n); break;
            case 4: runGroup<V, 4>(sections, x, n); break;
            case 5: runGroup<V, 5>(sections, x, n); break;
            default: runGroup<V, 6>(sections, x, n); break;
        }
    }
}

}  // namespace cascade_detail

// Sections coeffs[0..count) in series, in place over channels x[0..channels) (1 or 2) for n samples;
// states[j] points at section j's states, one per channel. Same bits as, for each section in turn
// and each channel, x[i] = states[j][c].processBounded(*coeffs[j], x[i]) over the block.
inline void processBoundedCascade(int count, const BiquadCoeffs* const* coeffs, BiquadState* const* states,
                                  float* const* x, int channels, int n) noexcept {
    if (channels >= 2)
        cascade_detail::runBoundedGroups<cascade_detail::DoublePair>(count, {{coeffs, coeffs}, {states, states}, 1}, x, n);
    else
        cascade_detail::runBoundedGroups<double>(count, {{coeffs, coeffs}, {states, states}, 0}, x, n);
}

// Two mono streams through sections of their own, as many on each: x[0] through coeffs[0][0..count)
// with states[0][..], x[1] through coeffs[1][..] with states[1][..], in place, as the two lanes of one
// run. Each stream gets the bits of its own processBoundedCascade.
inline void processBoundedCascadePair(int count, const BiquadCoeffs* const* const* coeffs,
                                      BiquadState* const* const* states, float* const* x, int n) noexcept {
    cascade_detail::runBoundedGroups<cascade_detail::DoublePair>(count, {{coeffs[0], coeffs[1]}, {states[0], states[1]}, 0},
                                                                 x, n);
}

}  // namespace qm

#undef QM_CASCADE_UNBOUNDED_FIRST
