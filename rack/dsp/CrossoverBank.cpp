#include "rack/dsp/CrossoverBank.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/SvfLanes.h"
#include "rack/dsp/WideClones.h"

namespace qm {

CrossoverBank::CrossoverBank() noexcept = default;

void CrossoverBank::design(int bands, float lowHz, float highHz) noexcept {
    bands_ = bands < 3 ? 2 : std::min(bands, kMaxBands);
    const double rate = sampleRate_;
    const double lo = lowHz < 40.0f ? 40.0 : std::min(0.3 * rate, double(lowHz));
    const double hi = std::max(1.2 * lo, std::min(0.42 * rate, double(highHz)));
    const int splits = bands_ - 1;
    if (bands_ == 2) {
        splitHz_[0] = static_cast<float>(std::sqrt(lo * hi));
    } else {
        for (int i = 0; i < splits; ++i)
            splitHz_[i] = static_cast<float>(lo * std::pow(hi / lo, double(i) / (bands_ - 2)));
    }
    for (int i = 0; i < splits; ++i) {
        const double f = splitHz_[i];
        const double w = f < 5.0 ? 2.0 * std::numbers::pi * 5.0 / rate
                                 : 2.0 * std::numbers::pi * std::min(f, 0.4995 * rate) / rate;
        const double alpha = std::sin(w) / 1.4142135624;  // Q = 1/sqrt(2): Butterworth
        const double c = std::cos(w), a0 = 1.0 + alpha;
        const double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
        const BiquadCoeffs lp{0.5 * (1.0 - c) / a0, (1.0 - c) / a0, 0.5 * (1.0 - c) / a0, a1, a2};
        const BiquadCoeffs hp{0.5 * (1.0 + c) / a0, -(1.0 + c) / a0, 0.5 * (1.0 + c) / a0, a1, a2};
        const BiquadCoeffs ap{a2, a1, 1.0, a1, a2};
        tangent_[i] = std::tan(0.5 * w);
        setStereoSvf(i);
        lowA_[i].coeffs = lowB_[i].coeffs = lp;
        highA_[i].coeffs = highB_[i].coeffs = hp;
        for (Section& s : allPass_[i]) s.coeffs = ap;
    }
}

void CrossoverBank::clearStates() noexcept {
    auto clear = [](Section& s) { s.state[0].reset(), s.state[1].reset(); };
    for (int i = 0; i < kMaxSplits; ++i) {
        clear(lowA_[i]);
        clear(lowB_[i]);
        clear(highA_[i]);
        clear(highB_[i]);
        for (Section& s : allPass_[i]) clear(s);
    }
    clearStereoStates();
}

void CrossoverBank::splitMono(float out[], float x) noexcept {
    if (bands_ < 2) {
        out[0] = x;
        return;
    }
    const int splits = bands_ - 1;
    for (int i = 0; i < splits; ++i) {
        out[i] = lowB_[i].runLeft(lowA_[i].runLeft(x));
        x = highB_[i].runLeft(highA_[i].runLeft(x));
    }
    out[splits] = x;
}

#if defined(QM_VECTOR_LANES)
namespace {

// One split's low and high sides side by side, for sections as design() makes them: the two cascaded
// sections of a side share their coefficients and b2 equals b0, so each section forms b0 x once and
// a split holds four coefficient vectors. Every lane is BiquadState::process's steps bit for bit.
struct SharedSplit {
    Double2 b0, b1, a1, a2;
    Double2 s1A, s2A, s1B, s2B;

