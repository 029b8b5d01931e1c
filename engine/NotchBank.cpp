/*
 * Runs a series of peaking cuts over a block in place and reports their combined response. Setting
 * the bands stores the notches and an amount target; processing moves the amount toward that
 * target and recomputes the coefficients on the way. prepare comes first, since every design uses
 * its rate.
 */
#include "engine/NotchBank.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/OnePole.h"

namespace qm {

namespace {
// The glide closes only a fraction of the gap per piece, so this final jump makes the amounts
// equal and ends the redesigns.
constexpr float kAmountSnap = 0.001f;
}  // namespace

void NotchBank::prepare(int channels, double rateHz) noexcept {
    channels_ = std::clamp(channels, 1, 2);
    rateHz_ = rateHz;
    glideCoeff_ = onePoleControlCoeff(0.040, rateHz);
    count_ = 0;
    designAmount_ = amountCurrent_ = amountTarget_ = 0.0f;
    for (BiquadCoeffs& c : coeffs_) c = BiquadCoeffs{};
    clear();
}

void NotchBank::clear() noexcept {
    for (auto& notch : state_)
        for (BiquadState& s : notch) s.reset();
}

void NotchBank::design(float amount) noexcept {
    designAmount_ = amount;
    for (int i = 0; i < count_; ++i) {
        const NotchSpec& n = notches_[i];
        const double d = n.depthDb;
        const double gainDb = -d * amount;
        // For depth 12 dB, Q 10 and amount 0.5 the gain is -6 dB and q = 10 * 0.501 / 0.708, about
        // 7.1.
        const double q = std::max(n.q * std::pow(10.0, -d / 40.0) / std::max(std::pow(10.0, gainDb / 40.0), 0.001), 0.5);
        coeffs_[i] = designBiquad(kBiquadPeak, rateHz_, n.frequencyHz, q, gainDb, grids_);
    }
}

void NotchBank::setBands(const NotchSpec* notches, int count, bool snap, float amount) noexcept {
    const int n = notches == nullptr ? 0 : std::clamp(count, 0, kMaxNotches);
    bool changed = n != count_;
    for (int i = 0; i < n && !changed; ++i) {
        const NotchSpec& a = notches[i];
        const NotchSpec& b = notches_[i];
        changed = a.frequencyHz != b.frequencyHz || a.depthDb != b.depthDb || a.q != b.q;
    }
    // Copied only after the comparison above, which needs the old set.
    std::copy(notches, notches + n, notches_);
    count_ = n;

    const float a = amount > 0.0f ? std::min(amount, 1.0f) : 0.0f;  // NaN counts as 0
    if (!snap) {
        amountTarget_ = a;
        // An unchanged set keeps its filter states, so a moving amount causes no break in the
        // sound.
        if (!changed) return;
        design(amountCurrent_);
    } else {
        amountCurrent_ = amountTarget_ = a;
        design(a);
    }
    clear();
}

void NotchBank::process(StereoBlock block, int frames) noexcept {
    // Taking the larger amount keeps a fade to or from 0 running.
    if (count_ == 0 || !(std::max(amountCurrent_, amountTarget_) > 0.0f) || frames < 1) return;
    // Aliased channels share samples, and a second pass would cut them twice.
    const int channels = block.aliased() ? 1 : channels_;
    for (int start = 0; start < frames; start += kControlPeriod) {
        const int m = std::min(kControlPeriod, frames - start);
        if (amountCurrent_ != amountTarget_) {
            const float d = amountTarget_ - amountCurrent_;
            amountCurrent_ = std::fabs(d) <= kAmountSnap ? amountTarget_ : amountCurrent_ + d * glideCoeff_;
            design(amountCurrent_);
        }
        if (!(designAmount_ > 0.0f)) continue;
        for (int c = 0; c < channels; ++c) {
            float* x = block.channel(c) + start;
            for (int k = 0; k < m; ++k) {
                float y = x[k];
                for (int i = 0; i < count_; ++i) y = state_[i][c].processBounded(coeffs_[i], y);
                x[k] = y;
            }
        }
    }
}

double NotchBank::magnitudeDb(double frequencyHz) const noexcept {
    if (!(designAmount_ > 0.0f)) return 0.0;
    double sumDb = 0.0;
    // Sections in series multiply their gains, so their dB values add.
    for (int i = 0; i < count_; ++i) sumDb += coeffs_[i].magnitudeDb(rateHz_, frequencyHz);
    return sumDb;
}

}  // namespace qm
