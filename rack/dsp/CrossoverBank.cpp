#include "rack/dsp/CrossoverBank.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/BiquadPair.h"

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
}

void CrossoverBank::split(float out[][2], bool compensate, float left, float right) noexcept {
    float x[2] = {left, right};
    if (bands_ < 2) {
        out[0][0] = left;
        out[0][1] = right;
        return;
    }
    const int splits = bands_ - 1;
    for (int i = 0; i < splits; ++i) {
        out[i][0] = x[0];
        out[i][1] = x[1];
        lowA_[i].run(out[i]);
        lowB_[i].run(out[i]);
        highA_[i].run(x);
        highB_[i].run(x);
    }
    out[splits][0] = x[0];
    out[splits][1] = x[1];
    if (!compensate) return;
    // Band g passes the all-pass of every split above its own (split g).
    for (int i = 1; i < splits; ++i)
        for (int g = 0; g < i; ++g) allPass_[i][g].run(out[g]);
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

}  // namespace qm