    Double2 section(Double2 x, Double2& s1, Double2& s2) const noexcept {
        const Double2 bx = b0 * x;
        const Double2 y = bx + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = bx - a2 * y;
        return roundToFloat(y);
    }
    Double2 process(Double2 x) noexcept {
        const Double2 a = section(x, s1A, s2A);
        return section(a, s1B, s2B);
    }
};

// The run with the split count known, so the splits' vectors stay in registers.
template <int kSplits>
void splitSharedRun(SharedSplit* splits, const float* x, float* out, int n) noexcept {
    SharedSplit s[kSplits];
    for (int i = 0; i < kSplits; ++i) s[i] = splits[i];
    for (int f = 0; f < n; ++f) {
        float* o = out + f * CrossoverBank::kMaxBands;
        double v = x[f];
        for (int i = 0; i < kSplits; ++i) {
            const Double2 y = s[i].process(Double2{v, v});
            o[i] = static_cast<float>(y[0]);
            v = y[1];
        }
        o[kSplits] = static_cast<float>(v);
    }
    for (int i = 0; i < kSplits; ++i) splits[i] = s[i];
}

}  // namespace

bool CrossoverBank::splitMonoShared(const float* x, float* out, int n) noexcept {
    const int splits = bands_ - 1;
    if (splits != 2 && splits != 3 && splits != 5) return false;
    const auto same = [](const BiquadCoeffs& p, const BiquadCoeffs& q) {
        return p.b0 == q.b0 && p.b1 == q.b1 && p.b2 == q.b2 && p.a1 == q.a1 && p.a2 == q.a2;
    };
    SharedSplit s[5];
    for (int i = 0; i < splits; ++i) {
        const BiquadCoeffs &lo = lowA_[i].coeffs, &hi = highA_[i].coeffs;
        if (!same(lo, lowB_[i].coeffs) || !same(hi, highB_[i].coeffs) || lo.b2 != lo.b0 || hi.b2 != hi.b0)
            return false;
        s[i] = SharedSplit{Double2{lo.b0, hi.b0},
                           Double2{lo.b1, hi.b1},
                           Double2{lo.a1, hi.a1},
                           Double2{lo.a2, hi.a2},
                           Double2{lowA_[i].state[0].s1, highA_[i].state[0].s1},
                           Double2{lowA_[i].state[0].s2, highA_[i].state[0].s2},
                           Double2{lowB_[i].state[0].s1, highB_[i].state[0].s1},
                           Double2{lowB_[i].state[0].s2, highB_[i].state[0].s2}};
    }
    if (splits == 2) splitSharedRun<2>(s, x, out, n);
    if (splits == 3) splitSharedRun<3>(s, x, out, n);
    if (splits == 5) splitSharedRun<5>(s, x, out, n);
    for (int i = 0; i < splits; ++i) {
        lowA_[i].state[0].s1 = s[i].s1A[0], highA_[i].state[0].s1 = s[i].s1A[1];
        lowA_[i].state[0].s2 = s[i].s2A[0], highA_[i].state[0].s2 = s[i].s2A[1];
        lowB_[i].state[0].s1 = s[i].s1B[0], highB_[i].state[0].s1 = s[i].s1B[1];
        lowB_[i].state[0].s2 = s[i].s2B[0], highB_[i].state[0].s2 = s[i].s2B[1];
    }
    return true;
}
#endif

#if defined(QM_FLOAT4_LANES)
namespace {

// A second-order Butterworth split of design() as a trapezoidal state-variable section: g = tan(w / 2),
// k = sqrt 2 give the cookbook low- and high-pass of the same w exactly (both are the bilinear image of
// one analogue pair), its low-pass and high-pass outputs from one state.
struct SplitSvf {
    double a1 = 1.0, a2 = 0.0, a3 = 0.0, k = 0.0;

