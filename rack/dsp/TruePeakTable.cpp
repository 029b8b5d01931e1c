#include "rack/dsp/TruePeakTable.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>
#include <utility>

#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/VectorLanes.h"
#include "rack/dsp/WideClones.h"

namespace qm {

namespace {

// Modified Bessel function of the first kind, order 0: 1 + sum_k ((y/2)^k / k!)^2 for k = 1..39,
// each term the previous one times (y / (2k))^2.
double besselI0(double y) noexcept {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        const double r = y / (2.0 * k);
        term *= r * r;
        sum += term;
    }
    return sum;
}

// One interpolator row: taps[j] = sinc(a / phases) x I0(beta sqrt(1 - (a / halfSpan)^2)) / I0(beta)
// with a = row + phases j - halfSpan, normalised to sum 1 so a constant passes unchanged.
template <int kTaps>
void designRow(float (&taps)[kTaps], int row, int phases, double beta) noexcept {
    const int halfSpan = phases * kTaps / 2;
    const double norm = besselI0(beta);
    double raw[kTaps];
    double sum = 0.0;
    for (int j = 0; j < kTaps; ++j) {
        const int a = row + phases * j - halfSpan;  // never 0: row is 1 .. phases - 1
        const double x = double(a) / phases;
        const double r = double(a) / halfSpan;
        const double window = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        raw[j] = std::sin(std::numbers::pi * x) / (std::numbers::pi * x) * window;
        sum += raw[j];
    }
    for (int j = 0; j < kTaps; ++j) taps[j] = static_cast<float>(raw[j] / sum);
}

template <int kTaps>
float absSum(const float (&taps)[kTaps]) noexcept {
    float s = 0.0f;
    for (float t : taps) s += std::fabs(t);
    return s;
}

}  // namespace

void TruePeakTable::build() noexcept {
    maxGain = 1.0f;
    for (int i = 1; i <= 7; ++i) designRow(taps8[i - 1], i, 8, 8.0);
    for (int i = 1; i <= 3; ++i) designRow(taps4[i - 1], i, 4, 7.0);
    float largest = 1.0f;
    for (const auto& row : taps8) largest = std::max(largest, absSum(row));
    for (const auto& row : taps4) largest = std::max(largest, absSum(row));
    maxGain = 1.01f * largest;
    for (int j = 0; j < 24; ++j)
        for (int r = 0; r < 8; ++r) lanes8[j][r] = r < 7 ? taps8[r][j] : 0.0f;
    for (int j = 0; j < 12; ++j)
        for (int r = 0; r < 4; ++r) lanes4[j][r] = r < 3 ? taps4[r][j] : 0.0f;
}

// Never destroyed (no destructor), so the workers of an instance a host never closed can still read
// it while the process exits.
static_assert(std::is_trivially_destructible_v<TruePeakTable>);

const TruePeakTable& TruePeakTable::instance() noexcept {
    static const TruePeakTable table = [] {
        TruePeakTable t;
        t.build();
        return t;
    }();
    return table;
}

namespace {

// Four phases side by side: NEON on both ARM targets, SSE on x86. Each lane sums its row's taps in the
// row's own order, so the estimate does not depend on the lane width.
using PhaseLanes = Float4;

inline PhaseLanes loadPhases(const float* p) noexcept { return loadLanes<PhaseLanes>(p); }

inline float largestMagnitude(PhaseLanes a, PhaseLanes b, int lanes, float from) noexcept {
    for (int r = 0; r < lanes; ++r) from = std::max(from, std::max(std::fabs(a[r]), std::fabs(b[r])));
    return from;
}

// The quarter- and eighth-phase estimate from the 24 newest frames, newest first (x[j] the frame j
// back), c the centre frame's magnitude: what truePeak8x returns once its first early exit failed.
float interpolatedPeak(const TruePeakTable& table, const float* xl, const float* xr, float c, float bound) noexcept {
    // Quarter-period phases from the 12 frames around the centre (6 .. 17 back).
    PhaseLanes ql = {}, qr = {};
    for (int j = 0; j < 12; ++j) {
        const PhaseLanes t = loadPhases(table.lanes4[j]);
        ql += t * xl[6 + j];
        qr += t * xr[6 + j];
    }
    const float q = largestMagnitude(ql, qr, 3, c);
    // 26 % headroom covers what the eighth phases can add over the quarter phases.
    if (bound > 0.0f && 1.26f * q < bound) return q;

    PhaseLanes yl0 = {}, yl1 = {}, yr0 = {}, yr1 = {};
    for (int j = 0; j < 24; ++j) {
        const PhaseLanes t0 = loadPhases(table.lanes8[j]), t1 = loadPhases(table.lanes8[j] + 4);
        const float a = xl[j], b = xr[j];
        yl0 += t0 * a;
        yl1 += t1 * a;
        yr0 += t0 * b;
        yr1 += t1 * b;
    }
    return largestMagnitude(yl1, yr1, 3, largestMagnitude(yl0, yr0, 4, q));
}

// A frame's magnitude as truePeak8x's early exit folds it: std::max(m, std::max(|l|, |r|)) with m >= 0
// skips a NaN pair maximum (a NaN left), which a 0 here leaves out of any maximum alike, in any order.
inline float foldedMagnitude(float l, float r) noexcept {
    const float v = std::max(std::fabs(l), std::fabs(r));
    return v == v ? v : 0.0f;
}

}  // namespace

