#pragma once
// One biquad section over two channels side by side in float: transposed direct form II, each step's
// products rounded before their sums. For wet paths whose sections sit far above float's rounding (a
// room's band limit, a de-esser's split), where double lanes are missing (32-bit ARM runs the pair as
// one NEON multiply-accumulate chain on two lanes; elsewhere the same operations run per channel).
#include <cmath>
#include <limits>

#include "rack/dsp/Biquad.h"

#if defined(__ARM_NEON) && !defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace qm {

class FloatBiquadPair {
public:
    // The section's coefficients rounded to float; the channels' states taken from their double ones.
    FloatBiquadPair(const BiquadCoeffs& c, const BiquadState& left, const BiquadState& right) noexcept
        : b0_(static_cast<float>(c.b0)), b1_(static_cast<float>(c.b1)), b2_(static_cast<float>(c.b2)),
          a1_(static_cast<float>(c.a1)), a2_(static_cast<float>(c.a2)),
          s1_{static_cast<float>(left.s1), static_cast<float>(right.s1)},
          s2_{static_cast<float>(left.s2), static_cast<float>(right.s2)} {}

    // xy holds n (left, right) pairs; each becomes the section's output, held within +-FLT_MAX with
    // kBounded (NaN passes; the states take the output as it came, as BiquadState::processBounded's do).
    template <bool kBounded>
    void run(float* xy, int n) noexcept {
        constexpr float kMax = std::numeric_limits<float>::max();
#if defined(__ARM_NEON) && !defined(__aarch64__)
        const float32x2_t b0 = vdup_n_f32(b0_), b1 = vdup_n_f32(b1_), b2 = vdup_n_f32(b2_);
        const float32x2_t a1 = vdup_n_f32(a1_), a2 = vdup_n_f32(a2_);
        const float32x2_t highest = vdup_n_f32(kMax), lowest = vdup_n_f32(-kMax);
        float32x2_t s1 = vld1_f32(s1_), s2 = vld1_f32(s2_);
        for (int k = 0; k < n; ++k) {
            const float32x2_t x = vld1_f32(xy + 2 * k);
            const float32x2_t y = vmla_f32(s1, b0, x);
            s1 = vmls_f32(vmla_f32(s2, b1, x), a1, y);
            s2 = vmls_f32(vmul_f32(b2, x), a2, y);
            vst1_f32(xy + 2 * k, kBounded ? vmax_f32(vmin_f32(y, highest), lowest) : y);
        }
        vst1_f32(s1_, s1);
        vst1_f32(s2_, s2);
#else
        for (int c = 0; c < 2; ++c) {
            float s1 = s1_[c], s2 = s2_[c];
            for (int k = 0; k < n; ++k) {
                const float x = xy[2 * k + c];
                const float y = s1 + b0_ * x;
                s1 = (s2 + b1_ * x) - a1_ * y;
                s2 = b2_ * x - a2_ * y;
                xy[2 * k + c] = kBounded ? (y > kMax ? kMax : (y < -kMax ? -kMax : y)) : y;
            }
            s1_[c] = s1;
            s2_[c] = s2;
        }
#endif
    }

    // Writes the lanes' states back to the channels' double ones.
    void store(BiquadState& left, BiquadState& right) const noexcept {
        left.s1 = s1_[0], left.s2 = s2_[0];
        right.s1 = s1_[1], right.s2 = s2_[1];
    }

private:
    float b0_, b1_, b2_, a1_, a2_;
    alignas(8) float s1_[2], s2_[2];
};

// A second-order high-pass over two channels side by side in float, with the response of the
// cookbook section (bilinear, corner prewarped, Q q) but as a trapezoidal state-variable filter: its
// states are the band-pass and low-pass integrators, whose rounding stays near the signal's own size
// at a low corner, where a float direct form's states dwarf its output and its rounding shows. For
// wet paths' low cuts (the room's band limit), where double lanes are missing. The output is formed
// from the input less the low-pass state and the low-pass's step, not from the input less the whole
// low-pass output, so a low cut under loud lows does not take the difference of two large values.
class FloatHighPassPair {
public:
    struct State {
        float band[2] = {}, low[2] = {};  // per channel
    };

    void design(double cornerHz, double rateHz, double q) noexcept {
        const double g = std::tan(3.14159265358979323846 * cornerHz / rateHz), k = 1.0 / q;
        const double a1 = 1.0 / (1.0 + g * (g + k));
        a1_ = static_cast<float>(a1);
        a2_ = static_cast<float>(g * a1);
        a3_ = static_cast<float>(g * g * a1);
        k_ = static_cast<float>(k);
    }