    explicit SplitSvf(double g) noexcept {
        k = 1.4142135624;
        a1 = 1.0 / (1.0 + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }
    // The first two outputs (low-pass, high-pass) with no input from the states ic1, ic2.
    void freeResponse(double ic1, double ic2, double lp[2], double hp[2]) const noexcept {
        for (int t = 0; t < 2; ++t) {
            const double d = -ic2;
            const double bp = a1 * ic1 + a2 * d;
            const double l = ic2 + a2 * ic1 + a3 * d;
            lp[t] = l;
            hp[t] = -k * bp - l;
            ic1 = 2.0 * bp - ic1;
            ic2 = 2.0 * l - ic2;
        }
    }
    // The states whose free low-pass (or high-pass) response is y1, y2.
    void statesFor(bool highPass, double y1, double y2, float& ic1, float& ic2) const noexcept {
        double lp[2], hp[2], p[2], q[2];
        freeResponse(1.0, 0.0, lp, hp);
        p[0] = highPass ? hp[0] : lp[0], p[1] = highPass ? hp[1] : lp[1];
        freeResponse(0.0, 1.0, lp, hp);
        q[0] = highPass ? hp[0] : lp[0], q[1] = highPass ? hp[1] : lp[1];
        const double det = p[0] * q[1] - p[1] * q[0];
        if (!(std::fabs(det) > 1e-12)) {
            ic1 = ic2 = 0.0f;
            return;
        }
        ic1 = static_cast<float>((y1 * q[1] - y2 * q[0]) / det);
        ic2 = static_cast<float>((p[0] * y2 - p[1] * y1) / det);
    }
};

// A direct-form section's state as its free response (y1 = s1, y2 = s2 - a1 s1), and back.
void freeOfBiquad(const BiquadCoeffs& c, const BiquadState& s, double& y1, double& y2) noexcept {
    y1 = s.s1;
    y2 = s.s2 - c.a1 * s.s1;
}
void biquadOfFree(const BiquadCoeffs& c, double y1, double y2, BiquadState& s) noexcept {
    s.s1 = y1;
    s.s2 = y2 + c.a1 * y1;
}

#if defined(QM_VECTOR_LANES)
typedef int LaneMask __attribute__((vector_size(16)));
#endif

}  // namespace

bool CrossoverBank::splitMonoLanes(const float* x, float* out, int n) noexcept {
    if (bands_ != 4 || n > kLanesRun) return false;
    // The nine sections as a pipeline in three vectors: split i's first section (shared by its low and
    // high sides) then its low and high second sections; split i + 1 takes split i's high side. Lane
    // L works on frame s - lag(L) at step s from what the lanes before it gave one step earlier; the
    // first and last five steps keep the states of lanes without a frame.
    //   v0 = {first 0, low 0, high 0, first 1}  lags {0, 1, 1, 2}
    //   v1 = {low 1, high 1, first 2, low 2}    lags {3, 3, 4, 5}
    //   v2 = {high 2, -, -, -}                   lags {5, ...}
    struct Lane {
        int split;
        int kind;  // 0 first (shared), 1 low second, 2 high second
    };
    static constexpr Lane kLanes[9] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
    Float4 a1[3], a2[3], a3[3], k[3], ic1[3], ic2[3];
    for (int v = 0; v < 3; ++v) {
        a1[v] = Float4{1.0f, 1.0f, 1.0f, 1.0f};
        a2[v] = a3[v] = k[v] = ic1[v] = ic2[v] = Float4{};
    }
    for (int l = 0; l < 9; ++l) {
        const Lane lane = kLanes[l];
        const SplitSvf f(tangent_[lane.split]);
        const int v = l / 4, j = l % 4;
        a1[v][j] = static_cast<float>(f.a1);
        a2[v][j] = static_cast<float>(f.a2);
        a3[v][j] = static_cast<float>(f.a3);
        k[v][j] = static_cast<float>(f.k);
        const bool high = lane.kind == 2;
        const Section& sec = lane.kind == 0 ? lowA_[lane.split] : (high ? highB_[lane.split] : lowB_[lane.split]);
        double y1, y2;
        freeOfBiquad(sec.coeffs, sec.state[0], y1, y2);
        float s1 = 0.0f, s2 = 0.0f;  // a vector's lane cannot bind to a reference
        f.statesFor(high, y1, y2, s1, s2);
        ic1[v][j] = s1;
        ic2[v][j] = s2;
    }

    constexpr int kLag = 5;
    Float4 lp[3] = {}, hp[3] = {};
#if defined(QM_VECTOR_LANES)
    const LaneMask lag[3] = {{0, 1, 1, 2}, {3, 3, 4, 5}, {5, 0, 0, 0}};
    const auto step = [&](int s, bool masked) {
        const float xs = s < n ? x[s] : 0.0f;
        Float4 in[3];
        in[0] = __builtin_shufflevector(lp[0], hp[0], 0, 0, 4, 6);
        in[0][0] = xs;
        in[1] = __builtin_shufflevector(__builtin_shufflevector(lp[0], hp[0], 3, 7, 3, 7),
                                        __builtin_shufflevector(hp[1], lp[1], 1, 6, 1, 6), 0, 1, 4, 5);
        in[2] = Float4{hp[1][2], xs, xs, xs};
        LaneMask live[3];
        if (masked) {
            const LaneMask sv = {s, s, s, s};
            for (int v = 0; v < 3; ++v) live[v] = (sv >= lag[v]) & (sv < lag[v] + n);
        }
        for (int v = 0; v < 3; ++v) {
            const Float4 d = in[v] - ic2[v];
            const Float4 bp = a1[v] * ic1[v] + a2[v] * d;
            const Float4 l = ic2[v] + a2[v] * ic1[v] + a3[v] * d;
            lp[v] = l;
            hp[v] = in[v] - k[v] * bp - l;
            const Float4 next1 = (bp + bp) - ic1[v], next2 = (l + l) - ic2[v];
            ic1[v] = masked ? (live[v] ? next1 : ic1[v]) : next1;
            ic2[v] = masked ? (live[v] ? next2 : ic2[v]) : next2;
        }
#else
    // The same lanes through NEON intrinsics: the inputs gathered lane by lane, the first and last
    // steps' idle lanes restored lane by lane.
    static constexpr int kLagOf[3][4] = {{0, 1, 1, 2}, {3, 3, 4, 5}, {5, 0, 0, 0}};
    const auto step = [&](int s, bool masked) {
        const float xs = s < n ? x[s] : 0.0f;
        const Float4 in[3] = {Float4{xs, lp[0][0], hp[0][0], hp[0][2]},
                              Float4{lp[0][3], hp[0][3], hp[1][1], lp[1][2]}, Float4{hp[1][2], xs, xs, xs}};
        for (int v = 0; v < 3; ++v) {
            const Float4 d = in[v] - ic2[v];
            const Float4 bp = a1[v] * ic1[v] + a2[v] * d;
            const Float4 l = ic2[v] + a2[v] * ic1[v] + a3[v] * d;
            lp[v] = l;
            hp[v] = in[v] - k[v] * bp - l;
            Float4 next1 = (bp + bp) - ic1[v], next2 = (l + l) - ic2[v];  // sums: no constant lane on armv7
            for (int j = 0; j < 4 && masked; ++j) {
                const int frame = s - kLagOf[v][j];
                if (frame < 0 || frame >= n) {
                    next1[j] = ic1[v][j];
                    next2[j] = ic2[v][j];
                }
            }
            ic1[v] = next1;
            ic2[v] = next2;
        }
#endif
        // The bands: low 0 (lag 1), low 1 (lag 3), low 2 and high 2 (lag 5).
        const int f1 = s - 1, f3 = s - 3, f5 = s - kLag;
        if (!masked || (f1 >= 0 && f1 < n)) out[f1 * kMaxBands] = lp[0][1];
        if (!masked || (f3 >= 0 && f3 < n)) out[f3 * kMaxBands + 1] = lp[1][0];
        if (!masked || (f5 >= 0 && f5 < n)) {
            out[f5 * kMaxBands + 2] = lp[1][3];
            out[f5 * kMaxBands + 3] = hp[2][0];
        }
    };
    const int steps = n + kLag;
    int s = 0;
    for (; s < std::min(kLag, steps); ++s) step(s, true);
    for (; s < n; ++s) step(s, false);
    for (; s < steps; ++s) step(s, true);

    for (int l = 0; l < 9; ++l) {
        const Lane lane = kLanes[l];
        const SplitSvf f(tangent_[lane.split]);
        const int v = l / 4, j = l % 4;
        double lpFree[2], hpFree[2];
        f.freeResponse(ic1[v][j], ic2[v][j], lpFree, hpFree);
        if (lane.kind != 2) {
            Section& low = lane.kind == 0 ? lowA_[lane.split] : lowB_[lane.split];
            biquadOfFree(low.coeffs, lpFree[0], lpFree[1], low.state[0]);
        }
        if (lane.kind != 1) {
            Section& high = lane.kind == 0 ? highA_[lane.split] : highB_[lane.split];
            biquadOfFree(high.coeffs, hpFree[0], hpFree[1], high.state[0]);
        }
    }
    return true;
}
#endif

void CrossoverBank::splitMonoRun(const float* x, float* out, int n) noexcept {
#if defined(QM_VECTOR_LANES)
    if (bands_ >= 2 && splitMonoShared(x, out, n)) return;
    if (bands_ >= 2) {
        // Each split's low and high sides side by side: the first sections share the input, the
        // second ones take the first ones' outputs. Every lane is its section's scalar step.
        const int splits = bands_ - 1;
        BiquadPair first[kMaxSplits], second[kMaxSplits];
        for (int i = 0; i < splits; ++i) {
            first[i] = BiquadPair(lowA_[i].coeffs, highA_[i].coeffs, lowA_[i].state[0], highA_[i].state[0]);
            second[i] = BiquadPair(lowB_[i].coeffs, highB_[i].coeffs, lowB_[i].state[0], highB_[i].state[0]);
        }
        for (int f = 0; f < n; ++f) {
            float* o = out + f * kMaxBands;
            double v = x[f];
            for (int i = 0; i < splits; ++i) {
                const Double2 y = second[i].process(first[i].process(Double2{v, v}));
                o[i] = static_cast<float>(y[0]);
                v = y[1];
            }
            o[splits] = static_cast<float>(v);
        }
        for (int i = 0; i < splits; ++i) {
            first[i].store(lowA_[i].state[0], highA_[i].state[0]);
            second[i].store(lowB_[i].state[0], highB_[i].state[0]);
        }
        return;
    }
#endif
    for (int f = 0; f < n; ++f) splitMono(out + f * kMaxBands, x[f]);
}


// ---------------------------------------------------------------------------------------------
// The stereo split in float state-variable lanes

namespace {

constexpr float kButterworthK = 1.41421356f;  // 1 / Q

#if defined(__ARM_NEON) && !defined(__aarch64__)
// (a0, a1, b2, b3)
inline Float4 lowThenHigh(Float4 a, Float4 b) noexcept { return vcombine_f32(vget_low_f32(a.v), vget_high_f32(b.v)); }
// (a2, a3, a2, a3)
inline Float4 highTwice(Float4 a) noexcept { return vcombine_f32(vget_high_f32(a.v), vget_high_f32(a.v)); }
inline void storeLow(float* p, Float4 a) noexcept { vst1_f32(p, vget_low_f32(a.v)); }
// (a0, a1, b0, b1)
inline Float4 lowHalves(Float4 a, Float4 b) noexcept { return vcombine_f32(vget_low_f32(a.v), vget_low_f32(b.v)); }
// (a0, a1, p[0], p[1])
inline Float4 lowThenPair(Float4 a, const float* p) noexcept { return vcombine_f32(vget_low_f32(a.v), vld1_f32(p)); }
inline void storeHigh(float* p, Float4 a) noexcept { vst1_f32(p, vget_high_f32(a.v)); }
#else
inline Float4 lowThenHigh(Float4 a, Float4 b) noexcept { return __builtin_shufflevector(a, b, 0, 1, 6, 7); }
inline Float4 highTwice(Float4 a) noexcept { return __builtin_shufflevector(a, a, 2, 3, 2, 3); }
inline void storeLow(float* p, Float4 a) noexcept {
    p[0] = a[0];
    p[1] = a[1];
}
inline Float4 lowHalves(Float4 a, Float4 b) noexcept { return __builtin_shufflevector(a, b, 0, 1, 4, 5); }
inline Float4 lowThenPair(Float4 a, const float* p) noexcept { return Float4{a[0], a[1], p[0], p[1]}; }
inline void storeHigh(float* p, Float4 a) noexcept {
    p[0] = a[2];
    p[1] = a[3];
}
#endif

}  // namespace

void CrossoverBank::setStereoSvf(int i) noexcept {
    const SplitSvf f(tangent_[i]);
    stereoCoeffs_[i][0] = splat4(static_cast<float>(f.a1));
    stereoCoeffs_[i][1] = splat4(static_cast<float>(f.a2));
    stereoCoeffs_[i][2] = splat4(static_cast<float>(f.a3));
}

void CrossoverBank::clearStereoStates() noexcept {
    for (auto& s : stereoSplit_) std::fill(std::begin(s), std::end(s), Float4{});
    for (auto& s : stereoAllPass_)
        for (auto& half : s) std::fill(std::begin(half), std::end(half), Float4{});
}

void CrossoverBank::split(float out[][2], bool compensate, float left, float right) noexcept {
    if (bands_ < 2) {
        out[0][0] = left;
        out[0][1] = right;
        return;
    }
    const int splits = bands_ - 1;
    const Float4 k = splat4(kButterworthK);
    // A split: its first section gives the low and high sides of both channels at once (lanes 2 and 3
    // repeat 0 and 1); the second sections take the low sides' low-passes and the high sides'
    // high-passes. Its high side feeds the next split.
    Float4 x = {left, right, left, right};
    for (int i = 0; i < splits; ++i) {
        Float4* state = stereoSplit_[i];
        const Float4 a1 = stereoCoeffs_[i][0], a2 = stereoCoeffs_[i][1], a3 = stereoCoeffs_[i][2];
        Float4 bp, lp;
        svfStepLanes(a1, a2, a3, state[0], state[1], x, bp, lp);
        const Float4 second = lowThenHigh(lp, x - k * bp - lp);
        svfStepLanes(a1, a2, a3, state[2], state[3], second, bp, lp);
        storeLow(out[i], lp);
        x = highTwice(second - k * bp - lp);
    }
    storeLow(out[splits], x);
    if (!compensate) return;
    // Band g passes the all-pass (x - 2k bp) of every split above its own, two bands a vector;
    // when split i's last vector reaches band i, that band keeps its input.
    float* bands = out[0];
    const Float4 twoK = splat4(2.0f * kButterworthK);
    for (int i = 1; i < splits; ++i) {
        const Float4 a1 = stereoCoeffs_[i][0], a2 = stereoCoeffs_[i][1], a3 = stereoCoeffs_[i][2];
        Float4* s1 = stereoAllPass_[i][0];
        Float4* s2 = stereoAllPass_[i][1];
        for (int g = 0; g < i; g += 2) {
            const Float4 v = loadLanes<Float4>(bands + 2 * g);
            Float4 bp, lp;
            svfStepLanes(a1, a2, a3, s1[g / 2], s2[g / 2], v, bp, lp);
            const Float4 y = v - twoK * bp;
            storeLanes(bands + 2 * g, g + 1 == i ? lowThenHigh(y, v) : y);
        }
    }
}

QM_WIDE_CLONES
void CrossoverBank::splitRun(float (*out)[kMaxBands][2], bool compensate, const float* left, const float* right,
                             int n) noexcept {
    if (bands_ < 2) {
        for (int f = 0; f < n; ++f) out[f][0][0] = left[f], out[f][0][1] = right[f];
        return;
    }
    const int splits = bands_ - 1;
    const Float4 k = splat4(kButterworthK);
    // Each frame's high side, {L, R, L, R}: the input of the next split.
    Float4 x[kSplitRunFrames];
    for (int f = 0; f < n; ++f) x[f] = Float4{left[f], right[f], left[f], right[f]};
    const Float4 twoK = splat4(2.0f * kButterworthK);
    for (int i = 0; i < splits; ++i) {
        const Float4 a1 = stereoCoeffs_[i][0], a2 = stereoCoeffs_[i][1], a3 = stereoCoeffs_[i][2];
        Float4 s0 = stereoSplit_[i][0], s1 = stereoSplit_[i][1], s2 = stereoSplit_[i][2], s3 = stereoSplit_[i][3];
        if (compensate && i % 2 == 1) {
            // Split i's all-pass on band i - 1 (its first, and a vector of its own below) shares the
            // split's coefficients: it takes the first section's idle lanes 2 and 3.
            Float4* apState[2] = {&stereoAllPass_[i][0][(i - 1) / 2], &stereoAllPass_[i][1][(i - 1) / 2]};
            Float4 m0 = lowHalves(s0, *apState[0]), m1 = lowHalves(s1, *apState[1]);
            for (int f = 0; f < n; ++f) {
                float* band = out[f][i - 1];
                const Float4 in = lowThenPair(x[f], band);
                Float4 bp, lp;
                svfStepLanes(a1, a2, a3, m0, m1, in, bp, lp);
                const Float4 second = lowHalves(lp, in - k * bp - lp);
                storeHigh(band, in - twoK * bp);
                svfStepLanes(a1, a2, a3, s2, s3, second, bp, lp);
                storeLow(out[f][i], lp);
                x[f] = highTwice(second - k * bp - lp);
            }
            stereoSplit_[i][0] = lowHalves(m0, m0), stereoSplit_[i][1] = lowHalves(m1, m1);
            stereoSplit_[i][2] = s2, stereoSplit_[i][3] = s3;
            *apState[0] = lowThenHigh(highTwice(m0), *apState[0]);
            *apState[1] = lowThenHigh(highTwice(m1), *apState[1]);
            continue;
        }
        for (int f = 0; f < n; ++f) {
            Float4 bp, lp;
            svfStepLanes(a1, a2, a3, s0, s1, x[f], bp, lp);
            const Float4 second = lowThenHigh(lp, x[f] - k * bp - lp);
            svfStepLanes(a1, a2, a3, s2, s3, second, bp, lp);
            storeLow(out[f][i], lp);
            x[f] = highTwice(second - k * bp - lp);
        }
        stereoSplit_[i][0] = s0, stereoSplit_[i][1] = s1, stereoSplit_[i][2] = s2, stereoSplit_[i][3] = s3;
    }
    for (int f = 0; f < n; ++f) storeLow(out[f][splits], x[f]);
    if (!compensate) return;
    // As split(): split i's all-pass on bands 0..i-1, two bands a vector, now over the run (band i - 1
    // of an odd split went with the split); each band still meets the splits' all-passes in split
    // order.
    for (int i = 1; i < splits; ++i) {
        const Float4 a1 = stereoCoeffs_[i][0], a2 = stereoCoeffs_[i][1], a3 = stereoCoeffs_[i][2];
        for (int g = 0; g < i - i % 2; g += 2) {
            Float4 s1 = stereoAllPass_[i][0][g / 2], s2 = stereoAllPass_[i][1][g / 2];
            for (int f = 0; f < n; ++f) {
                float* bands = out[f][g];
                const Float4 v = loadLanes<Float4>(bands);
                Float4 bp, lp;
                svfStepLanes(a1, a2, a3, s1, s2, v, bp, lp);
                const Float4 y = v - twoK * bp;
                storeLanes(bands, y);
            }
            stereoAllPass_[i][0][g / 2] = s1, stereoAllPass_[i][1][g / 2] = s2;
        }
    }
}

void CrossoverBank::continueMonoFromStereo() noexcept {
    for (int i = 0; i < bands_ - 1; ++i) {
        const SplitSvf f(tangent_[i]);
        const Float4* state = stereoSplit_[i];
        double lp[2], hp[2];
        f.freeResponse(state[0][0], state[1][0], lp, hp);  // the first section's left lane
        biquadOfFree(lowA_[i].coeffs, lp[0], lp[1], lowA_[i].state[0]);
        biquadOfFree(highA_[i].coeffs, hp[0], hp[1], highA_[i].state[0]);
        f.freeResponse(state[2][0], state[3][0], lp, hp);  // the low side's second section, left
        biquadOfFree(lowB_[i].coeffs, lp[0], lp[1], lowB_[i].state[0]);
        f.freeResponse(state[2][2], state[3][2], lp, hp);  // the high side's, left
        biquadOfFree(highB_[i].coeffs, hp[0], hp[1], highB_[i].state[0]);
    }
}

}  // namespace qm