float truePeak8x(TruePeakState& s, float left, float right, float bound) noexcept {
    const TruePeakTable& table = TruePeakTable::instance();
    const int k = s.index;
    s.left[k] = left;
    s.right[k] = right;
    s.index = (k + 1) & 31;

    // The 24 newest frames in order, newest first: x[j] is the frame j back.
    float xl[24], xr[24];
    for (int j = 0; j < 24; ++j) {
        xl[j] = s.left[(k - j) & 31];
        xr[j] = s.right[(k - j) & 31];
    }
    const float c = std::max(std::fabs(xl[kTruePeakDelayFrames]), std::fabs(xr[kTruePeakDelayFrames]));

    if (bound > 0.0f) {
        float m = 0.0f;
        for (int j = 0; j < 24; ++j) m = std::max(m, std::max(std::fabs(xl[j]), std::fabs(xr[j])));
        if (m * table.maxGain < bound) return c;
    }
    return interpolatedPeak(table, xl, xr, c, bound);
}

namespace {

// Frames side by side for the run form: frame t + k in lane k. Each lane repeats the scalar
// estimate's operations on its frame in their order (products, then sums in tap order; maxima as
// std::max), so a frame's value does not depend on the lanes it shares. Lanes<V> holds the operations
// on a vector V of frames.
template <class V>
struct Lanes;

#if defined(__ARM_NEON)
template <>
struct Lanes<float32x4_t> {
    using V = float32x4_t;
    static constexpr int kWidth = 4;
    static V load(const float* p) noexcept { return vld1q_f32(p); }
    static void store(float* p, V v) noexcept { vst1q_f32(p, v); }
    static V splat(float x) noexcept { return vdupq_n_f32(x); }
    static V plus(V a, V b) noexcept { return vaddq_f32(a, b); }
    static V times(V a, float b) noexcept { return vmulq_n_f32(a, b); }
    static V magnitudes(V a) noexcept { return vabsq_f32(a); }
    // std::max(a, b) in each lane: a unless a < b (a NaN on either side keeps a).
    static V max(V a, V b) noexcept { return vbslq_f32(neonGreater(b, a), b, a); }
    // The maximum of values that hold no NaN.
    static V plainMax(V a, V b) noexcept { return vmaxq_f32(a, b); }
    // a NaN as 0.
    static V nanAsZero(V a) noexcept { return vbslq_f32(neonGreaterOrEqual(a, a), a, vdupq_n_f32(0.0f)); }
    // Lanes where a < b (false for NaN), as a mask of bits.
    static unsigned lessBits(V a, V b) noexcept {
        const uint32x4_t m = vandq_u32(neonGreater(b, a), uint32x4_t{1u, 2u, 4u, 8u});
        const uint32x2_t h = vorr_u32(vget_low_u32(m), vget_high_u32(m));
        return vget_lane_u32(vorr_u32(h, vrev64_u32(h)), 0);
    }
    // v times row r's tap, t the taps of one position for every row: a product by lane.
    template <int r>
    static V product(V v, const float* t) noexcept {
        return vmulq_lane_f32(v, vld1_f32(t + (r & ~1)), r & 1);
    }
};
using Frames4 = float32x4_t;
#else
template <class V, class Mask, class Bits>
struct GnuLanes {
    static constexpr int kWidth = static_cast<int>(sizeof(V) / sizeof(float));
    static V load(const float* p) noexcept {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(float* p, V v) noexcept { std::memcpy(p, &v, sizeof v); }
    static V splat(float x) noexcept { return V{} + x; }
    static V plus(V a, V b) noexcept { return a + b; }
    static V times(V a, float b) noexcept { return a * b; }
    static V magnitudes(V a) noexcept { return std::bit_cast<V>(std::bit_cast<Bits>(a) & 0x7FFFFFFFu); }
    static V max(V a, V b) noexcept { return a < b ? b : a; }
    static V plainMax(V a, V b) noexcept { return a < b ? b : a; }
    static V nanAsZero(V a) noexcept { return a == a ? a : V{}; }
    static unsigned lessBits(V a, V b) noexcept {
        const Mask m = a < b;
        unsigned bits = 0;
        for (int i = 0; i < kWidth; ++i) bits |= static_cast<unsigned>(m[i] & 1) << i;
        return bits;
    }
    template <int r>
    static V product(V v, const float* t) noexcept {
        return v * t[r];
    }
};
typedef std::int32_t Mask4 __attribute__((vector_size(16)));
typedef std::uint32_t Bits4 __attribute__((vector_size(16)));
template <>
struct Lanes<Float4> : GnuLanes<Float4, Mask4, Bits4> {};
using Frames4 = Float4;
#endif

// Rows of taps applied to the frames: acc[r] = sum over j of tap[r][j] x frame[j], j in order. x(j)
// gives the frames' sample j of the window; row r's tap j is lanes[j][r].
template <class V, int kRows, int kTaps, int kWidth, class Read>
inline __attribute__((always_inline)) void applyRows(const float (&lanes)[kTaps][kWidth], Read x, V (&acc)[kRows]) noexcept {
    using L = Lanes<V>;
    [&]<int... r>(std::integer_sequence<int, r...>) {
        {
            const V v = x(0);
            ((acc[r] = L::template product<r>(v, lanes[0])), ...);
        }
        for (int j = 1; j < kTaps; ++j) {
            const V v = x(j);
            ((acc[r] = L::plus(acc[r], L::template product<r>(v, lanes[j]))), ...);
        }
    }(std::make_integer_sequence<int, kRows>{});
}

// The estimate's maximum over rows, as largestMagnitude folds it: from = max(from, max(|l|, |r|)).
template <class V, int kRows>
inline V foldRows(const V (&l)[kRows], const V (&r)[kRows], V from) noexcept {
    using L = Lanes<V>;
    for (int i = 0; i < kRows; ++i) from = L::max(from, L::max(L::magnitudes(l[i]), L::magnitudes(r[i])));
    return from;
}

// The estimates of a run's frames (n of them) from its history h (frame t's window h[t .. t + 23]),
// the centre frames' magnitudes and the frames that take them (bits of early), kWidth frames at a
// time: the quarter phases when any of them needs them, the eighth phases when any of those misses
// the quarter-phase exit.
template <class V>
inline __attribute__((always_inline)) void estimateFrames(const TruePeakTable& table, const float* hl, const float* hr,
                                                          const float* centre, std::uint64_t early, int n, float bound,
                                                          float* y) noexcept {
    using L = Lanes<V>;
    constexpr int kW = L::kWidth;
    const std::uint64_t all = n < 64 ? (std::uint64_t(1) << n) - 1 : ~std::uint64_t(0);
    for (int t = 0; t < n; t += kW) {
        const unsigned lanes = static_cast<unsigned>((all >> t) & ((1u << kW) - 1));
        const unsigned needs = lanes & ~static_cast<unsigned>(early >> t);
        if (needs == 0) {
            for (int i = 0; i < kW && t + i < n; ++i) y[t + i] = centre[t + i];
            continue;
        }
        // Quarter-period phases from the 12 frames around the centre (6 .. 17 back).
        V ql[3], qr[3];
        applyRows(table.lanes4, [&](int j) { return L::load(hl + t + 17 - j); }, ql);
        applyRows(table.lanes4, [&](int j) { return L::load(hr + t + 17 - j); }, qr);
        const V q = foldRows(ql, qr, L::load(centre + t));
        // 26 % headroom covers what the eighth phases can add over the quarter phases.
        const unsigned exits = bound > 0.0f ? L::lessBits(L::times(q, 1.26f), L::splat(bound)) : 0u;
        float quarter[kW], eighth[kW];
        L::store(quarter, q);
        if ((needs & ~exits) != 0) {
            V yl[7], yr[7];
            applyRows(table.lanes8, [&](int j) { return L::load(hl + t + 23 - j); }, yl);
            applyRows(table.lanes8, [&](int j) { return L::load(hr + t + 23 - j); }, yr);
            L::store(eighth, foldRows(yl, yr, q));
        }
        for (int i = 0; i < kW && t + i < n; ++i) {
            const unsigned bit = 1u << i;
            y[t + i] = !(needs & bit) ? centre[t + i] : (exits & bit) ? quarter[i] : eighth[i];
        }
    }
}

#if defined(QM_WIDE_VECTORS)
// estimateFrames eight frames a step on processors with 256-bit vectors: the same operations in every
// lane, written out in one function so that no eight-float vector crosses a call.
__attribute__((target("avx"))) void estimateFramesWide(const TruePeakTable& table, const float* hl, const float* hr,
                                                       const float* centre, std::uint64_t early, int n, float bound,
                                                       float* y) noexcept {
    typedef float F8 __attribute__((vector_size(32)));
    typedef std::int32_t M8 __attribute__((vector_size(32)));
    const std::uint64_t all = n < 64 ? (std::uint64_t(1) << n) - 1 : ~std::uint64_t(0);
    const F8 limit = F8{} + bound;
    for (int t = 0; t < n; t += 8) {
        const unsigned lanes = static_cast<unsigned>((all >> t) & 255u);
        const unsigned needs = lanes & ~static_cast<unsigned>(early >> t);
        if (needs == 0) {
            for (int i = 0; i < 8 && t + i < n; ++i) y[t + i] = centre[t + i];
            continue;
        }
        F8 vl, vr, q;
        std::memcpy(&q, centre + t, sizeof q);
        F8 ql[3], qr[3];
        std::memcpy(&vl, hl + t + 17, sizeof vl);
        std::memcpy(&vr, hr + t + 17, sizeof vr);
        for (int r = 0; r < 3; ++r) {
            ql[r] = vl * table.lanes4[0][r];
            qr[r] = vr * table.lanes4[0][r];
        }
        for (int j = 1; j < 12; ++j) {
            std::memcpy(&vl, hl + t + 17 - j, sizeof vl);
            std::memcpy(&vr, hr + t + 17 - j, sizeof vr);
            for (int r = 0; r < 3; ++r) {
                ql[r] = ql[r] + vl * table.lanes4[j][r];
                qr[r] = qr[r] + vr * table.lanes4[j][r];
            }
        }
        for (int r = 0; r < 3; ++r) {
            const F8 a = (F8)((M8)ql[r] & 0x7FFFFFFF);
            const F8 b = (F8)((M8)qr[r] & 0x7FFFFFFF);
            const F8 m = a < b ? b : a;
            q = q < m ? m : q;
        }
        unsigned exits = 0;
        if (bound > 0.0f) {
            const M8 below = q * 1.26f < limit;
            for (int i = 0; i < 8; ++i) exits |= static_cast<unsigned>(below[i] & 1) << i;
        }
        float quarter[8], eighth[8] = {};
        std::memcpy(quarter, &q, sizeof q);
        if ((needs & ~exits) != 0) {
            F8 yl[7], yr[7];
            std::memcpy(&vl, hl + t + 23, sizeof vl);
            std::memcpy(&vr, hr + t + 23, sizeof vr);
            for (int r = 0; r < 7; ++r) {
                yl[r] = vl * table.lanes8[0][r];
                yr[r] = vr * table.lanes8[0][r];
            }
            for (int j = 1; j < 24; ++j) {
                std::memcpy(&vl, hl + t + 23 - j, sizeof vl);
                std::memcpy(&vr, hr + t + 23 - j, sizeof vr);
                for (int r = 0; r < 7; ++r) {
                    yl[r] = yl[r] + vl * table.lanes8[j][r];
                    yr[r] = yr[r] + vr * table.lanes8[j][r];
                }
            }
            F8 m8 = q;
            for (int r = 0; r < 7; ++r) {
                const F8 a = (F8)((M8)yl[r] & 0x7FFFFFFF);
                const F8 b = (F8)((M8)yr[r] & 0x7FFFFFFF);
                const F8 m = a < b ? b : a;
                m8 = m8 < m ? m : m8;
            }
            std::memcpy(eighth, &m8, sizeof m8);
        }
        for (int i = 0; i < 8 && t + i < n; ++i) {
            const unsigned bit = 1u << i;
            y[t + i] = !(needs & bit) ? centre[t + i] : (exits & bit) ? quarter[i] : eighth[i];
        }
    }
}
#endif

}  // namespace

void truePeak8xRun(TruePeakState& s, const float* left, const float* right, int frames, float* out,
                   float bound) noexcept {
    const TruePeakTable& table = TruePeakTable::instance();
    constexpr int kRun = 64;
    constexpr int kBack = 23;  // frames before a run that its windows reach
    // The run's frames after the 23 before them, oldest first: frame t's window is h[t .. t + 23]
    // (x[j], the frame j back, is h[t + 23 - j]). The lanes of a run's last frames may reach past
    // it: eight more frames of zeros, whose values reach no frame of the run.
    constexpr int kPad = 8;
    float hl[kBack + kRun + kPad], hr[kBack + kRun + kPad];
    // Window maxima of the folded magnitudes by doubling: w1 over 2 frames, w2 over 4, w4 over 8.
    // Each pass reads a few values past what the one before it wrote (for lanes past the run): those
    // are set to 0 rather than clearing the arrays on every call.
    float a[kBack + kRun + kPad], w1[kBack + kRun + kPad], w2[kBack + kRun + kPad], w4[kBack + kRun + kPad];
    float centre[kRun + 8];
    for (int from = 0; from < frames; from += kRun) {
        const int n = std::min(kRun, frames - from);
        const int k = s.index;
        for (int t = 0; t < kBack; ++t) {
            hl[t] = s.left[(k - kBack + t) & 31];
            hr[t] = s.right[(k - kBack + t) & 31];
        }
        std::memcpy(hl + kBack, left + from, sizeof(float) * static_cast<std::size_t>(n));
        std::memcpy(hr + kBack, right + from, sizeof(float) * static_cast<std::size_t>(n));
        const int length = kBack + n;
        for (int i = length; i < length + kPad; ++i) hl[i] = hr[i] = 0.0f;
        // The history keeps the last 32 frames: the run's last min(n, 32), in at most two pieces.
        for (int t = std::max(0, n - 32); t < n;) {
            const int at = (k + t) & 31, piece = std::min(n - t, 32 - at);
            std::memcpy(s.left + at, left + from + t, sizeof(float) * static_cast<std::size_t>(piece));
            std::memcpy(s.right + at, right + from + t, sizeof(float) * static_cast<std::size_t>(piece));
            t += piece;
        }
        s.index = (k + n) & 31;

        float* y = out + from;
        using L = Lanes<Frames4>;
        // The centre frame is 12 back: h[t + 23 - 12].
        const int centres = (n + 3) & ~3;
        for (int t = 0; t < n; t += 4)
            L::store(centre + t, L::max(L::magnitudes(L::load(hl + t + 11)), L::magnitudes(L::load(hr + t + 11))));
        for (int t = centres; t < centres + 4; ++t) centre[t] = 0.0f;
        // Frames whose whole window lies under the bound (bit t set) take the centre frame.
        std::uint64_t early = 0;
        if (bound > 0.0f) {
            // The folded magnitudes (a NaN pair maximum as 0) are never NaN (nor -0), so their maximum
            // is the same in any order.
            Frames4 wholeLanes = L::splat(0.0f);
            for (int i = 0; i < length; i += 4) {
                const Frames4 v = L::nanAsZero(L::max(L::magnitudes(L::load(hl + i)), L::magnitudes(L::load(hr + i))));
                L::store(a + i, v);
                wholeLanes = L::plainMax(wholeLanes, v);
            }
            float whole = 0.0f;
            for (int j = 0; j < 4; ++j) whole = std::max(whole, wholeLanes[j]);
            // A window's maximum is at most the run's: when that passes the exit, every frame does.
            if (whole * table.maxGain < bound) {
                std::copy_n(centre, n, y);
                continue;
            }
            const int written = (length + 3) & ~3;
            a[written] = 0.0f;
            for (int i = 0; i < length; i += 4) L::store(w1 + i, L::plainMax(L::load(a + i), L::load(a + i + 1)));
            w1[written] = w1[written + 1] = 0.0f;
            for (int i = 0; i < length; i += 4) L::store(w2 + i, L::plainMax(L::load(w1 + i), L::load(w1 + i + 2)));
            for (int i = written; i < written + 4; ++i) w2[i] = 0.0f;
            for (int i = 0; i < length; i += 4) L::store(w4 + i, L::plainMax(L::load(w2 + i), L::load(w2 + i + 4)));
            // Frame t's window: w4 at t, t + 8 and t + 16 (lanes past the run read what is there and
            // are dropped).
            for (int t = 0; t < n; t += 4) {
                const Frames4 m = L::plainMax(L::plainMax(L::load(w4 + t), L::load(w4 + t + 8)), L::load(w4 + t + 16));
                early |= std::uint64_t(L::lessBits(L::times(m, table.maxGain), L::splat(bound))) << t;
            }
        }
#if defined(QM_WIDE_VECTORS)
        if (wideVectorsReady) {
            estimateFramesWide(table, hl, hr, centre, early, n, bound, y);
            continue;
        }
#endif
        estimateFrames<Frames4>(table, hl, hr, centre, early, n, bound, y);
    }
}

}  // namespace qm