    // xy holds n (left, right) pairs; each becomes the high-pass's output, held within +-FLT_MAX
    // (NaN passes; the states take the output's parts as they came).
    void run(float* xy, int n, State& s) const noexcept {
        constexpr float kMax = std::numeric_limits<float>::max();
#if defined(__ARM_NEON) && !defined(__aarch64__)
        const float32x2_t a1 = vdup_n_f32(a1_), a2 = vdup_n_f32(a2_), a3 = vdup_n_f32(a3_), k = vdup_n_f32(k_);
        const float32x2_t highest = vdup_n_f32(kMax), lowest = vdup_n_f32(-kMax);
        float32x2_t band = vld1_f32(s.band), low = vld1_f32(s.low);
        for (int i = 0; i < n; ++i) {
            const float32x2_t x = vld1_f32(xy + 2 * i);
            const float32x2_t v3 = vsub_f32(x, low);
            const float32x2_t v1 = vmla_f32(vmul_f32(a1, band), a2, v3);
            const float32x2_t rise = vmla_f32(vmul_f32(a2, band), a3, v3);
            band = vsub_f32(vadd_f32(v1, v1), band);
            low = vadd_f32(low, vadd_f32(rise, rise));
            const float32x2_t y = vsub_f32(vmls_f32(v3, k, v1), rise);
            vst1_f32(xy + 2 * i, vmax_f32(vmin_f32(y, highest), lowest));
        }
        vst1_f32(s.band, band);
        vst1_f32(s.low, low);
#else
        for (int c = 0; c < 2; ++c) {
            float band = s.band[c], low = s.low[c];
            for (int i = 0; i < n; ++i) {
                const float x = xy[2 * i + c];
                const float v3 = x - low;
                const float v1 = a1_ * band + a2_ * v3;
                const float rise = a2_ * band + a3_ * v3;
                band = (v1 + v1) - band;
                low = low + (rise + rise);
                const float y = v3 - k_ * v1 - rise;
                xy[2 * i + c] = y > kMax ? kMax : (y < -kMax ? -kMax : y);
            }
            s.band[c] = band;
            s.low[c] = low;
        }
#endif
    }

private:
    float a1_ = 1.0f, a2_ = 0.0f, a3_ = 0.0f, k_ = 1.41421356f;
};

#if defined(__ARM_NEON) && !defined(__aarch64__)
#define QM_FLOAT_BAND_PAIR 1
// The wet band limit of two channels (a high-pass, then a low-pass section) in float on 32-bit ARM,
// where double lanes are missing: the high-pass as FloatHighPassPair (its low corner would lose a float
// direct form's output in rounding), the low-pass as FloatBiquadPair on the channels' double states.
// For the returns' and modulation effects' band limits, which sit far above float's rounding.
class FloatBandPair {
public:
    // Designs the high-pass when its corner moved, with the cookbook design's limits (corner 5 Hz to
    // 0.4995 of the rate, Q at least 0.05), so that any corner the double section takes stays stable.
    void followHighPass(double cornerHz, double rateHz, double q) noexcept {
        if (cornerHz == cornerHz_ && rateHz == rateHz_ && q == q_) return;
        cornerHz_ = cornerHz, rateHz_ = rateHz, q_ = q;
        const double corner = cornerHz < 5.0 ? 5.0 : (cornerHz > 0.4995 * rateHz ? 0.4995 * rateHz : cornerHz);
        highPass_.design(corner, rateHz, q > 0.05 ? q : 0.05);
    }
    void reset() noexcept { state_ = {}; }

    // a and b (n values each) through the high-pass and the low-pass section p, each output held within
    // +-FLT_MAX; the low-pass's states are left and right. The inputs are held within +-1e15 (NaN
    // passes), 300 dB above full scale, so that no float state can overflow.
    void run(float* a, float* b, int n, const BiquadCoeffs& p, BiquadState& left, BiquadState& right) noexcept {
        constexpr float kBound = 1e15f;
        const float32x4_t highest = vdupq_n_f32(kBound), lowest = vdupq_n_f32(-kBound);
        const auto held = [](float x) { return x > kBound ? kBound : (x < -kBound ? -kBound : x); };
        float pairs[2 * kChunk];
        for (int at = 0; at < n; at += kChunk) {
            const int m = n - at < kChunk ? n - at : kChunk;
            int f = 0;
            for (; f + 4 <= m; f += 4) {
                const float32x4_t x = vmaxq_f32(vminq_f32(vld1q_f32(a + at + f), highest), lowest);
                const float32x4_t y = vmaxq_f32(vminq_f32(vld1q_f32(b + at + f), highest), lowest);
                const float32x4x2_t v = vzipq_f32(x, y);
                vst1q_f32(pairs + 2 * f, v.val[0]);
                vst1q_f32(pairs + 2 * f + 4, v.val[1]);
            }
            for (; f < m; ++f) pairs[2 * f] = held(a[at + f]), pairs[2 * f + 1] = held(b[at + f]);
            highPass_.run(pairs, m, state_);
            FloatBiquadPair lowPass(p, left, right);
            lowPass.run<true>(pairs, m);
            lowPass.store(left, right);
            f = 0;
            for (; f + 4 <= m; f += 4) {
                const float32x4x2_t v = vld2q_f32(pairs + 2 * f);
                vst1q_f32(a + at + f, v.val[0]);
                vst1q_f32(b + at + f, v.val[1]);
            }
            for (; f < m; ++f) a[at + f] = pairs[2 * f], b[at + f] = pairs[2 * f + 1];
        }
    }

private:
    static constexpr int kChunk = 64;
    FloatHighPassPair highPass_;
    FloatHighPassPair::State state_;
    double cornerHz_ = -1.0, rateHz_ = 0.0, q_ = 0.0;
};
#endif

}  // namespace qm
